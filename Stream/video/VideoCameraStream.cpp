/*
 * Implements the common part of a camera stream: choosing a format, describing the picture and
 * neutral answers for settings. A format goes from the device's sorted list into m_format under
 * m_formatMutex, and readers on other threads take a copy under the same lock. The settings
 * methods here answer with empty results, so a camera without settings need not override them.
 */
#include "Stream/video/VideoCameraStream.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Veltrano
{
    void VideoCameraStream::VideoCameraDeviceInfo::sortResolutions()
    {
        std::sort(formats.begin(), formats.end(), [](const VideoStreamFrameFormat& a, const VideoStreamFrameFormat& b) {
            // A later key counts only when the earlier ones tie: 1920x1080 at 60 comes before
            // 1920x1080 at 30, and both before 1280x720 at 120.
            if (a.width != b.width)
                return a.width > b.width;
            if (a.height != b.height)
                return a.height > b.height;
            return a.fps > b.fps;
        });
    }

    VideoCameraStream::VideoCameraStream(const std::string& name) : ImageStream(name)
    {
        m_fpsMeter.setNumberOfFrames(60);
        m_fpsMeter.setUpdateInterval(2.0);
        m_fpsMeter.setRounding(1);
        m_fpsMeter.connect(this);
    }

    VideoCameraStream::~VideoCameraStream() = default;

    bool VideoCameraStream::setFormat(size_t position)
    {
        // Checked without the lock because the format list is fixed after construction; only
        // m_format is shared with a writer.
        if (position >= m_deviceInfo.formats.size())
            return false;
        std::lock_guard<std::mutex> lock(m_formatMutex);
        m_format = m_deviceInfo.formats[position];
        return true;
    }

    VideoCameraStream::VideoStreamFrameFormat VideoCameraStream::formatCopy() const
    {
        std::lock_guard<std::mutex> lock(m_formatMutex);
        return m_format;
    }

    std::string VideoCameraStream::describe() const
    {
        if (currentState() != Running)
            return "Video Stream";
        const VideoStreamFrameFormat format = formatCopy();
        std::ostringstream text;
        text << "Live video with resolution " << format.width << "x" << format.height << ", " << format.fps << " ";
        const double measured = m_fpsMeter.fps();
        // With 30 nominal, a measured 29.4 still reads "30 FPS", while 28.5 reads "30 nominal FPS,
        // 28.5 actual FPS". Before the first measurement the meter gives 0, which shows as the
        // actual rate.
        if (std::abs(measured - format.fps) >= 1.0)
            text << "nominal FPS, " << measured << " actual FPS";
        else
            text << "FPS";
        return text.str();
    }

    bool VideoCameraStream::reset()
    {
        return false;
    }

    Properties VideoCameraStream::tryApplySettings(const Properties*)
    {
        return Properties();
    }

    Properties VideoCameraStream::forceApplySettings(const Properties*)
    {
        return Properties();
    }

    std::any VideoCameraStream::getSettings(const std::string&)
    {
        return std::any();
    }
} // namespace Veltrano
