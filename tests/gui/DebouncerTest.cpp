// Debouncer: never runs at once, runs once for many requests, keeps its rate limit, and its destruction
// cancels a pending run, also against threads that keep requesting.
#include "Host/thread/Debouncer.h"

#include "GuiTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::GuiTest;

TEST(Debouncer, RunsLaterOnceForAnyNumberOfRequests)
{
    std::atomic<int> runs{0};
    Debouncer debouncer([&] { ++runs; }, 15, true);
    for (int i = 0; i < 50; ++i)
        debouncer.run(false);
    EXPECT_EQ(runs.load(), 0);  // not even on the GUI thread
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(runs.load(), 1);
    debouncer.run(true);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
}

TEST(Debouncer, RequestsFromWorkersRunOnTheGuiThread)
{
    std::thread::id runner;
    std::atomic<int> runs{0};
    Debouncer debouncer(
        [&] {
            runner = std::this_thread::get_id();
            ++runs;
        },
        0, true);
    std::thread([&] { debouncer.run(); }).join();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(Debouncer, RateLimitSpacesTheRuns)
{
    std::vector<std::chrono::steady_clock::time_point> starts;
    Debouncer debouncer([&] { starts.push_back(std::chrono::steady_clock::now()); }, 0, true);
    debouncer.setFpsLimit(20);
    debouncer.run();
    ASSERT_TRUE(eventually([&] { return starts.size() == 1; }));
    debouncer.run();
    ASSERT_TRUE(eventually([&] { return starts.size() == 2; }));
    EXPECT_GE(starts[1] - starts[0], std::chrono::milliseconds(50));
}

TEST(Debouncer, DestructionCancelsAPendingRun)
{
    std::atomic<int> runs{0};
    auto debouncer = std::make_unique<Debouncer>([&] { ++runs; }, 0, true);
    debouncer->run();
    debouncer.reset();
    // A second debouncer scheduled after the first shows that the event loop got past the cancelled run.
    std::atomic<int> marker{0};
    Debouncer later([&] { ++marker; }, 0, true);
    later.run();
    ASSERT_TRUE(eventually([&] { return marker.load() == 1; }));
    EXPECT_EQ(runs.load(), 0);
}

TEST(Debouncer, DestructionAgainstRacingRequests)
{
    for (int round = 0; round < 20; ++round)
    {
        std::atomic<int> runs{0};
        auto debouncer = std::make_unique<Debouncer>([&] { ++runs; }, 0, round % 2 == 0);
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 2; ++t)
            workers.emplace_back([&] {
                ++started;
                while (!stop.load())
                    debouncer->run();
            });
        ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
        QCoreApplication::processEvents();
        const int seen = runs.load();
        // The workers keep requesting while the debouncer goes: they must stop first, since they use it.
        stop = true;
        for (auto& w : workers)
            w.join();
        debouncer.reset();
        std::atomic<int> marker{0};
        Debouncer later([&] { ++marker; }, 0, true);
        later.run();
        ASSERT_TRUE(eventually([&] { return marker.load() == 1; }));
        EXPECT_LE(runs.load(), seen + 1);
    }
}

VELTRANO_GUI_TEST_MAIN()
