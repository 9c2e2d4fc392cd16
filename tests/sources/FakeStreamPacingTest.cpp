// The simulated tracking stream's frame timing on a real worker: 200 Hz for 1.5 s. Kept apart and run
// serially, since the other tests' busy workers would compete for the CPU the timing is measured on.
#include "Stream/sources/FakeTrackingStream.h"

#include "Host/config/Properties.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

// 200 Hz for 1.5 s: the intervals between the frames' slots centre on 5 ms and no frame is lost to drift.
// Under the sanitizers the worker is several times slower, so only the normal build checks the timing.
TEST(FakeTrackingStream, PacingAt200Hz)
{
    FakeTrackingStream stream("tracker");
    Properties rate;
    rate.setParam("fps", 200.0);
    stream.configure(&rate);
    stream.addDevice(std::make_unique<FakeTrackingStream::OscillatingDevice>(
        Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 1.0));
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(1));
    const auto first = frames.entries().front().stamp;
    // Enough frames to cover the window even at the upper bound of the count.
    ASSERT_TRUE(frames.waitFor(310, std::chrono::seconds(30)));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    const auto entries = frames.entries();
    std::vector<double> intervals;
    size_t inWindow = 0;
    // A worker the machine stalls for more than two periods re-anchors its grid and skips the frames of the
    // stall by design; those are counted, so that the bound checks for drift and not for the machine's load.
    size_t lostToStalls = 0;
    const auto windowEnd = first + std::chrono::milliseconds(1500);
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const bool inside = entries[i].stamp < windowEnd;
        if (inside)
            ++inWindow;
        if (i == 0)
            continue;
        const auto micros = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
        const double interval = micros(entries[i].stamp - entries[i - 1].stamp);
        intervals.push_back(interval);
        // A stall that runs past the window's end loses only the slots before the end.
        if (entries[i - 1].stamp < windowEnd && interval > 10000.0)
        {
            const double span = micros(std::min(entries[i].stamp, windowEnd) - entries[i - 1].stamp);
            lostToStalls += static_cast<size_t>(span / 5000.0) - (inside ? 1 : 0);
        }
    }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    EXPECT_GT(inWindow, 0u);
#else
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    const double median = intervals[intervals.size() / 2];
    EXPECT_NEAR(median, 5000.0, 150.0);
    EXPECT_GE(inWindow + lostToStalls, 270u) << lostToStalls << " frame(s) lost to stalls";
    EXPECT_LE(inWindow, 303u);
#endif
}
