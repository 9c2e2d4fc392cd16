// ImageStreamBuffer: the time-trimmed queue and the frozen image set.
#include "Stream/core/ImageStreamBuffer.h"

#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"

#include <cmath>
#include <cstdint>

namespace Veltrano
{
    ImageStreamBuffer::ImageStreamBuffer(ImageStream& stream)
    {
        // Connected in the body, after the default member initialisers have run: a frame can
        // arrive on the emitting thread at once and needs the mutex, queue and buffer time.
        stream.signalStreamData.connect(this, &ImageStreamBuffer::onStreamData);
    }

    ImageStreamBuffer::~ImageStreamBuffer()
    {
        // Must happen here, because the base class destructor runs only after the queue and the
        // mutex are gone.
        disconnectAll();
    }

    void ImageStreamBuffer::onStreamData(std::shared_ptr<const StreamData> frame)
    {
        // Trimming reads the arrival times at both ends, so an empty pointer must never be queued.
        if (!frame)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(std::move(frame));
        // Trimming follows the push, since the span is measured back from the newest frame.
        clearOutdatedBuffer();
    }

    void ImageStreamBuffer::setBufferTime(double seconds)
    {
        // Every comparison with NaN is false: the buffer would never trim again and grow without bound.
        if (std::isnan(seconds))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bufferTime = seconds;
        clearOutdatedBuffer();
    }

    double ImageStreamBuffer::bufferTime() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bufferTime;
    }

    std::unique_ptr<SharedImageSet> ImageStreamBuffer::freezeBuffer()
    {
        auto set = std::make_unique<SharedImageSet>();
        std::lock_guard<std::mutex> lock(m_mutex);
        clearOutdatedBuffer();
        for (const auto& frame : m_frames)
        {
            const auto* imageFrame = dynamic_cast<const ImageStreamData*>(frame.get());
            if (!imageFrame || imageFrame->size() == 0)
                continue;
            set->add(imageFrame->images().front()->clone(SharedImage::CLONE_SHALLOW));
            // size() - 1 is the index of the clone just added, which differs from the queue
            // position once a frame was skipped.
            set->setTimestamp(static_cast<double>(frame->timestampArrival()), set->size() - 1);
        }
        return set;
    }

    void ImageStreamBuffer::clearOutdatedBuffer()
    {
        while (!m_frames.empty())
        {
            // Signed, so that a newest frame with an earlier arrival time than the oldest gives a
            // negative span instead of a huge one.
            const auto span = static_cast<double>(static_cast<int64_t>(m_frames.back()->timestampArrival()) -
                                                  static_cast<int64_t>(m_frames.front()->timestampArrival()));
            // Seconds become milliseconds: at 10 s a span of 10000 stays and 10001 drops the
            // oldest frame. With -1 s, -1000 < 0 holds even for the last frame, so the loop also
            // needs its empty check.
            if (!(m_bufferTime * 1000.0 < span))
                break;
            m_frames.pop_front();
        }
    }
} // namespace Veltrano
