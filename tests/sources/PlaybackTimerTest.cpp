// The host playback timer: due times against the anchored grid, looping, pause, stop from outside and from
// inside a callback, a restart during the last callback, late callbacks with and without skipping, throwing
// callbacks and schedule changes while paused. Interval bounds are checked in the normal build only.
#include "Host/thread/PlaybackTimer.h"

#include "Host/core/LogCapture.h"
#include "Host/thread/ThreadName.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;
using Threading::PlaybackTimer;
using Clock = std::chrono::steady_clock;

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr bool kTimingChecked = false;
#else
    constexpr bool kTimingChecked = true;
#endif
    constexpr auto kWait = std::chrono::seconds(20);

    // The bound, plus how late the witness of the same window was woken.
    double tolerance(double bound, SourcesTest::LatenessWitness& witness)
    {
        return bound + witness.worstMs();
    }

    // Every callback's index and steady stamp; waits for a count or a predicate.
    class Calls
    {
    public:
        struct Call
        {
            uint64_t index;
            Clock::time_point stamp;
            std::string thread;
        };

        PlaybackTimer::Callback callback(std::function<void(uint64_t)> extra = {})
        {
            return [this, extra](uint64_t i) {
                const auto stamp = Clock::now();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_calls.push_back({i, stamp, Threading::currentThreadName()});
                }
                m_changed.notify_all();
                if (extra)
                    extra(i);
            };
        }
        bool waitFor(size_t n)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWait, [&] { return m_calls.size() >= n; });
        }
        // Waits (bounded) until the callback of index i came.
        bool waitForIndex(uint64_t i)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWait, [&] {
                return std::any_of(m_calls.begin(), m_calls.end(), [i](const Call& c) { return c.index == i; });
            });
        }
        // True when fewer than n calls arrive within `span` (a quiet period).
        bool staysBelow(size_t n, std::chrono::milliseconds span)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return !m_changed.wait_for(lock, span, [&] { return m_calls.size() >= n; });
        }
        std::vector<Call> calls() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_calls;
        }
        std::vector<uint64_t> indices() const
        {
            std::vector<uint64_t> out;
            for (const auto& c : calls())
                out.push_back(c.index);
            return out;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Call> m_calls;
    };

    double ms(Clock::duration d)
    {
        return std::chrono::duration<double, std::milli>(d).count();
    }

    double percentile(std::vector<double> v, double p)
    {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
    }

    std::vector<double> regular(size_t n, double period, double origin = 0.0)
    {
        std::vector<double> s(n);
        for (size_t i = 0; i < n; ++i)
            s[i] = origin + static_cast<double>(i) * period;
        return s;
    }

    // A timer over `stamps`, not looped, whose first callback of the last index holds until release().
    struct HeldLastCallback
    {
        explicit HeldLastCallback(const std::vector<double>& stamps)
        {
            timer.setLooped(false);
            const size_t last = stamps.size() - 1;
            timer.setCallback(calls.callback([this, last](uint64_t i) {
                if (i == last && lastCount++ == 0)
                {
                    inLast.set_value();
                    released.wait_for(kWait);
                }
            }));
            timer.setRangeTimestamps(stamps, true);
        }
        // Starts the timer and waits until the last callback is held.
        bool startAndHold()
        {
            timer.start(0);
            return inLast.get_future().wait_for(kWait) == std::future_status::ready;
        }
        void release() { releaser.set_value(); }

        Calls calls;
        std::promise<void> inLast;
        std::promise<void> releaser;
        std::shared_future<void> released = releaser.get_future().share();
        std::atomic<int> lastCount{0};
        PlaybackTimer timer;  // last: stopped before what its callback uses goes
    };
}

