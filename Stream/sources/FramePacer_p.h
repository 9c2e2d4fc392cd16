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
// A new rate moves the grid: the next call is due one new period after the last frame's grid point (at once
// when that has passed). The stream wakes its worker for it (Stream::rescheduleWork), so a step may be entered
// before its due time; early() then gives the answer that waits for it, and the step makes no frame.
// No period is shorter than shortestPeriod: no rate makes a worker call back to back. The stamps of a
// stream's frames increase strictly, also for a catch-up frame in its predecessor's millisecond.
// Not synchronised: only the stream's worker (doWork and the start and resume hooks) touches a pacer.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/core/Log.h"
#include "Stream/core/Stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace Veltrano::Sources
{
    class FramePacer
    {
    public:
        using SteadyClock = std::chrono::steady_clock;
        using Microseconds = std::chrono::microseconds;

        // How long a stream without a usable rate waits before it looks at the rate again (a new rate wakes it
        // sooner).
        static constexpr Microseconds idleCheck{100000};
        // The shortest period of every simulated source, and the rate it gives: a higher rate is set back to it.
        static constexpr Microseconds shortestPeriod{1000};
        static constexpr double highestRate = 1000.0;
        // How far before its due time a step still makes its frame: the system-clock answer is truncated to
        // microseconds and the two clocks drift apart, so a step entered for its due time may come a little early.
        static constexpr Microseconds earlyTolerance{100};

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
        void reset()
        {
            m_due.reset();
            m_period.reset();
        }

        // Before a step with `period`: a new period moves the grid (the due time becomes the last grid point plus
        // the new period). When the step comes more than earlyTolerance before the due time (the worker was
        // woken for a new rate), doWork()'s answer that waits for it; the step then makes no frame. Nothing when
        // the step is due.
        std::optional<Stream::NextCall> early(const Entry& entry, Microseconds period)
        {
            if (!m_due)
                return std::nullopt;
            if (m_period && *m_period != period)
                m_due = *m_due - *m_period + period;
            m_period = period;
            if (entry.steady + earlyTolerance >= *m_due)
                return std::nullopt;
            return toNextCall(entry, *m_due);
        }

        // The steady time of the call after a step entered at `entry` whose frame went out at `out` (not before
        // the entry), for a period of at least 0. Without a grid the new one starts at `out`.
        SteadyClock::time_point next(SteadyClock::time_point entry, Microseconds period, SteadyClock::time_point out)
        {
            m_period = period;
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
            reset();
            return entry + idleCheck;
        }

        // The millisecond stamp of a frame that goes out at `out`: its own millisecond, or one after the previous
        // stamp when that is not earlier (a catch-up frame in its predecessor's millisecond, a clock set back).
        // Kept across runs, so that the stamps of one stream increase strictly as long as it lives.
        uint64_t stamp(Stream::TimePoint out) { return strictStamp(m_lastStamp, out); }

        // The same for a source that keeps its own last stamp (the playback streams, which have no pacer).
        static uint64_t strictStamp(std::optional<uint64_t>& last, Stream::TimePoint out)
        {
            const auto millis = static_cast<uint64_t>(out.time_since_epoch().count() / 1000);
            last = last && millis <= *last ? *last + 1 : millis;
            return *last;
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
        std::optional<Microseconds> m_period;  // the period m_due was set with
        std::optional<uint64_t> m_lastStamp;
    };
}
