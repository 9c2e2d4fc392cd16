// The shared schedule of the simulated streams, over injected entry times: the grid holds against a steady
// wake-up latency, a short overrun is caught up at once, a long stall or a reset re-anchors, the first frame
// of a run anchors the grid when it goes out, the idle check of an unusable rate, a new rate applied from the
// next frame, the highest rate, and stamps that increase strictly across a catch-up.
#include "Stream/sources/FramePacer_p.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace Veltrano;
using Sources::FramePacer;
using std::chrono::microseconds;

namespace
{
    const FramePacer::SteadyClock::time_point t0{std::chrono::seconds(1000)};
    const microseconds P{10000};

    using TimePoint = FramePacer::SteadyClock::time_point;

    // A worker on the pacer: it enters each step at its due time (at once when that has passed), the step's
    // frame goes out `work[i]` after the entry, and the consumers' slots take `slots` more. The times the frames
    // went out.
    std::vector<TimePoint> runSteps(FramePacer& pacer, TimePoint start, microseconds period,
                                    const std::vector<microseconds>& work, microseconds slots)
    {
        std::vector<TimePoint> outs;
        TimePoint entry = start;
        for (const microseconds w : work)
        {
            const TimePoint out = entry + w;
            outs.push_back(out);
            entry = std::max(pacer.next(entry, period, out), out + slots);
        }
        return outs;
    }

    std::vector<microseconds> steps(const std::vector<TimePoint>& outs)
    {
        std::vector<microseconds> result;
        for (size_t i = 1; i < outs.size(); ++i)
            result.push_back(std::chrono::duration_cast<microseconds>(outs[i] - outs[i - 1]));
        return result;
    }
}

// Before the fix each step asked for entry + period: 40 us of latency per step added up to 0.4 s over 10,000
// steps. On the grid the due times stay exact multiples of the period.
TEST(FramePacer, LatencyDoesNotDrift)
{
    FramePacer pacer;
    auto due = pacer.next(t0, P);
    for (int i = 1; i <= 10000; ++i)
    {
        const auto entry = due + microseconds(40);
        due = pacer.next(entry, P);
    }
    EXPECT_EQ(due, t0 + P * 10001);
}

// Rows: how late a step is entered relative to its due time, and when the call after it is due.
TEST(FramePacer, LateStepsTable)
{
    struct Row
    {
        const char* name;
        microseconds late;
        microseconds nextAfterDue;  // the next due time, relative to the late step's own due time
    };
    const Row rows[] = {
        {"on time", microseconds(0), P},
        {"half a period late: stays on the grid", P / 2, P},
        {"exactly one period late: still the grid", P, P},
        {"just over one period: re-anchored", P + microseconds(1), P + microseconds(1) + P},
        {"a 10-period stall: re-anchored", P * 10, P * 11},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FramePacer pacer;
        const auto due = pacer.next(t0, P);  // anchors: due = t0 + P
        EXPECT_EQ(pacer.next(due + row.late, P), due + row.nextAfterDue);
    }
}

// A step that runs 1.5 periods: its successor is due before it returns (so it runs at once), and the one after
// that is back on the grid.
TEST(FramePacer, OverrunCatchesUpThenGrid)
{
    FramePacer pacer;
    const auto due1 = pacer.next(t0, P);                // step 0 at t0
    const auto returned = t0 + P + P / 2;                // step 0 ends 1.5 periods later
    EXPECT_LT(due1, returned);                           // so step 1 is due at once
    const auto due2 = pacer.next(returned, P);           // step 1 entered at once
    EXPECT_EQ(due2, t0 + 2 * P);
    EXPECT_EQ(pacer.next(due2, P), t0 + 3 * P);
}

TEST(FramePacer, ResetReanchorsAtEntry)
{
    FramePacer pacer;
    pacer.next(t0, P);
    pacer.reset();
    EXPECT_FALSE(pacer.due());
    const auto entry = t0 + microseconds(123);
    EXPECT_EQ(pacer.next(entry, P), entry + P);
}

