// The logging timer reports the runs since its last report once the scoped timer's interval has passed.
#include "Host/core/LoggingTimer.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

namespace Veltrano
{
    TEST(LoggingTimerTest, ReportsCallsAtItsLevelAndCategory)
    {
        LogCapture capture;
        LoggingTimer timer("encodeFrame", "VideoEncoder", false, 2, true);
        {
            // Interval 0: every run reports, so each report counts one call.
            LoggingTimer::ScopedTimer scoped(timer, 0);
            scoped.end();
            scoped.end();  // a second end does nothing
        }
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 2);
        EXPECT_EQ(records[0].category, "VideoEncoder");
        EXPECT_EQ(records[0].message.rfind("encodeFrame: 1 calls, mean ", 0), 0u) << records[0].message;
        EXPECT_NE(records[0].message.find(" ms, max "), std::string::npos);
    }

    TEST(LoggingTimerTest, LongIntervalHoldsTheReportBack)
    {
        LogCapture capture;
        LoggingTimer timer("decodeFrame", "VideoDecoder", false, 2, true);
        for (int i = 0; i < 5; ++i)
            LoggingTimer::ScopedTimer scoped(timer, 3600 * 1000);
        EXPECT_TRUE(capture.records().empty());
        {
            LoggingTimer::ScopedTimer scoped(timer, 0);
        }
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].message.rfind("decodeFrame: 6 calls", 0), 0u);
    }
}
