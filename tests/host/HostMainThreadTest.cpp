// runOnMainThread with a real QCoreApplication: work queued from a worker runs on the application's thread,
// later and at most once; an aborted command never runs. This program creates the application in main().
#include "Host/thread/MainThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <future>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    // Runs the event loop until `done` turns true or 10 s pass; false on the time-out.
    bool spinUntil(const std::function<bool()>& done)
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        poll.start(1);
        deadline.start(10000);
        loop.exec();
        return done();
    }
}

TEST(MainThread, WorkFromAWorkerRunsOnTheApplicationThread)
{
    const std::thread::id mainId = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    std::shared_ptr<ScheduledMainThreadCommand> command;
    std::thread worker([&] {
        command = QtHelpers::runOnMainThread([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    EXPECT_FALSE(ran.load()) << "nothing runs before the event loop does";
    ASSERT_TRUE(spinUntil([&] { return ran.load(); }));
    EXPECT_EQ(ranOn, mainId);
    EXPECT_TRUE(command->hasRun());
    EXPECT_FALSE(command->abort());
}

TEST(MainThread, DelayedAndAbortedCommands)
{
    std::atomic<int> delayedRuns{0}, abortedRuns{0};
    auto delayed = QtHelpers::runOnMainThread([&] { ++delayedRuns; }, 20);
    auto aborted = QtHelpers::runOnMainThread([&] { ++abortedRuns; }, 0);
    EXPECT_TRUE(aborted->abort());
    ASSERT_TRUE(spinUntil([&] { return delayedRuns.load() == 1; }));
    // The aborted one was queued before the delayed one ran, so its turn has passed.
    EXPECT_EQ(abortedRuns.load(), 0);
    EXPECT_TRUE(aborted->isAborted());
    EXPECT_TRUE(delayed->hasRun());
}

// A worker that drops its handles at once may hold the last reference to a command the application thread has
// run: Qt can release its queued call on the posting thread. Whatever the run did to the command is then
// ordered before the destruction (the thread sanitizer checks the order; Qt's own reference count is invisible
// to it).
TEST(MainThread, CommandsTheWorkerDropsAtOnceAreDestroyedAfterTheirRun)
{
    constexpr int kCount = 3000;
    std::atomic<int> runs{0};
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i)
        {
            auto payload = std::make_shared<std::vector<int>>(16, i);
            QtHelpers::runOnMainThread([&runs, payload] { runs.fetch_add(payload->front() >= 0 ? 1 : 0); });
        }
        posted = true;
    });
    const bool allRan = spinUntil([&] { return posted.load() && runs.load() == kCount; });
    worker.join();
    EXPECT_TRUE(allRan) << runs.load();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