// Rates the streams cannot use give no period; a step then only schedules a check 100 ms later and forgets the
// grid, so a usable rate afterwards starts a new one.
TEST(FramePacer, UnusableRates)
{
    for (double fps : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()})
    {
        SCOPED_TRACE(fps);
        EXPECT_FALSE(FramePacer::usableRate(fps));
    }
    EXPECT_TRUE(FramePacer::usableRate(1e-3));
    EXPECT_FALSE(FramePacer::periodFromMicros(std::nan("")));
    EXPECT_FALSE(FramePacer::periodFromMicros(-1.0));
    EXPECT_FALSE(FramePacer::periodFromMicros(1e300));
    EXPECT_EQ(*FramePacer::periodFromMicros(33333.9), microseconds(33333));

    FramePacer pacer;
    pacer.next(t0, P);
    const auto entry = t0 + P;
    EXPECT_EQ(pacer.idle(entry), entry + microseconds(100000));
    EXPECT_FALSE(pacer.due());

    const FramePacer::Entry now{t0, Stream::TimePoint(std::chrono::seconds(5000))};
    const Stream::NextCall answer = pacer.schedule(now, std::nullopt);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, now.system + microseconds(100000));
}

// The worker is handed the system-clock equivalent of the steady due time, measured from the entry.
TEST(FramePacer, SystemClockAnswer)
{
    FramePacer pacer;
    const FramePacer::Entry entry{t0, Stream::TimePoint(std::chrono::seconds(5000))};
    const Stream::NextCall answer = pacer.schedule(entry, P);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, entry.system + P);
}

// A run's first frame costs its set-up (programs, pools, a consumer's first file) before it goes out. The grid
// starts when that frame is out, so the frames after it go out one period apart. A grid from the first step's
// entry had the second frame due at once and the third a period after the entry: steps of 1 ms and then
// 50 ms less the set-up at 20 Hz. Rows: set-ups under, at and over one period (50 ms), and several periods;
// each with a consumer that spends a few ms on every frame.
TEST(FramePacer, FirstFrameOfARunAnchorsTheGridWhenItIsOut)
{
    const microseconds period(50000);
    for (const microseconds setUp : {microseconds(1000), microseconds(30000), microseconds(50000),
                                     microseconds(60000), microseconds(70000), microseconds(230000)})
    {
        SCOPED_TRACE(setUp.count());
        std::vector<microseconds> work(12, microseconds(800));
        work[0] = setUp;
        for (const bool afterReset : {false, true})
        {
            FramePacer pacer;
            TimePoint start = t0;
            if (afterReset)
            {
                // A resume: the grid of the earlier part of the run is forgotten.
                runSteps(pacer, t0, period, std::vector<microseconds>(5, microseconds(800)), microseconds(3000));
                pacer.reset();
                start = t0 + std::chrono::seconds(7);
            }
            const std::vector<TimePoint> outs = runSteps(pacer, start, period, work, microseconds(3000));
            EXPECT_EQ(outs[0], start + setUp);
            // The next steps are due a whole number of periods after the first frame went out; each of their
            // frames goes out its 0.8 ms of work later.
            for (size_t i = 1; i < outs.size(); ++i)
                EXPECT_EQ(outs[i], outs[0] + static_cast<int>(i) * period + microseconds(800)) << i;
            const std::vector<microseconds> s = steps(outs);
            for (size_t i = 1; i < s.size(); ++i)
                EXPECT_EQ(s[i], period) << i;
        }
    }
}

// The catch-up after a stall in the middle of a run is what it was: a step that runs 1.5 periods is followed by
// one at once, and the frames after it are back on the grid the run's first frame set.
TEST(FramePacer, StallInARunStillCatchesUp)
{
    FramePacer pacer;
    std::vector<microseconds> work(8, microseconds(0));
    work[0] = microseconds(4000);
    work[3] = P + P / 2;
    const std::vector<TimePoint> outs = runSteps(pacer, t0, P, work, microseconds(0));
    const TimePoint grid = t0 + microseconds(4000);
    EXPECT_EQ(outs[1], grid + P);
    EXPECT_EQ(outs[3], grid + 3 * P + P + P / 2) << "the stalled step's frame";
    EXPECT_EQ(outs[4], outs[3]) << "its successor comes at once";
    for (size_t i = 5; i < outs.size(); ++i)
        EXPECT_EQ(outs[i], grid + static_cast<int>(i) * P) << i;
}

