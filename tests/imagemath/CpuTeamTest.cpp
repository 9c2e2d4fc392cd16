// The CPU path's team on its own: every row of an evaluation done exactly once whatever the team, the chunk and
// the limit; thread numbers within the team's size; evaluations from several threads at once (one gets the
// helpers, the others run alone); an evaluation inside a team's rows; an exception from the rows; a block copied over the team.
#include "Stream/imagemath/CpuTeam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Veltrano::ImageMath;

namespace
{
    // Runs an evaluation of `rows` rows that counts how often each row is done and which thread numbers and
    // team sizes took part.
    struct Tally
    {
        explicit Tally(int64_t rows) : counts(static_cast<size_t>(rows)) {}

        void run(int threads, int64_t chunk)
        {
            auto f = [this](int64_t begin, int64_t end, int thread) {
                for (int64_t r = begin; r < end; ++r)
                    counts[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
                int seen = highestThread.load();
                while (thread > seen && !highestThread.compare_exchange_weak(seen, thread))
                {
                }
                const int team = CpuTeam::currentTeamSize();
                seen = largestTeam.load();
                while (team > seen && !largestTeam.compare_exchange_weak(seen, team))
                {
                }
            };
            CpuTeam::run(threads, static_cast<int64_t>(counts.size()), chunk, f);
        }
        bool eachRowOnce() const
        {
            return std::all_of(counts.begin(), counts.end(), [](const std::atomic<int>& c) { return c.load() == 1; });
        }

        std::vector<std::atomic<int>> counts;
        std::atomic<int> highestThread{0};
        std::atomic<int> largestTeam{0};
    };
}

TEST(CpuTeam, EveryRowOnceAndThreadNumbersWithinTheTeam)
{
    const int cpus = CpuTeam::capacity();
    ASSERT_GE(cpus, 1);
    struct Row
    {
        int64_t rows;
        int64_t chunk;
        int threads;
        int limit;
    };
    const Row rows[] = {
        {1, 1, 8, 0},     {7, 3, 8, 0},       {1000, 1, 8, 0}, {1000, 7, 3, 0}, {1000, 1000, 8, 0},
        {1000, 5000, 8, 0}, {4096, 16, 64, 0}, {4096, 16, 8, 2}, {4096, 16, 8, 1}, {4096, 0, 8, 0},
        {0, 4, 8, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(::testing::Message() << row.rows << " rows, chunk " << row.chunk << ", " << row.threads
                                          << " threads, limit " << row.limit);
        CpuTeam::ThreadLimit limit(row.limit);
        const int bound = std::min({row.threads, cpus, row.limit > 0 ? row.limit : cpus});
        EXPECT_EQ(CpuTeam::maxThreads(), row.limit > 0 ? std::min(row.limit, cpus) : cpus);
        Tally tally(row.rows);
        tally.run(row.threads, row.chunk);
        EXPECT_TRUE(tally.eachRowOnce());
        EXPECT_LT(tally.highestThread.load(), bound);
        EXPECT_LE(tally.largestTeam.load(), bound);
        EXPECT_EQ(CpuTeam::currentTeamSize(), 1) << "outside the evaluation";
    }
}

// Several threads evaluate at once, many times: each evaluation is complete when its run() returns, whichever
// of them has the helpers.
TEST(CpuTeam, ConcurrentCallersEachGetEveryRow)
{
    constexpr int kCallers = 4;
    constexpr int kRounds = 200;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kCallers; ++i)
        results.push_back(std::async(std::launch::async, [] {
            bool ok = true;
            for (int round = 0; round < kRounds; ++round)
            {
                Tally tally(257);
                tally.run(8, 3);
                ok = ok && tally.eachRowOnce();
            }
            return ok;
        }));
    for (auto& result : results)
    {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(result.get());
    }
}

// An evaluation started inside a team's rows is done when it returns, whether it ran alone (the helpers busy
// with the outer one) or on helpers the outer one has released; the outer evaluation still covers its rows
// once.
TEST(CpuTeam, EvaluationInsideATeamRunsAlone)
{
    Tally outer(64);
    std::atomic<int> innerFailures{0};
    auto f = [&](int64_t begin, int64_t end, int) {
        Tally inner(33);
        inner.run(8, 2);
        if (!inner.eachRowOnce())
            ++innerFailures;
        for (int64_t r = begin; r < end; ++r)
            outer.counts[static_cast<size_t>(r)]++;
    };
    CpuTeam::run(8, 64, 1, f);
    EXPECT_TRUE(outer.eachRowOnce());
    EXPECT_EQ(innerFailures.load(), 0);
}

// An exception thrown by one chunk reaches the caller once; the team is usable afterwards.
TEST(CpuTeam, ExceptionReachesTheCaller)
{
    for (int64_t failing : {int64_t(0), int64_t(500), int64_t(999)})
    {
        SCOPED_TRACE(failing);
        auto f = [failing](int64_t begin, int64_t end, int) {
            if (failing >= begin && failing < end)
                throw std::runtime_error("row failed");
        };
        EXPECT_THROW(CpuTeam::run(8, 1000, 10, f), std::runtime_error);
        Tally after(1000);
        after.run(8, 10);
        EXPECT_TRUE(after.eachRowOnce());
    }
}

// A copy is the whole block whatever its size and team: below one thread's share, at it, and above it with a
// tail shorter than a chunk; nothing past the end is written.
TEST(CpuTeam, CopyIsTheWholeBlockAndNoMore)
{
    constexpr size_t share = CpuTeam::kCopyBytesPerThread;
    for (int limit : {0, 1, 3})
        for (size_t bytes : {size_t(0), size_t(1), share - 1, share, 2 * share + 3, 5 * share + (share >> 1) + 7})
        {
            SCOPED_TRACE(::testing::Message() << bytes << " bytes, limit " << limit);
            CpuTeam::ThreadLimit threads(limit);
            std::vector<unsigned char> source(bytes);
            for (size_t i = 0; i < bytes; ++i)
                source[i] = static_cast<unsigned char>(i * 131 + (i >> 20));
            constexpr size_t guard = 64;
            std::vector<unsigned char> destination(bytes + guard, 0xA5);
            CpuTeam::copy(destination.data(), source.data(), bytes);
            EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin()));
            EXPECT_TRUE(std::all_of(destination.begin() + static_cast<std::ptrdiff_t>(bytes), destination.end(),
                                    [](unsigned char b) { return b == 0xA5; }));
        }
}
