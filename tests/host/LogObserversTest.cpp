// What the log's observers see against what its sinks see: every line once, as it was given, however many
// of them the repeat limit holds back from the sinks and stderr, from any number of threads at once.
#include "Host/core/LogObservers.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    // Collects what an observer is handed, for as long as it lives.
    class Observed
    {
    public:
        Observed()
            : m_id(LogObservers::add(
                  [this](const Log::Record& record)
                  {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_records.push_back(record);
                  }))
        {
        }
        ~Observed() { LogObservers::remove(m_id); }
        Observed(const Observed&) = delete;
        Observed& operator=(const Observed&) = delete;

        std::vector<Log::Record> records() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_records;
        }
        void remove() { LogObservers::remove(m_id); }

    private:
        mutable std::mutex m_mutex;
        std::vector<Log::Record> m_records;
        int m_id;
    };

    // Before the fix, the host's verdict of a run read a sink: a run whose error line the limit held back logged
    // no error as far as its verdict knew. Threads log one hostile error line many times at once: the observer
    // gets each as it was given, the sinks get it escaped and limited, with the held lines in their counts.
    TEST(LogObservers, SeeEveryLineAsGivenWhileTheSinksSeeItLimited)
    {
        constexpr int kThreads = 4;
        constexpr int kLinesEach = 25;
        const std::string given = "Could not open \x1b[31mcamera\x1b[0m";
        const std::string written = "Could not open \\x1b[31mcamera\\x1b[0m";
        Log::flushHeld();
        LogCapture capture(0, false);
        Observed observed;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(
                [&]
                {
                    for (int i = 0; i < kLinesEach; ++i)
                        Log::log(4, "ObserverTest", given);
                });
        for (std::thread& thread : threads)
            thread.join();
        Log::flushHeld();

        const std::vector<Log::Record> seen = observed.records();
        ASSERT_EQ(seen.size(), size_t(kThreads * kLinesEach));
        for (const Log::Record& record : seen)
        {
            EXPECT_EQ(record.level, 4);
            EXPECT_EQ(record.category, "ObserverTest");
            EXPECT_EQ(record.message, given);
            EXPECT_EQ(record.count, 1u);
        }

        uint64_t counted = 0;
        size_t lines = 0;
        for (const Log::Record& record : capture.records())
        {
            if (record.message.find(written) == std::string::npos)
                continue;
            EXPECT_EQ(record.message.find('\x1b'), std::string::npos) << record.message;
            counted += record.count;
            ++lines;
        }
        EXPECT_EQ(counted, uint64_t(kThreads * kLinesEach));
        EXPECT_LT(lines, size_t(kThreads * kLinesEach)) << "the limit held nothing back: the case tests nothing";

        observed.remove();
        Log::log(4, "ObserverTest", "after removal");
        EXPECT_EQ(observed.records().size(), seen.size());
    }
}
