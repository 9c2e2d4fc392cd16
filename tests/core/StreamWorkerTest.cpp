// The stream worker's pacing of doWork(): the three answers, pausing with and without worksWhilePaused, requests
// and a reschedule that end a long sleep at once, a doWork() that throws, and a stream without worker. Times are
// only checked from below (never early), or bounded generously; how precisely the worker wakes is measured in
// bench/.
#include "Stream/core/Stream.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/ContextManager.h"
#include "tests/core/ScriptedStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    using SystemClock = std::chrono::system_clock;

    Stream::TimePoint systemNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(SystemClock::now()); }

    Stream::NextCall atOnce() { return Stream::NextCall(std::optional<Stream::TimePoint>()); }

    // Long enough that a call that should not come would have come: the worker looks every 10 ms.
    constexpr std::chrono::milliseconds absenceWindow(150);

    TEST(StreamWorker, EmptyAnswerMeansOneCallPerStart)
    {
        ScriptedStream stream("EmptyAnswer");
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(stream.recorder().waitForWork(1));
        EXPECT_FALSE(stream.recorder().waitForWork(2, absenceWindow));

        // Pausing and resuming leave the stored answer alone: still no call.
        stream.setResult("pause", true);
        stream.setResult("resume", true);
        ASSERT_TRUE(stream.pauseAsync().get());
        ASSERT_TRUE(stream.resumeAsync().get());
        EXPECT_FALSE(stream.recorder().waitForWork(2, absenceWindow));

        ASSERT_TRUE(stream.stopAsync().get());
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(stream.recorder().waitForWork(2));
        EXPECT_FALSE(stream.recorder().waitForWork(3, absenceWindow));
    }

    TEST(StreamWorker, AtOnceAnswerCallsBackToBack)
    {
        ScriptedStream stream("AtOnce");
        std::atomic<int> calls{0};
        stream.setWork([&] { return ++calls < 40 ? atOnce() : Stream::NextCall(); });
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(stream.recorder().waitForWork(40));
        const auto times = stream.recorder().workTimes();
        // With the idle sleep between them, 39 gaps would take at least 390 ms.
        EXPECT_LT(times[39] - times[0], std::chrono::milliseconds(390));
        EXPECT_FALSE(stream.recorder().waitForWork(41, absenceWindow));
    }

    TEST(StreamWorker, TimePointAnswerIsNeverEarly)
    {
        ScriptedStream stream("TimePoint");
        std::mutex mutex;
        std::vector<Stream::TimePoint> requested;
        std::vector<SystemClock::time_point> called;
        std::promise<void> done;
        stream.setWork([&] {
            std::lock_guard<std::mutex> lock(mutex);
            called.push_back(SystemClock::now());
            if (requested.size() == 5)
            {
                done.set_value();
                return Stream::NextCall();
            }
            requested.push_back(systemNow() + std::chrono::milliseconds(25));
            return Stream::NextCall(requested.back());
        });
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_EQ(done.get_future().wait_for(waitBound), std::future_status::ready);
        std::lock_guard<std::mutex> lock(mutex);
        const auto times = stream.recorder().workTimes();
        for (size_t i = 0; i < requested.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_GE(called[i + 1], requested[i]);
            EXPECT_GE(times[i + 1] - times[i], std::chrono::milliseconds(25));
        }
    }

    TEST(StreamWorker, PausedStreamGetsNoCallsUnlessItWorksWhilePaused)
    {
        for (bool whilePaused : {false, true})
        {
            SCOPED_TRACE(whilePaused ? "worksWhilePaused" : "default");
            ScriptedStream stream("Pausing");
            stream.setWorksWhilePaused(whilePaused);
            stream.setResult("pause", true);
            stream.setResult("resume", true);
            stream.setWork([] { return Stream::NextCall(systemNow() + std::chrono::milliseconds(5)); });
            ASSERT_TRUE(stream.startAsync().get());
            ASSERT_TRUE(stream.recorder().waitForWork(3));

            ASSERT_TRUE(stream.pauseAsync().get());
            const size_t atPause = stream.recorder().workCount();
            if (whilePaused)
                EXPECT_TRUE(stream.recorder().waitForWork(atPause + 3));
            else
                EXPECT_FALSE(stream.recorder().waitForWork(atPause + 1, absenceWindow));

            ASSERT_TRUE(stream.resumeAsync().get());
            const size_t atResume = stream.recorder().workCount();
            EXPECT_TRUE(stream.recorder().waitForWork(atResume + 3)) << "the stored time has passed: calls resume";
        }
    }

    // The worker waits 10 s for the next doWork() time (a rate of 0.1 frames per second). A request for a new state
    // ends that wait at once: the old worker slept it out, so a stop took the rest of the 10 s. rescheduleWork() (a
    // new rate) calls doWork() at once instead; destroying an unclosed stream stops the worker at once too. Rows:
    // the request, and what doWork() has been called for when it is done.
    TEST(StreamWorker, RequestsWakeTheSleepTowardsTheNextCall)
    {
        struct Row
        {
            const char* name;
            std::function<void(ScriptedStream&)> request;
            size_t workCalls;
        };
        const auto waitFor = [](std::shared_future<bool> future) {
            ASSERT_TRUE(isReady(future));
            EXPECT_TRUE(future.get());
        };
        const Row rows[] = {
            {"stop", [&](ScriptedStream& s) { waitFor(s.stopAsync()); }, 1},
            {"pause", [&](ScriptedStream& s) { waitFor(s.pauseAsync()); }, 1},
            {"close", [&](ScriptedStream& s) { waitFor(s.closeAsync()); }, 1},
            {"reschedule", [](ScriptedStream& s) {
                 s.rescheduleWork();
                 ASSERT_TRUE(s.recorder().waitForWork(2));
             }, 2},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            ScriptedStream stream("LongSleep");
            stream.setResult("pause", true);
            std::atomic<bool> first{true};
            stream.setWork([&] {
                if (!first.exchange(false))
                    return Stream::NextCall();
                return Stream::NextCall(systemNow() + std::chrono::seconds(10));
            });
            ASSERT_TRUE(stream.startAsync().get());
            ASSERT_TRUE(stream.recorder().waitForWork(1));
            const auto asked = std::chrono::steady_clock::now();
            row.request(stream);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "not the rest of 10 s";
            EXPECT_EQ(stream.recorder().workCount(), row.workCalls);
        }

        // Destroying a running stream (a fault that is logged) does not wait out the sleep either.
        LogCapture log;
        auto stream = std::make_unique<ScriptedStream>("LongSleepDestroyed");
        stream->closeOnDestruction = false;
        stream->setWork([] { return Stream::NextCall(systemNow() + std::chrono::seconds(10)); });
        ASSERT_TRUE(stream->startAsync().get());
        ASSERT_TRUE(stream->recorder().waitForWork(1));
        const auto asked = std::chrono::steady_clock::now();
        stream.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    }

    // A rescheduled stream that asked for no further calls gets none, and one that may not work (stopped) gets its
    // call only with the next start.
    TEST(StreamWorker, RescheduleLeavesStreamsThatMayNotWorkAlone)
    {
        ScriptedStream stream("Reschedule");
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(stream.recorder().waitForWork(1));  // no script: "no further calls"
        stream.rescheduleWork();
        EXPECT_FALSE(stream.recorder().waitForWork(2, absenceWindow));

        stream.setWork([] { return Stream::NextCall(systemNow() + std::chrono::seconds(10)); });
        ASSERT_TRUE(stream.stopAsync().get());
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(stream.recorder().waitForWork(2));
        ASSERT_TRUE(stream.stopAsync().get());
        stream.rescheduleWork();
        EXPECT_FALSE(stream.recorder().waitForWork(3, absenceWindow));
    }

    TEST(StreamWorker, AfterDoWorkThrewTransitionsRunOnTheCallerAndWorkStops)
    {
        LogCapture log;
        ScriptedStream stream("ThrowsOnce");
        std::promise<void> thrown;
        stream.setWork([&]() -> Stream::NextCall {
            thrown.set_value();
            throw std::runtime_error("work failed");
        });
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_EQ(thrown.get_future().wait_for(waitBound), std::future_status::ready);
        // The worker ends right after the throw; wait until its last words are out.
        const std::string line = "Caught unhandled exception in thread: work failed";
        const auto end = std::chrono::steady_clock::now() + waitBound;
        while (log.count(4, "Core.Threading.StoppableThread", line) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        ASSERT_EQ(log.count(4, "Core.Threading.StoppableThread", line), 1);
        EXPECT_EQ(stream.currentState(), Stream::Running) << "the stream keeps its state";

        stream.recorder().clear();
        for (auto op : {&Stream::stopAsync, &Stream::closeAsync, &Stream::startAsync})
        {
            const auto future = (stream.*op)();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "ran inline";
            EXPECT_TRUE(future.get());
        }
        for (const auto& call : stream.recorder().calls())
            EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
        EXPECT_EQ(stream.recorder().callNames(), (std::vector<std::string>{"stop", "close", "open", "start"}));
        EXPECT_EQ(stream.currentState(), Stream::Running);
        EXPECT_FALSE(stream.recorder().waitForWork(1, absenceWindow)) << "doWork is never called again";
        EXPECT_EQ(log.recordsAtLeast(3).size(), 1u);
    }

    TEST(StreamWorker, WithoutWorkerDoWorkIsNeverCalled)
    {
        ScriptedStream stream("NoWorker", false);
        stream.setWork([] { return atOnce(); });
        ASSERT_TRUE(stream.startAsync().get());
        EXPECT_FALSE(stream.recorder().waitForWork(1, absenceWindow));
        for (const auto& call : stream.recorder().calls())
            EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
    }

    TEST(StreamWorker, WorkerCarriesTheStreamsName)
    {
        ScriptedStream stream("NamedWorker");
        std::promise<std::string> name;
        std::atomic<bool> first{true};
        stream.setWork([&] {
            if (!first.exchange(false))
                return Stream::NextCall();
            name.set_value(Threading::currentThreadName());
            return Stream::NextCall();
        });
        ASSERT_TRUE(stream.startAsync().get());
        auto future = name.get_future();
        ASSERT_EQ(future.wait_for(waitBound), std::future_status::ready);
        EXPECT_EQ(future.get(), "NamedWorker");
    }

    TEST(StreamWorker, OwnOpenGlContextOnlyWhenRequired)
    {
        for (bool required : {false, true})
        {
            SCOPED_TRACE(required ? "required" : "not required");
            ScriptedStream stream("GlWorker");
            stream.setRequiresOpenGl(required);
            std::promise<bool> current;
            std::atomic<bool> first{true};
            stream.setWork([&] {
                if (first.exchange(false))
                    current.set_value(GL::ContextManager::get().hasCurrent());
                return Stream::NextCall();
            });
            ASSERT_TRUE(stream.startAsync().get());
            auto future = current.get_future();
            ASSERT_EQ(future.wait_for(waitBound), std::future_status::ready);
            EXPECT_EQ(future.get(), required);
        }
    }
}

namespace
{
    TEST(StreamWorker, StoppingTheWorkerIsLogged)
    {
        const std::string line = "Stopping stream worker thread";
        {
            LogCapture log;
            {
                ScriptedStream stream("Stops");
                ASSERT_TRUE(stream.startAsync().get());
            }
            EXPECT_EQ(log.count(1, "Stream", line), 1) << "the destructor stopped the worker's loop";
            EXPECT_EQ(log.records().size(), 1u);
        }
        {
            LogCapture log;
            {
                ScriptedStream stream("NoWorkerToStop", false);
                ASSERT_TRUE(stream.startAsync().get());
            }
            EXPECT_EQ(log.count(1, "Stream", line), 0);
        }
    }
}
