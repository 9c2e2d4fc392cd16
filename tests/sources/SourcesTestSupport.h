// Shared by the simulated-stream tests: a collector that keeps every frame a stream emits with the steady time
// its slot ran, and bounded waits for a number of frames or for a future.
#pragma once

#include "Stream/core/Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Veltrano::SourcesTest
{
    constexpr auto kWait = std::chrono::seconds(20);

    // The calling thread's CPU time in seconds (in a stream's slot: its worker's or its timer's).
    inline double threadCpuSeconds()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

    // A bare precise-sleep loop (coarse, then a spin through the last millisecond) on a 2 ms grid, on a thread of
    // its own for as long as it lives: it tells how late this machine wakes a punctual thread meanwhile. A machine
    // shared with other work preempts any thread now and then; interval bounds hold on top of the worst lateness
    // the witness saw in the same window, and stay as tight as written on an idle machine.
    class LatenessWitness
    {
    public:
        LatenessWitness() : m_thread([this] { run(); }) {}
        ~LatenessWitness() { finish(); }
        LatenessWitness(const LatenessWitness&) = delete;
        LatenessWitness& operator=(const LatenessWitness&) = delete;

        // Ends the witness; its worst lateness in ms.
        double worstMs()
        {
            finish();
            return m_worstMs;
        }

    private:
        void run()
        {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 1; !m_stop.load(); ++i)
            {
                const auto due = t0 + std::chrono::milliseconds(2 * i);
                std::this_thread::sleep_until(due - std::chrono::milliseconds(1));
                while (std::chrono::steady_clock::now() < due)
                {
                }
                const auto now = std::chrono::steady_clock::now();
                const double late = std::chrono::duration<double, std::milli>(now - due).count();
                m_worstMs = std::max(m_worstMs, late);
                if (late > 2.0)
                {
                    // A late step starts a new grid, so that one preemption counts once.
                    t0 = now;
                    i = 0;
                }
            }
        }
        void finish()
        {
            m_stop = true;
            if (m_thread.joinable())
                m_thread.join();
        }

        std::atomic<bool> m_stop{false};
        double m_worstMs = 0.0;  // the witness thread's until it is joined
        std::thread m_thread;
    };

    template <typename T>
    bool ready(const std::shared_future<T>& future)
    {
        return future.wait_for(kWait) == std::future_status::ready;
    }

    // Waits for a lifecycle future and its answer.
    inline bool succeeded(const std::shared_future<bool>& future)
    {
        return ready(future) && future.get();
    }

    class FrameCollector
    {
    public:
        struct Entry
        {
            std::shared_ptr<const StreamData> frame;
            std::chrono::steady_clock::time_point stamp;
        };

        // Collects from now on; `limit` frames at most (later ones are counted only). `onFrame`, when set, runs
        // in the slot (on the emitting thread) after the frame was recorded.
        explicit FrameCollector(const Stream& stream, size_t limit = 100000,
                                std::function<void(const StreamData&)> onFrame = {})
            : m_limit(limit), m_onFrame(std::move(onFrame))
        {
            m_connection = stream.signalStreamData.connect([this](const std::shared_ptr<const StreamData>& frame) {
                const auto stamp = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_count;
                    if (m_entries.size() < m_limit)
                        m_entries.push_back({frame, stamp});
                }
                m_changed.notify_all();
                if (m_onFrame)
                    m_onFrame(*frame);
            });
        }
        ~FrameCollector() { m_connection->disconnect(); }
        FrameCollector(const FrameCollector&) = delete;
        FrameCollector& operator=(const FrameCollector&) = delete;

        // Waits (bounded) until at least n frames arrived.
        bool waitFor(size_t n, std::chrono::milliseconds bound = kWait)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_count >= n; });
        }
        std::vector<Entry> entries() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_entries;
        }
        size_t count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_count;
        }
        void disconnect() { m_connection->disconnect(); }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Entry> m_entries;
        size_t m_count = 0;
        const size_t m_limit;
        std::function<void(const StreamData&)> m_onFrame;
        std::shared_ptr<SignalConnection> m_connection;
    };

    // Counts signalStreamEnded and the announcements of Open; waits for a count.
    class EndWatch
    {
    public:
        explicit EndWatch(Stream& stream)
        {
            m_ended = stream.signalStreamEnded.connect([this] { bump(m_endCount); });
            m_state = stream.signalStateChanged.connect([this](Stream::StateChange c) {
                if (c.newState == Stream::Open && c.oldState == Stream::Running)
                    bump(m_openCount);
                if (c.newState == Stream::Open && c.oldState != Stream::Open)
                    bump(m_anyOpenCount);
            });
        }
        ~EndWatch()
        {
            m_ended->disconnect();
            m_state->disconnect();
        }
        bool waitEnded(int n)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWait, [&] { return m_endCount >= n; });
        }
        // Waits until the stream reached Open n times, from any state.
        bool waitOpen(int n)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWait, [&] { return m_anyOpenCount >= n; });
        }
        int ended() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_endCount;
        }
        int opened() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_openCount;
        }

    private:
        void bump(int& counter)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++counter;
            }
            m_changed.notify_all();
        }
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_endCount = 0;
        int m_openCount = 0;
        int m_anyOpenCount = 0;
        std::shared_ptr<SignalConnection> m_ended;
        std::shared_ptr<SignalConnection> m_state;
    };
}
