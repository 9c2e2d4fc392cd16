// Everything a stream emits while the watcher lives: its frames (kept, with their arrival on this side) and
// its end signals. Slots run on the emitting thread; the accessors and the bounded waits may be called from
// any thread. threadCount() counts the threads of this process, to see a capture thread come and go.
#pragma once

#include "Host/signal/SignalReceiver.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/Stream.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano::Testing
{
    int threadCount();
    // The thread count once it has come down to at most `expected`, or as it stands when the bound passes. A
    // joined thread can still be listed for a moment: the kernel wakes the joiner before it removes the task.
    int threadCountDownTo(int expected);

    class StreamFrameWatcher : public SignalReceiver
    {
    public:
        // How long each wait lasts at most.
        static constexpr std::chrono::seconds kBound{30};

        explicit StreamFrameWatcher(Stream& stream);
        ~StreamFrameWatcher() override;

        // False when fewer frames (no end signal) arrived within the bound.
        bool waitFrames(size_t n, std::chrono::milliseconds bound = kBound);
        bool waitEnded();
        size_t frames() const;
        std::shared_ptr<const ImageStreamData> frame(size_t i) const;
        std::chrono::system_clock::time_point received(size_t i) const;
        int ended() const;

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::shared_ptr<const ImageStreamData>> m_frames;
        std::vector<std::chrono::system_clock::time_point> m_received;
        int m_ended = 0;
    };
} // namespace Veltrano::Testing
