// The StoppableThread constructor template and thread body: the running flag, the stop request seen on the
// thread, the joining destructor, member functions with and without an argument, the logging of whatever
// escapes the function, and the self-join check.
#include "Host/thread/StoppableThread.h"

#include "Host/core/LogCapture.h"
#include "Host/thread/ThreadName.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace Veltrano;
using Threading::StoppableThread;

namespace
{
    // Upper limit for the waits below, so that a thread that never reports makes a test fail
    // instead of hanging it. A wait ends as soon as its event arrives, so a passing run does not
    // spend this time.
    constexpr std::chrono::seconds waitBound(10);
    const char* const category = "Core.Threading.StoppableThread";

    // Polls the running flag until it drops or the bound has passed. The flag is read once more
    // for the result, so a thread that ends right at the deadline still counts as stopped.
    bool waitUntilNotRunning(const StoppableThread& thread)
    {
        const auto end = std::chrono::steady_clock::now() + waitBound;
        while (thread.isRunning() && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return !thread.isRunning();
    }

    TEST(StoppableThread, RunningFromConstructionUntilTheFunctionReturned)
    {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::promise<void> returning;
        // Declared after the promises, so it is destroyed first: its destructor joins while
        // returning, captured by reference, still exists.
        StoppableThread thread([released, &returning] {
            released.wait_for(waitBound);
            returning.set_value();
        });
        // The function is still blocked on release, so the flag has to be true here whether or not
        // the new thread has been scheduled yet.
        EXPECT_TRUE(thread.isRunning());
        release.set_value();
        ASSERT_EQ(returning.get_future().wait_for(waitBound), std::future_status::ready);
        // returning is set inside the function, shortly before it returns, so the flag may stay
        // true for a moment longer and has to be polled.
        EXPECT_TRUE(waitUntilNotRunning(thread));
    }

    TEST(StoppableThread, DestructorRequestsTheStopAndJoins)
    {
        std::atomic<bool> sawStop{false};
        std::atomic<bool> finished{false};
        std::promise<void> started;
        {
            StoppableThread thread([&] {
                started.set_value();
                const auto end = std::chrono::steady_clock::now() + waitBound;
                // Ends on the stop request or after the bound; reading the request again
                // afterwards tells the two cases apart.
                while (!StoppableThread::isStopRequested() && std::chrono::steady_clock::now() < end)
                    std::this_thread::yield();
                sawStop = StoppableThread::isStopRequested();
                finished = true;
            });
            // Waits until the function runs. No stop has been requested before the scope closes,
            // so sawStop is still false.
            ASSERT_EQ(started.get_future().wait_for(waitBound), std::future_status::ready);
            EXPECT_FALSE(sawStop.load());
        }
        EXPECT_TRUE(finished.load()) << "joined";
        EXPECT_TRUE(sawStop.load());
        EXPECT_FALSE(StoppableThread::isStopRequested()) << "the flag belongs to that thread only";
    }

    // Receiver for the member function tests. Each function reports its argument and the name of
    // the thread it ran on; -1 stands for no argument and so differs from the 0 passed in the
    // test. A promise accepts only one value, so every object serves a single call.
    class Connection
    {
    public:
        void receiverThread()
        {
            calls.set_value({-1, Threading::currentThreadName()});
        }
        void waitForClient(int budget) { calls.set_value({budget, Threading::currentThreadName()}); }

        std::promise<std::pair<int, std::string>> calls;
    };

    TEST(StoppableThread, MemberFunctionsWithAndWithoutArgumentKeepTheDefaultName)
    {
        std::string defaultName;
        // A plain std::thread supplies the expected name, and the join completes the write before
        // the string is compared.
        std::thread([&] { defaultName = Threading::currentThreadName(); }).join();

        Connection a;
        {
            // The scope closes at once, so the stop request may come before the function has
            // started; the function must run and report all the same.
            StoppableThread thread(&Connection::receiverThread, &a);
        }
        auto resultA = a.calls.get_future();
        ASSERT_EQ(resultA.wait_for(waitBound), std::future_status::ready);
        EXPECT_EQ(resultA.get(), std::make_pair(-1, defaultName));

        Connection b;
        {
            StoppableThread thread(&Connection::waitForClient, &b, 0);
        }
        auto resultB = b.calls.get_future();
        ASSERT_EQ(resultB.wait_for(waitBound), std::future_status::ready);
        EXPECT_EQ(resultB.get(), std::make_pair(0, defaultName));
    }

    TEST(StoppableThread, WhatEscapesTheFunctionIsLogged)
    {
        // One case: what the function throws, and the level and text of the single record
        // expected. A null message means that nothing may be logged, and the level is then not
        // compared.
        struct Row
        {
            const char* name;
            std::function<void()> function;
            int level;
            const char* message;
        };
        const Row rows[] = {
            {"StopException", [] { throw StoppableThread::StopException(); }, 1, "Thread interrupted."},
            {"StandardException", [] { throw std::runtime_error("disk on fire"); }, 4, "Caught unhandled exception in thread: disk on fire"},
            {"AnythingElse", [] { throw 42; }, 4, "Caught unhandled exception in thread."},
            {"NothingEscapes", [] {}, -1, nullptr},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture log;
            {
                StoppableThread thread(row.function);
                // Lets the function end by itself before the destructor requests a stop, so that
                // the record comes from what escaped alone.
                EXPECT_TRUE(waitUntilNotRunning(thread));
            }
            const auto records = log.records();
            if (!row.message)
            {
                EXPECT_TRUE(records.empty());
                continue;
            }
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, row.level);
            EXPECT_EQ(records[0].category, category);
            EXPECT_EQ(records[0].message, row.message);
        }
    }

    TEST(StoppableThread, LogLinesOnlyWhenAccepted)
    {
        // Accepts records from level 2 up, while a StopException is logged at level 1.
        LogCapture log(2);
        {
            StoppableThread thread([] { throw StoppableThread::StopException(); });
        }
        EXPECT_TRUE(log.records().empty()) << "level 1 is below the accepted level";
    }

    // Makes a thread destroy the object that owns it. The promise holds the thread back until
    // owner has been assigned; without it, reset() could meet a pointer that is still empty and
    // destroy nothing.
    void destroyOwnThread()
    {
        std::promise<void> handedOver;
        auto ready = handedOver.get_future().share();
        std::unique_ptr<StoppableThread> owner;
        owner = std::make_unique<StoppableThread>([ready, &owner] {
            ready.wait_for(waitBound);
            owner.reset();
        });
        handedOver.set_value();
        // The child process of the death test dies on the thread; this only bounds its life otherwise.
        std::promise<void> never;
        never.get_future().wait_for(waitBound);
    }

    TEST(StoppableThreadDeathTest, DestroyedOnItsOwnThread)
    {
#ifdef NDEBUG
        GTEST_SKIP() << "the self-join check asserts only with assertions on";
#endif
        // This style runs the test binary anew for the child process instead of continuing from a
        // fork, which suits a statement that starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The default sink writes the level-4 line to stderr before the assertion ends the process.
        EXPECT_DEATH(destroyOwnThread(),
                     "\\[ERROR\\] Core\\.Threading\\.StoppableThread: A StoppableThread is destroyed on its own thread");
    }
}
