/*
 * Simulates a capture library in memory, so that code using the OpenPnpCapture interface can be
 * tested without a camera. The setters script the behaviour, the interface calls act on it and
 * update counters, and the getters read those back, all under one mutex. Frames are plain numbers:
 * newestLocked() gives the latest one available, hasNewFrame() compares it with the last one
 * captured, and captureFrame() jumps straight to it and books the skipped ones as missed. The
 * schedule, the last captured number and the poll times are shared by all streams, and opening a
 * stream restarts them.
 */
#include "tests/video/support/FakeOpenPnpCapture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Veltrano::Testing
{
    OpenPnpCapture::FormatInfo FakeOpenPnpCapture::format(uint32_t width, uint32_t height, uint32_t fps,
                                                          const char* fourcc)
    {
        FormatInfo info;
        info.width = width;
        info.height = height;
        info.fps = fps;
        info.bpp = 24;
        // Copies exactly four characters in memory order, so `fourcc` must hold at least four.
        std::memcpy(&info.fourcc, fourcc, 4);
        return info;
    }

    // Frame 250 starts with bytes 250, 0, 1. A test can tell frames apart by the first byte,
    // except those a multiple of 251 apart, which are identical.
    std::vector<uint8_t> FakeOpenPnpCapture::pattern(uint64_t frame, size_t bytes)
    {
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; ++i)
            out[i] = static_cast<uint8_t>((frame + i) % 251);
        return out;
    }

    FakeOpenPnpCapture::FakeOpenPnpCapture(std::vector<Camera> cameras) : m_cameras(std::move(cameras)) {}

    void FakeOpenPnpCapture::pushFrame()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pushed;
    }

    // The rate applies to the whole time since the open, so changing it on an open stream also
    // changes how many frames count as already due. A rate of zero or less delivers none.
    void FakeOpenPnpCapture::setSchedule(double fps)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames = Frames::Scheduled;
        m_scheduleFps = fps;
    }

    // Polls still report the frame while captures fail, and a failed capture leaves the counters
    // alone, so the frame stays available.
    void FakeOpenPnpCapture::setCaptureFails(bool fails)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captureFails = fails;
    }

    // The exception is thrown on every poll until an empty optional is set.
    void FakeOpenPnpCapture::setThrowOnPoll(std::optional<std::string> text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_throwOnPoll = std::move(text);
    }

    std::vector<std::pair<uint32_t, uint32_t>> FakeOpenPnpCapture::opened() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }

    int FakeOpenPnpCapture::openStreams() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_openStreams;
    }

    int FakeOpenPnpCapture::liveContexts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_liveContexts;
    }

    int FakeOpenPnpCapture::contextsCreated() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_contextsCreated;
    }

    uint64_t FakeOpenPnpCapture::framesCaptured() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_captured;
    }

    uint64_t FakeOpenPnpCapture::framesDue() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return newestLocked();
    }

    uint64_t FakeOpenPnpCapture::framesMissed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Frames that fell due after the last capture are still waiting, not missed.
        return m_missed;
    }

    // Measures from the first poll ever made to the latest one, so time passing without polls does
    // not count. Each poll wakes the wait, and false means `bound` ran out first.
    bool FakeOpenPnpCapture::waitForPollingOver(std::chrono::milliseconds span, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_polled.wait_for(lock, bound, [&] { return m_firstPoll && m_lastPoll - *m_firstPoll >= span; });
    }

    uint64_t FakeOpenPnpCapture::framesMissedUnpolled() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_missedUnpolled;
    }

    uint64_t FakeOpenPnpCapture::newestLocked() const
    {
        if (m_frames == Frames::Pushed)
            return m_pushed;
        // Without an open stream or a usable rate, the last captured number is returned, which
        // callers read as nothing new.
        if (m_openStreams == 0 || m_scheduleFps <= 0.0)
            return m_lastCaptured;
        // Truncation keeps a frame back until its full interval is over: at 30 fps, 0.02 s gives
        // 0.6 and so no frame yet, and 0.05 s gives 1.5 and so frame 1.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_openedAt).count();
        // Frame 1 is due one interval after the open.
        return static_cast<uint64_t>(elapsed * m_scheduleFps);
    }

    OpenPnpCapture::Context FakeOpenPnpCapture::createContext()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_liveContexts;
        ++m_contextsCreated;
        // The context is a heap integer, so each one has its own address. It has to come back
        // through releaseContext(), which deletes it as an int.
        return new int(m_contextsCreated);
    }

    void FakeOpenPnpCapture::releaseContext(Context context)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_liveContexts;
        delete static_cast<int*>(context);
    }

    uint32_t FakeOpenPnpCapture::deviceCount(Context)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<uint32_t>(m_cameras.size());
    }

    std::string FakeOpenPnpCapture::deviceName(Context, uint32_t device)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return device < m_cameras.size() ? m_cameras[device].name : std::string();
    }

    std::string FakeOpenPnpCapture::deviceUniqueId(Context, uint32_t device)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return device < m_cameras.size() ? m_cameras[device].uniqueId : std::string();
    }

    // An unknown device gives -1, which differs from the 0 of a camera without formats.
    int32_t FakeOpenPnpCapture::formatCount(Context, uint32_t device)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return device < m_cameras.size() ? static_cast<int32_t>(m_cameras[device].formats.size()) : -1;
    }

    bool FakeOpenPnpCapture::formatInfo(Context, uint32_t device, uint32_t format, FormatInfo& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (device >= m_cameras.size() || format >= m_cameras[device].formats.size())
            return false;
        info = m_cameras[device].formats[format];
        return true;
    }

    int32_t FakeOpenPnpCapture::openStream(Context, uint32_t device, uint32_t format)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (device >= m_cameras.size() || format >= m_cameras[device].formats.size())
            return -1;
        m_opened.emplace_back(device, format);
        ++m_openStreams;
        m_openedAt = std::chrono::steady_clock::now();
        // Frames pushed before the open are skipped: after three pushes the first one to capture
        // is number 4. A schedule counts from the open, so it begins at 0 again.
        m_lastCaptured = m_frames == Frames::Pushed ? m_pushed : 0;
        // Counting the open as a poll makes a late first poll show up as a gap.
        m_previousPoll = m_openedAt;
        m_longestGap = {};
        return m_nextStream++;
    }

    bool FakeOpenPnpCapture::closeStream(Context, int32_t stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the sign is checked, so the open count stays right as long as each stream is closed
        // once.
        if (stream < 0)
            return false;
        --m_openStreams;
        return true;
    }

    uint32_t FakeOpenPnpCapture::hasNewFrame(Context, int32_t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastPoll = std::chrono::steady_clock::now();
        m_longestGap = std::max(m_longestGap, m_lastPoll - m_previousPoll);
        m_previousPoll = m_lastPoll;
        if (!m_firstPoll)
            m_firstPoll = m_lastPoll;
        m_polled.notify_all();
        // Thrown after the poll is recorded and announced, so failing polls also count for
        // waitForPollingOver().
        if (m_throwOnPoll)
            throw std::runtime_error(*m_throwOnPoll);
        return newestLocked() > m_lastCaptured ? 1u : 0u;
    }

    int32_t FakeOpenPnpCapture::captureFrame(Context, int32_t, void* buffer, uint32_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_captureFails)
            return -1;
        const uint64_t newest = newestLocked();
        // Also covers a capture without a preceding poll: with nothing new, the buffer is left
        // untouched.
        if (newest <= m_lastCaptured)
            return -1;
        const auto now = std::chrono::steady_clock::now();
        // Includes the time from the last poll until now, which no later poll has measured yet.
        m_longestGap = std::max(m_longestGap, now - m_previousPoll);
        // At 30 fps a longest gap of 0.02 s gives 0.6, so skipped frames go to m_missed; 0.05 s
        // gives 1.5, so they go to m_missedUnpolled. Going from frame 4 to frame 7 skips two, 5
        // and 6.
        const bool polledEveryInterval =
            m_frames == Frames::Pushed ||
            std::chrono::duration<double>(m_longestGap).count() * m_scheduleFps < 1.0;
        (polledEveryInterval ? m_missed : m_missedUnpolled) += newest - m_lastCaptured - 1;
        // Only the maximum is reset. The time of the last poll stays, so the next gap is still
        // measured from that poll and not from this capture.
        m_longestGap = {};
        m_lastCaptured = newest;
        ++m_captured;
        // Exactly `bytes` bytes are written, whatever the format's size, so the buffer must hold
        // that many.
        const std::vector<uint8_t> pixels = pattern(newest, bytes);
        std::memcpy(buffer, pixels.data(), bytes);
        return 0;
    }
} // namespace Veltrano::Testing
