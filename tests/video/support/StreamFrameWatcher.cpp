/*
 * Two slots on the watched stream store frames and count end signals under one mutex, then wake
 * the waiting threads. Accessors and waits read that state under the same mutex. Frames and
 * arrival times are appended together, so index i means the same frame in both.
 */
#include "tests/video/support/StreamFrameWatcher.h"

#include <chrono>
#include <thread>

#include <dirent.h>

namespace Veltrano::Testing
{
    int threadCount()
    {
        int count = 0;
        if (DIR* dir = opendir("/proc/self/task"))
        {
            // The names "." and ".." are skipped; each other entry is one thread.
            while (dirent* entry = readdir(dir))
                count += entry->d_name[0] != '.';
            closedir(dir);
        }
        return count;
    }

    int threadCountDownTo(int expected)
    {
        const auto until = std::chrono::steady_clock::now() + StreamFrameWatcher::kBound;
        int count = threadCount();
        while (count > expected && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::yield();
            count = threadCount();
        }
        return count;
    }

    StreamFrameWatcher::StreamFrameWatcher(Stream& stream)
    {
        stream.signalStreamData.connect(this, [this](const std::shared_ptr<const StreamData>& frame) {
            // Taken before locking, so waiting for the mutex does not make the arrival look later.
            const auto received = std::chrono::system_clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            // Data that is not an image is stored as null and still counts as a frame.
            m_frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(frame));
            m_received.push_back(received);
            m_changed.notify_all();
        });
        stream.signalStreamEnded.connect(this, [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_ended;
            m_changed.notify_all();
        });
    }

    StreamFrameWatcher::~StreamFrameWatcher()
    {
        // Disconnects while the mutex and vectors still exist; members are destroyed before the
        // base class destructor runs.
        disconnectAll();
    }

    bool StreamFrameWatcher::waitFrames(size_t n, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before sleeping too, so frames that have already arrived count.
        return m_changed.wait_for(lock, bound, [&] { return m_frames.size() >= n; });
    }

    bool StreamFrameWatcher::waitEnded()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_ended > 0; });
    }

    size_t StreamFrameWatcher::frames() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }

    std::shared_ptr<const ImageStreamData> StreamFrameWatcher::frame(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.at(i);
    }

    std::chrono::system_clock::time_point StreamFrameWatcher::received(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.at(i);
    }

    int StreamFrameWatcher::ended() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
} // namespace Veltrano::Testing
