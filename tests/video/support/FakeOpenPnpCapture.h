// A scripted stand-in for the openpnp-capture library behind OpenPnpCapture: cameras with names, unique ids
// and formats; frames pushed by the test or delivered on an exact schedule; failures and exceptions on demand.
// Every call may come from any thread; one mutex guards the script and the records.
//
// Pixels: frame n fills byte i of the buffer with (n + i) % 251 (pattern()).
#pragma once

#include "Stream/video/OpenPnpCapture.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano::Testing
{
    class FakeOpenPnpCapture : public OpenPnpCapture
    {
    public:
        struct Camera
        {
            std::string name;
            std::string uniqueId;
            std::vector<FormatInfo> formats;
        };

        // How frames become available on an open stream.
        enum class Frames
        {
            Pushed,     // only those pushFrame() adds
            Scheduled,  // one every 1/fps seconds from the open, fps from setSchedule
        };

        static FormatInfo format(uint32_t width, uint32_t height, uint32_t fps, const char* fourcc = "RGB3");
        static std::vector<uint8_t> pattern(uint64_t frame, size_t bytes);

        explicit FakeOpenPnpCapture(std::vector<Camera> cameras = {});

        // Script.
        void pushFrame();
        void setSchedule(double fps);
        void setCaptureFails(bool fails);
        void setThrowOnPoll(std::optional<std::string> text);

        // Records.
        std::vector<std::pair<uint32_t, uint32_t>> opened() const;  // (device, format) per successful open
        int openStreams() const;                                     // opened and not yet closed
        int liveContexts() const;
        int contextsCreated() const;
        uint64_t framesCaptured() const;
        // Scheduled mode: frames that fell due so far, and those replaced by a newer one before capture while
        // the new-frame test was polled at least once per frame interval (framesMissed), or while it was not
        // (framesMissedUnpolled: the polling thread did not run, on a machine busy with other work).
        uint64_t framesDue() const;
        uint64_t framesMissed() const;
        uint64_t framesMissedUnpolled() const;
        // Waits (at most `bound`) until the new-frame test has been polled over at least `span` of time.
        bool waitForPollingOver(std::chrono::milliseconds span, std::chrono::milliseconds bound);

        Context createContext() override;
        void releaseContext(Context context) override;
        uint32_t deviceCount(Context context) override;
        std::string deviceName(Context context, uint32_t device) override;
        std::string deviceUniqueId(Context context, uint32_t device) override;
        int32_t formatCount(Context context, uint32_t device) override;
        bool formatInfo(Context context, uint32_t device, uint32_t format, FormatInfo& info) override;
        int32_t openStream(Context context, uint32_t device, uint32_t format) override;
        bool closeStream(Context context, int32_t stream) override;
        uint32_t hasNewFrame(Context context, int32_t stream) override;
        int32_t captureFrame(Context context, int32_t stream, void* buffer, uint32_t bytes) override;

    private:
        // The newest frame number available now; expects the lock held.
        uint64_t newestLocked() const;

        mutable std::mutex m_mutex;
        std::vector<Camera> m_cameras;
        Frames m_frames = Frames::Pushed;
        double m_scheduleFps = 0.0;
        std::chrono::steady_clock::time_point m_openedAt;
        bool m_captureFails = false;
        std::optional<std::string> m_throwOnPoll;

        std::vector<std::pair<uint32_t, uint32_t>> m_opened;
        int m_openStreams = 0;
        int m_nextStream = 0;
        int m_liveContexts = 0;
        int m_contextsCreated = 0;
        uint64_t m_pushed = 0;        // Pushed mode: frames pushed so far (frame numbers 1..m_pushed)
        uint64_t m_lastCaptured = 0;  // the frame number captured last
        uint64_t m_captured = 0;
        uint64_t m_missed = 0;
        uint64_t m_missedUnpolled = 0;
        // The longest time without a poll since the last capture (since the open, for the first).
        std::chrono::steady_clock::duration m_longestGap{};
        std::chrono::steady_clock::time_point m_previousPoll;
        std::optional<std::chrono::steady_clock::time_point> m_firstPoll;
        std::chrono::steady_clock::time_point m_lastPoll;
        std::condition_variable m_polled;
    };
} // namespace Veltrano::Testing
