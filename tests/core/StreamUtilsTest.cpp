// preciseSleep never returns before its target and returns at once for nothing to wait; preciseWait does the same
// unless it is woken, which ends it at once. How it spends the
// time (sleeping versus spinning) and how late it wakes are measured in bench/StreamLifecycleBench.
#include "Stream/core/StreamUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    TEST(PreciseSleep, NothingToWaitReturnsAtOnce)
    {
        for (auto duration : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1), std::chrono::nanoseconds(-5000000000LL)})
        {
            SCOPED_TRACE(duration.count());
            const auto start = Clock::now();
            StreamUtils::preciseSleep(duration);
            // Far below any real sleep of the scheduler; a negative duration read as a huge one would hang.
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
        }
    }

    TEST(PreciseSleep, NeverReturnsBeforeTheTarget)
    {
        // 0.5 ms is spun whole; 3 ms sleeps coarsely first and spins the last millisecond.
        for (auto duration : {std::chrono::nanoseconds(500000), std::chrono::nanoseconds(3000000)})
        {
            SCOPED_TRACE(duration.count());
            for (int i = 0; i < 20; ++i)
            {
                const auto start = Clock::now();
                StreamUtils::preciseSleep(duration);
                EXPECT_GE(Clock::now() - start, duration);
            }
        }
    }
}

namespace
{
    // The worker's wait: never before the target unless woken; woken from another thread, at once, whether it is in
    // the coarse phase of a 10 s wait or spinning through the end of a short one; woken before the call, it does
    // not wait at all.
    TEST(PreciseWait, TargetUnlessWoken)
    {
        std::mutex mutex;
        std::condition_variable condition;
        std::atomic<bool> flag{false};
        const auto woken = [&] { return flag.load(); };
        for (auto duration : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(500000),
                              std::chrono::nanoseconds(3000000), std::chrono::nanoseconds(12000000)})
        {
            SCOPED_TRACE(duration.count());
            const auto start = Clock::now();
            EXPECT_FALSE(StreamUtils::preciseWait(duration, mutex, condition, woken));
            EXPECT_GE(Clock::now() - start, duration);
        }

        const auto wake = [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                flag = true;
            }
            condition.notify_all();
        };
        struct Row
        {
            const char* name;
            std::chrono::nanoseconds duration;
        };
        for (const Row& row : {Row{"coarse phase of 10 s", std::chrono::seconds(10)},
                               Row{"spin of 0.8 ms", std::chrono::microseconds(800)}})
        {
            SCOPED_TRACE(row.name);
            flag = false;
            std::promise<void> waiting;
            std::thread waker([&] {
                waiting.get_future().wait();
                wake();
            });
            const auto start = Clock::now();
            waiting.set_value();
            const bool result = StreamUtils::preciseWait(row.duration, mutex, condition, woken);
            const auto took = Clock::now() - start;
            waker.join();
            if (row.duration > std::chrono::seconds(1))
            {
                EXPECT_TRUE(result);
                EXPECT_LT(took, std::chrono::seconds(1));
            }
            else
                EXPECT_LE(took, std::chrono::milliseconds(500)) << "either woken or at its target";
        }

        flag = true;
        const auto start = Clock::now();
        EXPECT_TRUE(StreamUtils::preciseWait(std::chrono::seconds(10), mutex, condition, woken));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    }
}
