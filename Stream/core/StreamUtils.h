// Timing helpers of the stream worker. preciseSleep wakes at the requested moment rather than at the
// scheduler's: it sleeps coarsely and then spins through the last millisecond, so it costs up to 1 ms of CPU
// per call (the whole duration for waits of 1 ms or less). Callable from any thread.
#pragma once

#include <chrono>

namespace Veltrano::StreamUtils
{
    // Waits on the steady clock until `duration` has passed. Zero or negative durations return after one
    // clock reading. Never returns early; how late it returns is bounded by how long one spin iteration may
    // be preempted.
    void preciseSleep(std::chrono::nanoseconds duration);
}
