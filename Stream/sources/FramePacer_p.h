// Internal to Stream/sources: the schedule of the simulated streams' doWork() calls.
//
// Each step asks for its next call on a fixed grid: the previous due time plus the period, so that the time a
// step spends (and the worker's wake-up latency) never accumulates into the rate. A step entered more than one
// period after its due time (after a stall in the middle of a run) re-anchors the grid at its own entry plus
// the period; a shorter overrun leaves the grid alone, so the next call is due at once and the stream catches
// up. Start and resume clear the grid with reset(); the first step after it anchors a new grid at the moment
// its frame went out, so that the set-up the first frame of a run costs (drawing programs, pools, a
// consumer's first file) is not counted as a period, which the next frames would catch up on back to back.
// Due times are kept on the steady clock; the worker is handed their system-clock equivalent, taken from the
// same entry.
// Not synchronised: only the stream's worker (doWork and the start and resume hooks) touches a pacer.
#pragma once

#include "Stream/core/Stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace Veltrano::Sources
{
    class FramePacer
    {
    public:
        using SteadyClock = std::chrono::steady_clock;
        using Microseconds = std::chrono::microseconds;

        // How long a stream without a usable rate waits before it looks at the rate again.
        static constexpr Microseconds idleCheck{100000};

        // The moment doWork() was entered, on both clocks.
        struct Entry
        {
            SteadyClock::time_point steady;
            Stream::TimePoint system;

            static Entry now()
            {
                return {SteadyClock::now(), std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now())};
            }
        };

        // Forgets the grid: the next step anchors a new one where its frame goes out.
        void reset() { m_due.reset(); }

        // The steady time of the call after a step entered at `entry` whose frame went out at `out` (not before
        // the entry), for a period of at least 0. Without a grid the new one starts at `out`.
        SteadyClock::time_point next(SteadyClock::time_point entry, Microseconds period, SteadyClock::time_point out)
        {
            if (!m_due)
                m_due = std::max(out, entry) + period;
            else if (entry - *m_due > period)
                m_due = entry + period;
            else
                m_due = *m_due + period;
            return *m_due;
        }

        // The same for a step that sent nothing (or whose frame went out at its entry).
        SteadyClock::time_point next(SteadyClock::time_point entry, Microseconds period)
        {
            return next(entry, period, entry);
        }

        // The answer for a step that produced nothing because the rate was unusable: the grid is forgotten and
        // the rate is looked at again idleCheck later.
        SteadyClock::time_point idle(SteadyClock::time_point entry)
        {
            m_due.reset();
            return entry + idleCheck;
        }

        std::optional<SteadyClock::time_point> due() const { return m_due; }

        // doWork()'s answer for a steady due time: its system-clock equivalent, measured from the entry.
        static Stream::NextCall toNextCall(const Entry& entry, SteadyClock::time_point due)
        {
            return std::optional<Stream::TimePoint>(
                entry.system + std::chrono::duration_cast<Microseconds>(due - entry.steady));
        }

        // Steps entered at `entry` with an optional period: the grid's next due time, or the idle check when
        // there is no period. `out` is when the step's frame went out (none: it sent nothing). Returns doWork()'s
        // answer.
        Stream::NextCall schedule(const Entry& entry, std::optional<Microseconds> period,
                                  std::optional<SteadyClock::time_point> out = std::nullopt)
        {
            if (!period)
                return toNextCall(entry, idle(entry.steady));
            return toNextCall(entry, next(entry.steady, *period, out.value_or(entry.steady)));
        }

        // A period in microseconds from a count that must be finite, at least 0 and below 2^62 (so that due times
        // cannot overflow); empty otherwise. `micros` is truncated toward zero.
        static std::optional<Microseconds> periodFromMicros(double micros)
        {
            if (!std::isfinite(micros) || micros < 0.0 || micros >= 4611686018427387904.0)
                return std::nullopt;
            return Microseconds(static_cast<int64_t>(micros));
        }

        // Whether a frame rate can be used at all: finite and above 0.
        static bool usableRate(double fps) { return std::isfinite(fps) && fps > 0.0; }

    private:
        std::optional<SteadyClock::time_point> m_due;
    };
}