TEST(PlaybackTimerTest, CallbacksFollowTheAnchoredGrid)
{
    std::vector<double> irregular{0.0, 0.011, 0.031, 0.036, 0.070, 0.081, 0.120, 0.125, 0.160, 0.195, 0.200};
    std::vector<double> negativeStep{0.0, 0.02, 0.04, 0.03, 0.06, 0.08, 0.10, 0.12};
    struct Case
    {
        const char* name;
        std::vector<double> schedule;
        uint64_t start;
    };
    const std::vector<Case> cases{
        {"50 Hz from 0", regular(40, 0.02, 5.0), 0},
        {"50 Hz from 10", regular(40, 0.02, 5.0), 10},
        {"irregular from 0", irregular, 0},
        {"irregular from 3", irregular, 3},
        {"negative step", negativeStep, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SourcesTest::LatenessWitness witness;
        // A shared machine may preempt the timer thread now and then: the bounds must hold in one of three runs.
        double bestMedian = 1e9, bestP95 = 1e9;
        for (int attempt = 0; attempt < 3 && !(bestMedian <= 1.0 && bestP95 <= 3.0); ++attempt)
        {
        Calls calls;
        PlaybackTimer timer;
        timer.setLooped(false);
        timer.setCallback(calls.callback());
        timer.setRangeTimestamps(c.schedule, true);
        timer.start(c.start);
        const size_t expected = c.schedule.size() - c.start;
        ASSERT_TRUE(calls.waitFor(expected));
        const auto got = calls.calls();
        ASSERT_EQ(got.size(), expected);
        // The grid is anchored just before the first callback, so a callback stamped late by a preemption
        // shifts every offset measured from it. No callback comes before its due time: the smallest offset
        // from the schedule is where the grid stands, and each error is measured from there.
        const auto t0 = got[0].stamp;
        std::vector<double> offsets;
        double earliest = 0.0;  // an index due before its predecessor comes right after it
        for (size_t k = 0; k < got.size(); ++k)
        {
            const size_t i = c.start + k;
            EXPECT_EQ(got[k].index, i);
            EXPECT_EQ(got[k].thread, "PlaybackTimer");
            earliest = std::max(earliest, std::max(0.0, c.schedule[i] - c.schedule[c.start]));
            offsets.push_back(ms(got[k].stamp - t0) - earliest * 1000.0);
        }
        const double grid = *std::min_element(offsets.begin(), offsets.end());
        std::vector<double> errors;
        for (size_t k = 1; k < offsets.size(); ++k)
            errors.push_back(offsets[k] - grid);
        if (percentile(errors, 0.95) < bestP95)
        {
            bestMedian = percentile(errors, 0.5);
            bestP95 = percentile(errors, 0.95);
        }
        }
        if (kTimingChecked)
        {
            EXPECT_LE(bestMedian, tolerance(1.0, witness));
            EXPECT_LE(bestP95, tolerance(3.0, witness));
        }
    }
}

TEST(PlaybackTimerTest, LoopingPutsIndexZeroOneMeanIntervalAfterTheLast)
{
    SourcesTest::LatenessWitness witness;
    // A shared machine may preempt the timer thread without the witness seeing it: the order must hold in
    // every run, the intervals in one of three.
    double bestError = 1e9;
    for (int attempt = 0; attempt < 3 && bestError > 3.0; ++attempt)
    {
        Calls calls;
        PlaybackTimer timer;
        timer.setLooped(true);
        timer.setCallback(calls.callback());
        timer.setRangeTimestamps({0.0, 0.01, 0.05}, true);  // mean interval 25 ms
        timer.start(0);
        ASSERT_TRUE(calls.waitFor(7));
        timer.stop();
        EXPECT_FALSE(timer.isRunning());
        const auto got = calls.calls();
        const std::vector<uint64_t> expected{0, 1, 2, 0, 1, 2, 0};
        for (size_t k = 0; k < expected.size(); ++k)
            EXPECT_EQ(got[k].index, expected[k]);
        const double error = std::max(std::abs(ms(got[3].stamp - got[2].stamp) - 25.0),
                                      std::abs(ms(got[6].stamp - got[3].stamp) - 75.0));
        bestError = std::min(bestError, error);
    }
    if (kTimingChecked)
    {
        EXPECT_LE(bestError, tolerance(3.0, witness));
    }
}

TEST(PlaybackTimerTest, PauseShiftsTheNextCallbackByThePausedDuration)
{
    SourcesTest::LatenessWitness witness;
    Calls calls;
    PlaybackTimer timer;
    std::promise<void> atTwo;
    Clock::time_point pausedAt;
    // Paused from inside the callback of index 2, so that index 3 cannot begin first however late this thread
    // wakes.
    timer.setCallback(calls.callback([&](uint64_t i) {
        if (i == 2)
        {
            timer.pause();
            pausedAt = Clock::now();
            atTwo.set_value();
        }
    }));
    timer.setRangeTimestamps(regular(10, 0.05), true);
    timer.start(0);
    ASSERT_EQ(atTwo.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(timer.isPaused());
    EXPECT_TRUE(calls.staysBelow(4, std::chrono::milliseconds(300)));
    const auto resumedAt = Clock::now();
    timer.resume();
    ASSERT_TRUE(calls.waitFor(4));
    timer.stop();
    const auto got = calls.calls();
    EXPECT_EQ(got[3].index, 3u);
    if (kTimingChecked)
    {
        const double expected = 50.0 + ms(resumedAt - pausedAt);
        EXPECT_NEAR(ms(got[3].stamp - got[2].stamp), expected, tolerance(3.0, witness));
    }
}

TEST(PlaybackTimerTest, StopFromOutsideAndFromInsideACallback)
{
    {
        SCOPED_TRACE("outside, while a callback runs");
        PlaybackTimer timer;
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> returned{false};
        std::atomic<int> count{0};
        timer.setCallback([&](uint64_t) {
            if (count++ == 0)
            {
                entered.set_value();
                released.wait_for(kWait);
                returned = true;
            }
        });
        timer.setRangeTimestamps(regular(100, 0.001), true);
        timer.start(0);
        ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
        auto stopped = std::async(std::launch::async, [&] { timer.stop(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        release.set_value();
        ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(count.load(), 1);
        EXPECT_FALSE(timer.isRunning());
    }
    {
        SCOPED_TRACE("inside");
        Calls calls;
        PlaybackTimer timer;
        std::promise<void> stoppedInside;
        timer.setCallback(calls.callback([&](uint64_t i) {
            if (i == 3)
            {
                timer.stop();
                stoppedInside.set_value();
            }
        }));
        timer.setRangeTimestamps(regular(50, 0.002), true);
        timer.start(0);
        ASSERT_EQ(stoppedInside.get_future().wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(calls.staysBelow(5, std::chrono::milliseconds(50)));
        EXPECT_EQ(calls.indices(), (std::vector<uint64_t>{0, 1, 2, 3}));
    }
}

TEST(PlaybackTimerTest, StartDuringTheLastCallbackRunsOnceItReturns)
{
    HeldLastCallback held({0.0, 0.01, 0.02});
    ASSERT_TRUE(held.startAndHold());
    EXPECT_FALSE(held.timer.isRunning());
    // From another thread, while the last callback is held: start must not wait for it.
    auto started = std::async(std::launch::async, [&] { held.timer.start(0); });
    ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(held.timer.isRunning());
    held.release();
    ASSERT_TRUE(held.calls.waitFor(6));
    EXPECT_EQ(held.calls.indices(), (std::vector<uint64_t>{0, 1, 2, 0, 1, 2}));
}

TEST(PlaybackTimerTest, ARunStartedDuringAHeldCallbackIsAnchoredWhenItBegins)
{
    // The new run's first index comes when the held callback returns, more than two intervals after start():
    // the grid counts from there, so its next index is still one interval away instead of overdue.
    HeldLastCallback held(regular(3, 0.15));
    ASSERT_TRUE(held.startAndHold());
    held.timer.start(0);
    {
        // Held past the new run's whole schedule: a condition that never comes true, bounded by the span.
        std::mutex m;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(m);
        never.wait_for(lock, std::chrono::milliseconds(350), [] { return false; });
    }
    held.release();
    ASSERT_TRUE(held.calls.waitFor(4));
    EXPECT_TRUE(held.calls.staysBelow(5, std::chrono::milliseconds(75)));
    ASSERT_TRUE(held.calls.waitFor(6));
    EXPECT_EQ(held.calls.indices(), (std::vector<uint64_t>{0, 1, 2, 0, 1, 2}));
}

TEST(PlaybackTimerTest, BusyCallbackWithAndWithoutSkipping)
{
    for (bool skip : {false, true})
    {
        SCOPED_TRACE(skip ? "skipping" : "every index");
        SourcesTest::LatenessWitness witness;
        Calls calls;
        // When the busy callback really returned: a loaded machine wakes it up later than asked.
        std::promise<Clock::time_point> busyEnd;
        PlaybackTimer timer;
        timer.setLooped(false);
        timer.setSkipDelayedFrames(skip);
        timer.setCallback(calls.callback([&](uint64_t i) {
            if (i == 1)
            {
                // Busy for three intervals: a condition that never comes true, bounded by the span.
                std::mutex m;
                std::condition_variable never;
                std::unique_lock<std::mutex> lock(m);
                never.wait_for(lock, std::chrono::milliseconds(75), [] { return false; });
                busyEnd.set_value(Clock::now());
            }
        }));
        timer.setRangeTimestamps(regular(8, 0.02), true);
        timer.start(0);
        // Index 1 is due at 20 ms and ends near 95 ms: 2, 3, 4 (40, 60, 80 ms due) are late.
        ASSERT_TRUE(calls.waitForIndex(7));
        EXPECT_TRUE(calls.staysBelow(calls.calls().size() + 1, std::chrono::milliseconds(60)));
        const auto got = calls.calls();
        // A skipping timer that reached index 1 late leaves it out, and then nothing was busy.
        auto ended = busyEnd.get_future();
        const bool busyRan = ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        const Clock::time_point busyReturned = busyRan ? ended.get() : Clock::time_point{};
        const double slackMs = tolerance(3.0, witness);
        if (!skip)
        {
            EXPECT_EQ(calls.indices(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        }
        else
        {
            // Which late indices are left out depends on when the busy callback really returned, which only an
            // idle machine keeps near 95 ms (then 2 and 3 are left out). Held to this run's own times: after a
            // callback a returns, the next one delivered, b, is the last index due by then. So b + 1 was not yet
            // due when a returned, and b was due when it came (the grid counts from index 0's callback).
            const Clock::time_point origin = got.front().stamp;
            auto due = [&](uint64_t i) { return origin + std::chrono::milliseconds(20 * i); };
            for (size_t k = 1; k < got.size(); ++k)
            {
                const uint64_t a = got[k - 1].index, b = got[k].index;
                SCOPED_TRACE("index " + std::to_string(b) + " after " + std::to_string(a));
                ASSERT_GT(b, a);
                const Clock::time_point aReturned = a == 1 && busyRan ? busyReturned : got[k - 1].stamp;
                if (b < 7)
                {
                    EXPECT_GT(due(b + 1), aReturned) << "index " << b + 1 << " was due before " << a << " returned";
                }
                if (kTimingChecked)
                {
                    EXPECT_LE(ms(due(b) - got[k].stamp), slackMs) << "index " << b << " came early";
                }
            }
        }
        // The grid stays anchored: index 7 comes at its own due time, 140 ms after index 0, or at once after the
        // busy callback when that returned later still. A timer that counted on from the late callback would
        // bring it at least 100 ms after that callback's end, past 195 ms: the bound keeps well clear of that
        // whatever the witness saw, and is the witness's lateness on a machine that stalls longer.
        if (kTimingChecked)
        {
            const double busyEndMs = busyRan ? ms(busyReturned - got.front().stamp) : 0.0;
            EXPECT_NEAR(ms(got.back().stamp - got.front().stamp), std::max(140.0, busyEndMs),
                        std::max(25.0, slackMs))
                << "the busy callback returned " << busyEndMs << " ms after index 0";
        }
    }
}

TEST(PlaybackTimerTest, ThrowingCallbackIsLoggedAndTheRunGoesOn)
{
    LogCapture log;
    Calls calls;
    PlaybackTimer timer;
    timer.setLooped(false);
    timer.setCallback(calls.callback([](uint64_t i) {
        if (i == 1)
            throw std::runtime_error("bad frame");
        if (i == 2)
            throw 7;
    }));
    timer.setRangeTimestamps(regular(4, 0.005), true);
    timer.start(0);
    ASSERT_TRUE(calls.waitFor(4));
    EXPECT_EQ(calls.indices(), (std::vector<uint64_t>{0, 1, 2, 3}));
    timer.stop();
    EXPECT_EQ(log.count(4, "Core.Threading.PlaybackTimer", "Caught unhandled exception in thread: bad frame"), 1);
    EXPECT_EQ(log.count(4, "Core.Threading.PlaybackTimer", "Caught unhandled exception in thread."), 1);
}

TEST(PlaybackTimerTest, EmptyScheduleDeliversNothing)
{
    Calls calls;
    PlaybackTimer timer;
    timer.setCallback(calls.callback());
    timer.start(0);
    EXPECT_FALSE(timer.isRunning());
    timer.setRangeTimestamps({0.0, 0.1}, true);
    timer.start(5);
    EXPECT_FALSE(timer.isRunning());
    EXPECT_TRUE(calls.staysBelow(1, std::chrono::milliseconds(30)));
}

TEST(PlaybackTimerTest, ScheduleSetWhilePausedAppliesAtResumeAfterTheLastDelivered)
{
    SourcesTest::LatenessWitness witness;
    Calls calls;
    PlaybackTimer timer;
    std::promise<void> atOne;
    timer.setCallback(calls.callback([&](uint64_t i) {
        if (i == 1)
            atOne.set_value();
    }));
    timer.setRangeTimestamps(regular(50, 0.01), true);
    timer.start(0);
    ASSERT_EQ(atOne.get_future().wait_for(kWait), std::future_status::ready);
    timer.pause();
    const size_t delivered = calls.calls().size();
    timer.setRangeTimestamps(regular(50, 0.1), true);  // 10 Hz
    const auto resumed = Clock::now();
    timer.resume();
    ASSERT_TRUE(calls.waitFor(delivered + 6));
    timer.stop();
    const auto got = calls.calls();
    EXPECT_EQ(got[delivered].index, got[delivered - 1].index + 1);
    if (kTimingChecked)
    {
        // The next index comes at once, the one after it 100 ms after the resume, never earlier.
        EXPECT_GE(ms(got[delivered + 1].stamp - resumed), 100.0);
        // Then on the 10 Hz grid: the median of five intervals, which one late wake-up on a busy machine (one
        // interval longer, the next as much shorter) does not move.
        std::vector<double> intervals;
        for (size_t k = delivered + 1; k < delivered + 6; ++k)
            intervals.push_back(ms(got[k + 1].stamp - got[k].stamp));
        EXPECT_NEAR(percentile(intervals, 0.5), 100.0, tolerance(3.0, witness)) << ::testing::PrintToString(intervals);
    }
}

TEST(PlaybackTimerTest, TwoThousandCallbacksAt500HzEndOnTheirGrid)
{
    SourcesTest::LatenessWitness witness;
    Calls calls;
    PlaybackTimer timer;
    timer.setLooped(false);
    timer.setCallback(calls.callback());
    timer.setRangeTimestamps(regular(2000, 0.002), true);
    timer.start(0);
    ASSERT_TRUE(calls.waitFor(2000));
    const auto got = calls.calls();
    const auto t0 = got[0].stamp;
    EXPECT_EQ(got.back().index, 1999u);
    if (kTimingChecked)
    {
        // No drift: the last hundred callbacks sit on their grid (a median, so one preemption does not count).
        std::vector<double> errors;
        for (size_t k = got.size() - 100; k < got.size(); ++k)
            errors.push_back(std::abs(ms(got[k].stamp - t0) - 2.0 * static_cast<double>(k)));
        EXPECT_LE(percentile(errors, 0.5), tolerance(2.0, witness));
    }
}
