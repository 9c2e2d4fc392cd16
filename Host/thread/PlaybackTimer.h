// PlaybackTimer: calls a callback with frame indices at the times a schedule gives, on a thread of its own.
//
// A run begins with start(j): index j is due at once (T0, the moment the timer's thread takes the run up), index
// i at T0 + (s[i] - s[j]), where a negative or non-finite difference counts as 0, so that the grid stays anchored
// and late callbacks never push later ones back. Looping puts index 0 one mean interval after the last index (1/30 s
// when the schedule does not advance) and anchors each round at its first index.
// The thread sleeps until each due time (a timed wait, never a spin), so that it costs what an idle sleeper
// costs at any rate.
//
// Threads: every operation may be called from any thread, including from inside the callback. Callbacks run
// only on the timer's thread ("PlaybackTimer", one per active run), in increasing index order.
// - pause(): no callback starts after it returns; resume() shifts the later due times by the paused duration.
// - stop(): no callback runs after it returns; from another thread it waits for a running callback, from
//   inside a callback it returns at once (that callback is the last one).
// - Without looping, isRunning() turns false when the last index's callback begins; a start() made meanwhile
//   runs as soon as that callback returns. start() never waits for a running callback.
// - setRangeTimestamps() while paused applies at resume() to the indices after the last delivered one;
//   otherwise it applies from the next start().
// - A throwing callback is logged and the run goes on.
// The timer's thread logs for the owner (LogOwner) current where the timer was made: the one it plays for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Veltrano::Threading
{
    class PlaybackTimer
    {
    public:
        using Callback = std::function<void(uint64_t)>;

        PlaybackTimer();
        // Stops the timer.
        ~PlaybackTimer();
        PlaybackTimer(const PlaybackTimer&) = delete;
        PlaybackTimer& operator=(const PlaybackTimer&) = delete;

        void setCallback(Callback callback);
        // The due time of each index in seconds. `absolute` keeps the schedule's own origin (the differences
        // are what counts either way).
        void setRangeTimestamps(std::vector<double> schedule, bool absolute = true);
        std::vector<double> rangeTimestamps() const;

        // Starts a run at `index`. An empty schedule, or an index past its end, delivers nothing.
        void start(uint64_t index = 0);
        void stop();
        void pause();
        void resume();

        bool isRunning() const;
        bool isPaused() const;

        void setLooped(bool looped);
        bool isLooped() const;
        // Reaching index i after the due time of i + 1 jumps to the last index already due, skipping the
        // callbacks in between; without it every index comes, late ones back to back.
        void setSkipDelayedFrames(bool skip);
        bool skipDelayedFrames() const;

    private:
        using Clock = std::chrono::steady_clock;

        void threadMain();
        void runLoop(std::unique_lock<std::mutex>& lock, uint64_t generation, uint64_t startIndex);
        // Waits until `due`, or until the run was stopped or restarted (false then). Handles pauses.
        bool waitUntil(std::unique_lock<std::mutex>& lock, uint64_t generation, Clock::time_point& due);

        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        Callback m_callback;
        std::vector<double> m_schedule;
        bool m_scheduleChangedWhilePaused = false;
        bool m_looped = false;
        bool m_skip = false;
        bool m_running = false;
        bool m_paused = false;
        Clock::time_point m_pausedAt;
        Clock::time_point m_resumedAt;
        Clock::duration m_pendingShift{};
        std::optional<uint64_t> m_request;
        uint64_t m_generation = 0;
        bool m_inCallback = false;
        bool m_threadAlive = false;
        const void* const m_logOwner;
        std::thread m_thread;
        std::thread::id m_threadId;
        // The schedule of the run in progress and its anchor (timer thread only, under the lock).
        std::vector<double> m_runSchedule;
        Clock::time_point m_anchorTime;
        size_t m_anchorIndex = 0;
        std::optional<size_t> m_lastDelivered;
    };
}