// A 100 ms stall in a consumer's slot at 20 Hz: the step after it is one period late, so it stays on the grid and
// its successor, the catch-up, comes at once; its frame went out 0.57 ms after its predecessor's, in the same
// millisecond (once in 7,670 frames under load). Its stamp must still come after its predecessor's, and the
// stamps after it keep to the clock again.
TEST(FramePacer, StampsIncreaseStrictlyAcrossACatchUp)
{
    const microseconds period(50000);
    const Stream::TimePoint system0(std::chrono::microseconds(1700000000000200));  // 0.2 ms into a millisecond
    const auto systemAt = [&](TimePoint t) {
        return system0 + std::chrono::duration_cast<microseconds>(t - t0);
    };
    FramePacer pacer;
    std::vector<uint64_t> stamps;
    std::vector<uint64_t> clockMillis;
    TimePoint entry = t0;
    for (int i = 0; i < 12; ++i)
    {
        // Step 3's slot stalls; step 4 comes a period late, step 5 (the catch-up) at once after it, and its frame
        // goes out 0.57 ms after step 4's, within the same millisecond.
        const TimePoint out = entry + (i == 5 ? microseconds(570) : microseconds(0));
        const Stream::TimePoint system = systemAt(out);
        clockMillis.push_back(static_cast<uint64_t>(system.time_since_epoch().count() / 1000));
        stamps.push_back(pacer.stamp(system));
        const TimePoint slotEnd = out + (i == 3 ? microseconds(100000) : microseconds(0));
        entry = std::max(pacer.next(entry, period, out), slotEnd);
    }
    ASSERT_EQ(clockMillis[5], clockMillis[4]) << "the catch-up frame went out in its predecessor's millisecond";
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]) << i;
    EXPECT_EQ(stamps[5], stamps[4] + 1);
    for (size_t i = 0; i < stamps.size(); ++i)
    {
        if (i == 5)
            continue;
        EXPECT_EQ(stamps[i], clockMillis[i]) << i;
    }

    // Stamps stay strictly increasing over a clock that stands still or goes back, and across a reset (a new run).
    FramePacer still;
    const uint64_t a = still.stamp(system0);
    const uint64_t b = still.stamp(system0);
    still.reset();
    const uint64_t c = still.stamp(system0 - std::chrono::seconds(1));
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

// A new rate moves the grid: the next frame is due one new period after the last frame's grid point. Before it,
// a step the worker was woken for makes no frame and waits; after it, the frame comes at once. Rows: the old and
// new period, when (after the last frame's grid point) the woken step comes, and its answer.
TEST(FramePacer, NewRateAppliesFromTheNextFrame)
{
    struct Row
    {
        const char* name;
        microseconds from;
        microseconds to;
        microseconds wokenAt;
        std::optional<microseconds> waitsUntil;  // empty: the step makes its frame
    };
    const microseconds tenSeconds(10000000);
    const microseconds thirtyHz(33333);
    const Row rows[] = {
        {"30 Hz to 0.1 Hz just after a frame: waits 10 s", thirtyHz, tenSeconds, microseconds(2000), tenSeconds},
        {"0.1 Hz to 30 Hz just after a frame: one new period", tenSeconds, thirtyHz, microseconds(2000), thirtyHz},
        {"0.1 Hz to 30 Hz half a second on: at once", tenSeconds, thirtyHz, microseconds(500000), std::nullopt},
        {"1000 Hz to 30 Hz", microseconds(1000), thirtyHz, microseconds(400), thirtyHz},
        {"the same rate, woken early: waits for its grid", P, P, microseconds(3000), P},
        {"within the tolerance of the due time: makes its frame", P, P, P - microseconds(50), std::nullopt},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FramePacer pacer;
        const TimePoint grid = t0;
        pacer.next(grid, row.from);  // the frame at the grid point went out; next due grid + from
        const FramePacer::Entry woken{grid + row.wokenAt, Stream::TimePoint(std::chrono::seconds(5000))};
        const std::optional<Stream::NextCall> answer = pacer.early(woken, row.to);
        if (!row.waitsUntil)
        {
            EXPECT_FALSE(answer);
            // The frame is made; a step more than a period late re-anchors after it.
            const TimePoint next = pacer.next(woken.steady, row.to);
            EXPECT_EQ(next, row.wokenAt > row.to * 2 ? woken.steady + row.to : grid + row.to + row.to);
            continue;
        }
        ASSERT_TRUE(answer && *answer && **answer);
        EXPECT_EQ(***answer, woken.system + (*row.waitsUntil - row.wokenAt));
        // At that time the step is due, makes its frame, and the grid goes on with the new period.
        EXPECT_FALSE(pacer.early({grid + *row.waitsUntil, woken.system}, row.to));
        EXPECT_EQ(pacer.next(grid + *row.waitsUntil, row.to), grid + *row.waitsUntil + row.to);
    }
}
