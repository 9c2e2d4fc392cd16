// Timing helpers of the stream worker. preciseSleep wakes at the requested moment rather than at the
// scheduler's: it sleeps coarsely and then spins through the last millisecond, so it costs up to 1 ms of CPU
// per call (the whole duration for waits of 1 ms or less). Callable from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace Veltrano::StreamUtils
{
    // Waits on the steady clock until `duration` has passed. Zero or negative durations return after one
    // clock reading. Never returns early; how late it returns is bounded by how long one spin iteration may
    // be preempted.
    void preciseSleep(std::chrono::nanoseconds duration);

    // preciseSleep that can be cut short: returns true as soon as `woken()` holds, false at the target (never
    // before it). It spins through the last 0.1 ms, but at most through the last twentieth of the wait. The
    // coarse phase waits on `condition` with `mutex` held for the test, so whoever makes `woken()` true must do so
    // under `mutex` and then notify `condition`; the spin phase tests `woken()` without the mutex, so it must be
    // safe to call unlocked (atomics). Zero or negative durations test once and return.
    bool preciseWait(std::chrono::nanoseconds duration, std::mutex& mutex, std::condition_variable& condition,
                     const std::function<bool()>& woken);
}
