// The log limiter for lines a peer can repeat: what goes out, what is held back and how the count comes back,
// with an interval long enough that nothing passes by time (or none at all), so no case depends on the clock;
// and threads logging one kind at once, whose counts add up to every line.
#include "Stream/core/RateLimitedLog.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        const char* const kCategory = "Test.Limited";

        std::vector<std::string> messagesOf(const LogCapture& capture)
        {
            std::vector<std::string> messages;
            for (const Log::Record& record : capture.records())
            {
                EXPECT_EQ(record.level, 3);
                EXPECT_EQ(record.category, kCategory);
                messages.push_back(record.message);
            }
            return messages;
        }
    }

    // Each row drives one limiter and names the lines it must leave, in order.
    TEST(RateLimitedLog, LinesHeldBackComeBackCountedWithTheLastOfThem)
    {
        const auto hour = std::chrono::duration_cast<RateLimitedLog::Clock::duration>(1h);
        const struct
        {
            const char* name;
            RateLimitedLog::Clock::duration interval;
            std::function<void(RateLimitedLog&)> drive;
            std::vector<std::string> lines;
        } rows[] = {
            {"the first goes out, the rest waits for a flush", hour,
             [](RateLimitedLog& limiter) {
                 limiter.log("a 1");
                 limiter.log("a 2");
                 limiter.log("a 3");
                 EXPECT_EQ(limiter.heldBack(), 2u);
                 EXPECT_TRUE(limiter.flush());  // not due yet: still held
             },
             {"a 1"}},
            {"a forced flush sums up what was held", hour,
             [](RateLimitedLog& limiter) {
                 limiter.log("a 1");
                 limiter.log("a 2");
                 limiter.log("a 3");
                 EXPECT_FALSE(limiter.flush(true));
                 EXPECT_EQ(limiter.heldBack(), 0u);
                 EXPECT_FALSE(limiter.flush(true));  // nothing left: no line
             },
             {"a 1", "2 things since the last line, the last: a 3"}},
            {"a single held line comes back as itself", hour,
             [](RateLimitedLog& limiter) {
                 limiter.log("a 1");
                 limiter.log("a 2");
                 limiter.flush(true);
             },
             {"a 1", "a 2"}},
            {"without an interval nothing is held", RateLimitedLog::Clock::duration::zero(),
             [](RateLimitedLog& limiter) {
                 limiter.log("a 1");
                 limiter.log("a 2");
                 EXPECT_FALSE(limiter.flush());
             },
             {"a 1", "a 2"}},
            {"reset drops what was held and lets the next line go", hour,
             [](RateLimitedLog& limiter) {
                 limiter.log("a 1");
                 limiter.log("a 2");
                 limiter.reset();
                 EXPECT_EQ(limiter.heldBack(), 0u);
                 limiter.log("a 3");
             },
             {"a 1", "a 3"}},
            {"an admitted line is the caller's to write; held ones are counted", hour,
             [](RateLimitedLog& limiter) {
                 EXPECT_EQ(limiter.admit("event 1"), RateLimitedLog::Outcome::Free);
                 EXPECT_EQ(limiter.admit("event 2"), RateLimitedLog::Outcome::HeldBack);
                 EXPECT_EQ(limiter.admit("event 3"), RateLimitedLog::Outcome::HeldBack);
                 limiter.flush(true);
             },
             {"2 things since the last line, the last: event 3"}},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture capture;
            RateLimitedLog limiter(3, kCategory, "things", row.interval);
            row.drive(limiter);
            EXPECT_EQ(messagesOf(capture), row.lines);
        }
    }

    // Once the interval has passed, the next line stands for the held ones and itself, whether logged or
    // admitted. The wait is the interval under test passing.
    TEST(RateLimitedLog, AfterTheIntervalTheNextLineCarriesTheCount)
    {
        const auto interval = std::chrono::duration_cast<RateLimitedLog::Clock::duration>(100ms);
        for (const bool admitted : {false, true})
        {
            SCOPED_TRACE(admitted ? "admit" : "log");
            LogCapture capture;
            RateLimitedLog limiter(3, kCategory, "things", interval);
            // A machine that stalls for the whole interval between the two lines holds none: once more then.
            for (int attempt = 0; attempt < 20 && limiter.heldBack() == 0; ++attempt)
            {
                capture.clear();
                limiter.reset();
                limiter.log("a 1");
                limiter.log("a 2");
            }
            ASSERT_EQ(limiter.heldBack(), 1u);
            std::this_thread::sleep_for(2 * interval);
            if (admitted)
            {
                ASSERT_EQ(limiter.admit("event"), RateLimitedLog::Outcome::Summarised);
                EXPECT_EQ(messagesOf(capture),
                          (std::vector<std::string>{"a 1", "2 things since the last line, the last: event"}));
                EXPECT_EQ(limiter.admit("event"), RateLimitedLog::Outcome::HeldBack);
            }
            else
            {
                limiter.log("a 3");
                EXPECT_EQ(messagesOf(capture),
                          (std::vector<std::string>{"a 1", "2 things since the last line, the last: a 3"}));
            }
        }
    }

    // Threads logging one kind at once: every line is written or counted, once.
    TEST(RateLimitedLog, ThreadsLoggingOneKindLoseNoCount)
    {
        constexpr int kThreads = 4;
        constexpr int kLines = 5000;
        LogCapture capture;
        RateLimitedLog limiter(3, kCategory, "things", std::chrono::duration_cast<RateLimitedLog::Clock::duration>(1ms));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&limiter, t] {
                for (int k = 0; k < kLines; ++k)
                {
                    if (k % 2 == 0)
                        limiter.log("thread " + std::to_string(t));
                    else if (limiter.admit("event of thread " + std::to_string(t)) == RateLimitedLog::Outcome::Free)
                        Log::log(3, kCategory, "own line");
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        limiter.flush(true);
        uint64_t counted = 0;
        for (const std::string& message : messagesOf(capture))
        {
            const size_t at = message.find(" things since the last line, the last: ");
            counted += at == std::string::npos ? 1 : std::stoull(message.substr(0, at));
        }
        EXPECT_EQ(counted, static_cast<uint64_t>(kThreads * kLines));
    }
}
