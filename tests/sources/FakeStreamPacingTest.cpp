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
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const bool inside = entries[i].stamp < first + std::chrono::milliseconds(1500);
        if (inside)
            ++inWindow;
        if (i == 0)
            continue;
        const double interval = std::chrono::duration<double, std::micro>(entries[i].stamp - entries[i - 1].stamp).count();
        intervals.push_back(interval);
        if (inside && interval > 10000.0)
            lostToStalls += static_cast<size_t>(interval / 5000.0) - 1;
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
