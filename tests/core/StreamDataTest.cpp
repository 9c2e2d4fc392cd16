// The frame base: both timestamps and the conversion of an arrival time point to milliseconds.
#include "Stream/core/StreamData.h"

#include "tests/core/ScriptedStream.h"

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    TEST(StreamData, FreshFrameHasZeroTimestampsAndItsStream)
    {
        ScriptedStream stream("Producer", false);
        const TestFrame frame(&stream);
        EXPECT_EQ(frame.stream(), &stream);
        EXPECT_EQ(frame.timestampDevice(), 0u);
        EXPECT_EQ(frame.timestampArrival(), 0u);
        // A frame without a stream is allowed and returns null.
        EXPECT_EQ(TestFrame(nullptr).stream(), nullptr);
    }

    TEST(StreamData, ArrivalTimePointIsTruncatedToMilliseconds)
    {
        struct Row
        {
            const char* name;
            int64_t microseconds;
            uint64_t milliseconds;
        };
        // Truncation, not rounding: 1999 us is 1 ms.
        const Row rows[] = {
            {"Epoch", 0, 0},
            {"BelowOneMs", 999, 0},
            {"AlmostTwoMs", 1999, 1},
            {"Now", 1700000000123456, 1700000000123},
            {"Exact", 1700000000123000, 1700000000123},
        };
        // Each time point is built from microseconds and read back in milliseconds: in the row
        // "Now", 1700000000123456 us gives 1700000000123 ms and the remaining 456 us are dropped.
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            TestFrame frame(nullptr);
            frame.setTimestampArrival(Stream::TimePoint(std::chrono::microseconds(row.microseconds)));
            EXPECT_EQ(frame.timestampArrival(), row.milliseconds);
        }
    }

    TEST(StreamData, MillisecondsAreStoredUnchanged)
    {
        TestFrame frame(nullptr);
        // The explicit uint64_t selects the overload that takes milliseconds rather than a time
        // point. The largest 64-bit value would not survive any scaling or a detour through a
        // signed type.
        frame.setTimestampArrival(uint64_t{18446744073709551615ull});
        EXPECT_EQ(frame.timestampArrival(), 18446744073709551615ull);
        frame.setTimestampDevice(123456789);
        EXPECT_EQ(frame.timestampDevice(), 123456789u);
    }

    TEST(StreamData, CloneCopiesTimestampsAndStream)
    {
        ScriptedStream stream("Producer", false);
        // Arrival comes first, then device. The two values differ, so a clone that swapped them
        // would be noticed.
        TestFrame frame(&stream, 10, 20);
        const auto copy = frame.clone();
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), &frame);
        // The clone is a separate frame but refers to the same stream object; the stream itself is
        // not copied.
        EXPECT_EQ(copy->stream(), &stream);
        EXPECT_EQ(copy->timestampArrival(), 10u);
        EXPECT_EQ(copy->timestampDevice(), 20u);
    }
}
