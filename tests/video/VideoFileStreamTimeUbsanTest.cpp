// The video time of a frame, built under the undefined-behaviour sanitizer (float-cast-overflow included), where
// any report aborts the test. Before the fix, the frame index divided by a frame rate of 0 gave infinity or NaN,
// which was then converted to an unsigned integer: undefined, and garbage time stamps and durations.
#include "Stream/video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Veltrano
{
    TEST(VideoFileStreamTime, ARateThatIsNotPositiveGivesZero)
    {
        const double rates[] = {0.0, -0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()};
        for (double fps : rates)
        {
            SCOPED_TRACE(fps);
            for (double frames : {0.0, 1.0, 3.0, 49.0, 1e300})
                EXPECT_EQ(VideoFileStream::frameTimeMs(frames, fps), 0u) << frames;
        }
    }

    TEST(VideoFileStreamTime, FramesAtAPositiveRateInWholeMilliseconds)
    {
        struct Row
        {
            double frames;
            double fps;
            uint64_t ms;
        };
        // Exact quotients stay exact (201 frames at 25 fps is 8040 ms, not 8039), others are truncated; a time
        // beyond the 64-bit range saturates, and so does an infinite rate's opposite, a vanishing one.
        const Row rows[] = {
            {0, 25, 0},          {1, 25, 40},       {201, 25, 8040},  {3, 30, 100},
            {50, 30, 1666},      {1, 29.97, 33},    {100, 1e-300, std::numeric_limits<uint64_t>::max()},
            {5, std::numeric_limits<double>::infinity(), 0}, {-3, 25, 0}, {std::nan(""), 25, 0},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(::testing::Message() << row.frames << " frames at " << row.fps);
            EXPECT_EQ(VideoFileStream::frameTimeMs(row.frames, row.fps), row.ms);
        }
    }
} // namespace Veltrano
