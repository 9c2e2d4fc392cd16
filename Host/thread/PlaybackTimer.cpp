// PlaybackTimer: one thread per active run; all state under one lock, released around callbacks.
#include "Host/thread/PlaybackTimer.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/Platform.h"
#include "Host/thread/ThreadName.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace Veltrano::Threading
{
    namespace
    {
        constexpr const char* kCategory = "Core.Threading.PlaybackTimer";

        // Longer than any playback waits; a larger difference would overflow the clock's duration.
        constexpr double kLongestOffset = 1e9;

        // A difference of schedule values as a duration; negative or non-finite counts as 0.
        std::chrono::steady_clock::duration offset(double seconds)
        {
            if (!std::isfinite(seconds) || seconds <= 0.0)
                return {};
            seconds = std::min(seconds, kLongestOffset);
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds));
        }

        // The gap before a new round. A schedule that does not advance gets the default rate's, so that a
        // looped round of frames all due at once does not follow the last one back to back, round after round.
        double meanInterval(const std::vector<double>& s)
        {
            const double fallback = 1.0 / 30.0;
            if (s.size() < 2)
                return fallback;
            const double mean = (s.back() - s.front()) / static_cast<double>(s.size() - 1);
            return std::isfinite(mean) && mean > 0.0 ? mean : fallback;
        }
    }

    PlaybackTimer::PlaybackTimer() : m_logOwner(LogOwner::current()) {}

    PlaybackTimer::~PlaybackTimer()
    {
        stop();
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            thread = std::move(m_thread);
        }
        if (thread.joinable())
        {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();  // destroyed from its own callback: nothing of the run touches `this` after it
            else
                thread.join();
        }
    }

    void PlaybackTimer::setCallback(Callback callback)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = std::move(callback);
    }

    void PlaybackTimer::setRangeTimestamps(std::vector<double> schedule, bool /*absolute*/)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_schedule = std::move(schedule);
        if (m_running && m_paused)
            m_scheduleChangedWhilePaused = true;
    }

    std::vector<double> PlaybackTimer::rangeTimestamps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_schedule;
    }

    void PlaybackTimer::start(uint64_t index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_generation;
        m_paused = false;
        m_pendingShift = {};
        m_scheduleChangedWhilePaused = false;
        if (index >= m_schedule.size())
        {
            m_request.reset();
            m_running = false;
            m_changed.notify_all();
            return;
        }
        m_request = index;
        m_running = true;
        if (m_threadAlive)
        {
            m_changed.notify_all();
            return;
        }
        // The previous thread, if any, has decided to end (under this lock) and runs no callback any more.
        if (m_thread.joinable())
            m_thread.join();
        m_threadAlive = true;
        m_thread = std::thread([this] {
            LogOwner::Scope scope(m_logOwner);
            threadMain();
        });
        m_threadId = m_thread.get_id();
    }

    void PlaybackTimer::stop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_generation;
        m_request.reset();
        m_running = false;
        m_paused = false;
        m_scheduleChangedWhilePaused = false;
        m_changed.notify_all();
        if (std::this_thread::get_id() == m_threadId)
            return;
        m_changed.wait(lock, [this] { return !m_inCallback; });
    }

    void PlaybackTimer::pause()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_paused)
            return;
        m_paused = true;
        m_pausedAt = Clock::now();
    }

    void PlaybackTimer::resume()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_paused)
            return;
        m_paused = false;
        m_resumedAt = Clock::now();
        m_pendingShift += m_resumedAt - m_pausedAt;
        m_changed.notify_all();
    }

    bool PlaybackTimer::isRunning() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }

    bool PlaybackTimer::isPaused() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paused;
    }

    void PlaybackTimer::setLooped(bool looped)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_looped = looped;
    }

    bool PlaybackTimer::isLooped() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_looped;
    }

    void PlaybackTimer::setSkipDelayedFrames(bool skip)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_skip = skip;
    }

    bool PlaybackTimer::skipDelayedFrames() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_skip;
    }

    void PlaybackTimer::threadMain()
    {
        setCurrentThreadName("PlaybackTimer");
        Platform::useLeastTimerSlack();
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            if (!m_request)
            {
                m_threadAlive = false;
                m_changed.notify_all();
                return;
            }
            const uint64_t index = *m_request;
            m_request.reset();
            // The first index is due at once; runLoop anchors the grid again when that callback begins.
            m_anchorTime = Clock::now();
            runLoop(lock, m_generation, index);
        }
    }

    bool PlaybackTimer::waitUntil(std::unique_lock<std::mutex>& lock, uint64_t generation, Clock::time_point& due)
    {
        for (;;)
        {
            if (generation != m_generation)
                return false;
            if (m_paused)
            {
                m_changed.wait(lock, [&] { return generation != m_generation || !m_paused; });
                continue;
            }
            if (m_pendingShift != Clock::duration{})
            {
                m_anchorTime += m_pendingShift;
                due += m_pendingShift;
                m_pendingShift = {};
            }
            if (m_scheduleChangedWhilePaused)
                return true;  // the caller recomputes the due time from the new schedule
            if (Clock::now() >= due)
                return true;
            // No spin: a timed wait on the steady clock never ends before its time and, with the slack set in
            // threadMain, wakes within tens of microseconds after it on a quiet machine, while a spin costs its
            // whole window every period, all of a core once the period is that short.
            m_changed.wait_until(lock, due);
        }
    }

    void PlaybackTimer::runLoop(std::unique_lock<std::mutex>& lock, uint64_t generation, uint64_t startIndex)
    {
        m_runSchedule = m_schedule;
        const size_t n = m_runSchedule.size();
        if (startIndex >= n)
        {
            if (generation == m_generation)
                m_running = false;
            return;
        }
        m_anchorIndex = static_cast<size_t>(startIndex);
        m_lastDelivered.reset();
        size_t i = m_anchorIndex;
        bool firstOfRun = true;
        auto dueOf = [this](size_t index) {
            return m_anchorTime + offset(m_runSchedule[index] - m_runSchedule[m_anchorIndex]);
        };

        for (;;)
        {
            Clock::time_point due = dueOf(i);
            for (;;)
            {
                if (!waitUntil(lock, generation, due))
                    return;
                if (!m_scheduleChangedWhilePaused)
                    break;
                // A new rate while paused: continue from the next index, spaced by the new schedule from now.
                m_scheduleChangedWhilePaused = false;
                m_runSchedule = m_schedule;
                if (m_runSchedule.empty())
                {
                    m_running = false;
                    return;
                }
                m_anchorTime = m_resumedAt;
                if (i >= m_runSchedule.size())
                    i = m_runSchedule.size() - 1;
                m_anchorIndex = m_lastDelivered ? std::min(*m_lastDelivered, m_runSchedule.size() - 1) : i;
                due = dueOf(i);
            }
            if (firstOfRun)
            {
                // The grid counts from the moment the run's first index is delivered, not from start(): that
                // index comes "at once" only after a new thread was scheduled, a callback still running returned
                // and the schedule was copied, and a grid anchored earlier would bring every later index that
                // much early, the first ones back to back.
                firstOfRun = false;
                m_anchorTime = Clock::now();
                m_anchorIndex = i;
            }
            const size_t size = m_runSchedule.size();
            if (m_skip)
            {
                const auto now = Clock::now();
                while (i + 1 < size && dueOf(i + 1) <= now)
                    ++i;
            }

            const bool last = i + 1 == size;
            const bool looped = m_looped;
            if (last && !looped)
                m_running = false;
            m_inCallback = true;
            m_lastDelivered = i;
            Callback callback = m_callback;
            lock.unlock();
            if (callback)
            {
                try
                {
                    callback(static_cast<uint64_t>(i));
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, kCategory, "Caught unhandled exception in thread: " << e.what());
                }
                catch (...)
                {
                    VELTRANO_LOG(4, kCategory, "Caught unhandled exception in thread.");
                }
            }
            lock.lock();
            m_inCallback = false;
            m_changed.notify_all();
            if (generation != m_generation)
                return;
            if (!last)
            {
                ++i;
                continue;
            }
            if (!looped)
                return;
            // Next round: index 0 one mean interval after the last, anchored at index 0.
            m_anchorTime = dueOf(size - 1) + offset(meanInterval(m_runSchedule));
            m_anchorIndex = 0;
            i = 0;
        }
    }
}
