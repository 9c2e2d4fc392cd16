// Host threads: per-thread stop flags, the thread pool (each task once, on its workers, the text after
// stop), thread names beyond the 15 bytes Linux keeps, and runOnMainThread without an application object.
#include "Host/thread/ThreadPool.h"
#include "Host/core/LogCapture.h"
#include "Host/thread/MainThread.h"
#include "Host/thread/StoppableThread.h"
#include "Host/thread/ThreadName.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Threading;

TEST(StoppableThread, EachThreadSeesOnlyItsOwnFlag)
{
    std::atomic<bool> flagA{false}, flagB{false};
    std::promise<void> aRegistered, bRegistered, aSet;
    std::promise<bool> aSees, bSees;

    std::thread a([&] {
        StoppableThread::setSignalRef(flagA);
        aRegistered.set_value();
        aSet.get_future().wait();
        aSees.set_value(StoppableThread::isStopRequested());
    });
    std::thread b([&] {
        StoppableThread::setSignalRef(flagB);
        bRegistered.set_value();
        // Wait until A's flag is set, then look at our own.
        while (!flagA.load())
            std::this_thread::yield();
        bSees.set_value(StoppableThread::isStopRequested());
    });
    auto ar = aRegistered.get_future();
    auto br = bRegistered.get_future();
    ASSERT_EQ(ar.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(br.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    flagA = true;
    aSet.set_value();
    auto as = aSees.get_future();
    auto bs = bSees.get_future();
    ASSERT_EQ(as.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(bs.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(as.get());
    EXPECT_FALSE(bs.get());
    a.join();
    b.join();
    // A thread that registered nothing never sees a stop.
    EXPECT_FALSE(StoppableThread::isStopRequested());
}

// A paused thread ends as soon as its stop is requested, however long the pause: the pause throws
// StopException, which the thread body logs as an interruption. A stop requested before a pause (even one of
// 0 ms) ends it before it starts. Elsewhere the pause is a plain sleep that throws nothing.
TEST(StoppableThread, StopRequestEndsThePauseAtOnce)
{
    LogCapture log;
    for (const auto pause : {std::chrono::milliseconds(3600 * 1000), std::chrono::milliseconds(0)})
    {
        SCOPED_TRACE(pause.count());
        std::promise<void> started, interrupted;
        std::promise<void> go;
        std::shared_future<void> goAhead = go.get_future().share();
        {
            StoppableThread thread([&, pause] {
                started.set_value();
                // The 0 ms pause runs only once the stop was requested.
                if (pause.count() == 0)
                    goAhead.wait();
                try
                {
                    StoppableThread::sleepFor(pause);
                }
                catch (const StoppableThread::StopException&)
                {
                    interrupted.set_value();
                    throw;
                }
            });
            ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
            thread.requestStop();
            go.set_value();
            ASSERT_EQ(interrupted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
    }
    EXPECT_EQ(log.count(1, "Core.Threading.StoppableThread", "Thread interrupted."), 2);
    EXPECT_NO_THROW(StoppableThread::sleepFor(std::chrono::milliseconds(0)));
    EXPECT_NO_THROW(StoppableThread::sleepFor(std::chrono::milliseconds(1)));
}

TEST(ThreadPool, RunsEveryTaskOnceOnItsWorkers)
{
    constexpr int tasks = 1000;
    std::vector<std::atomic<int>> runs(tasks);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        ThreadPool pool(4);
        EXPECT_EQ(pool.numThreads(), 4);
        // The first four tasks hold each other up until all four run at once: so four distinct workers ran.
        int arrived = 0;
        std::condition_variable allArrived;
        bool timedOut = false;
        for (int i = 0; i < tasks; ++i)
        {
            pool.enqueue([&, i] {
                ++runs[static_cast<size_t>(i)];
                std::unique_lock<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
                if (i < 4)
                {
                    ++arrived;
                    allArrived.notify_all();
                    if (!allArrived.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 4; }))
                        timedOut = true;
                }
            });
        }
        pool.stop();
        EXPECT_FALSE(timedOut);
        try
        {
            pool.enqueue([] {});
            ADD_FAILURE() << "enqueue after stop() did not throw";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Called enqueue() on stopped ThreadPool");
        }
        pool.stop();  // a second stop is harmless
    }
    for (int i = 0; i < tasks; ++i)
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "task " << i;
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPool, NamesItsWorkersAndSurvivesThrowingTasks)
{
    ThreadPool pool(2);
    pool.setThreadNames("TaskManager");
    LogCapture log;
    std::promise<std::string> name;
    pool.enqueue([] { throw std::runtime_error("boom"); });
    pool.enqueue([&] { name.set_value(currentThreadName()); });
    auto f = name.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "TaskManager");
    pool.stop();
    EXPECT_EQ(log.count(4, "Core.Threading.ThreadPool", "Caught unhandled exception in thread: boom"), 1);
}

TEST(ThreadName, OsNameKeepsFifteenBytesAndTheProcessTheWhole)
{
    const std::string full = "StreamWorker-0123456789-abcdef";  // 30 bytes
    ASSERT_EQ(full.size(), 30u);
    auto result = std::async(std::launch::async, [&] {
        setCurrentThreadName(full);
        char os[64] = {};
        pthread_getname_np(pthread_self(), os, sizeof(os));
        return std::make_pair(std::string(os), currentThreadName());
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [os, inProcess] = result.get();
    EXPECT_EQ(os, full.substr(0, 15));
    EXPECT_EQ(inProcess, full);
}

TEST(MainThread, WithoutAnApplicationNothingRuns)
{
    LogCapture log;
    bool ran = false;
    auto command = QtHelpers::runOnMainThread([&] { ran = true; }, 0);
    ASSERT_NE(command, nullptr);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(command->hasRun());
    EXPECT_FALSE(command->abort());
    EXPECT_EQ(log.count(4, "Core.QtHelpers", "runOnMainThread: there is no Qt application object, so the function is not run."), 1);
    EXPECT_EQ(log.records().size(), 1u);
}
