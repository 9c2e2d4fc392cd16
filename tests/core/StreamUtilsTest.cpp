// preciseSleep never returns before its target and returns at once for nothing to wait. How it spends the
// time (sleeping versus spinning) and how late it wakes are measured in bench/StreamLifecycleBench.
#include "Stream/core/StreamUtils.h"

#include <gtest/gtest.h>

#include <chrono>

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
