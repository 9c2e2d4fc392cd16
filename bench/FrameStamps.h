// Shared by the stream benches: the steady stamps of the frames a stream emits, with a bounded wait for a count.
#pragma once

#include "Stream/core/Stream.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Veltrano::Bench
{
    class FrameStamps
    {
    public:
        using Clock = std::chrono::steady_clock;

        explicit FrameStamps(const Stream& stream, size_t reserve = 0)
        {
            m_stamps.reserve(reserve);
            m_connection = stream.signalStreamData.connect([this](const std::shared_ptr<const StreamData>&) {
                const auto now = Clock::now();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stamps.push_back(now);
                }
                m_changed.notify_all();
            });
        }
        ~FrameStamps() { m_connection->disconnect(); }
        FrameStamps(const FrameStamps&) = delete;
        FrameStamps& operator=(const FrameStamps&) = delete;

        // Waits (at most 60 s) until n stamps are held (frames since the start or the last take()).
        bool waitFor(size_t n)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_stamps.size() >= n; });
        }
        size_t count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_stamps.size();
        }
        std::vector<Clock::time_point> stamps() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_stamps;
        }
        std::vector<Clock::time_point> take()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return std::exchange(m_stamps, {});
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Clock::time_point> m_stamps;
        std::shared_ptr<SignalConnection> m_connection;
    };
}
