/*
 * Checks how tasks pass from enqueue() to a consumer's process() on a processing thread: what is
 * admitted, dropped, processed and logged. The Consumer defined here records what it receives and
 * can be held inside process(), which keeps the queue in a known state while the test thread
 * enqueues, shrinks the maximum or stops. The expected numbers rest on one model: the task in
 * progress stays at the front and counts in size() and in the result of enqueue(), while the
 * maximum limits only the tasks waiting behind it.
 */
#include "Stream/core/BackgroundThreadQueue.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/OpenGl_p.h"
#include "tests/host/GlTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        // An upper limit, not a delay: a passing test goes on as soon as its condition holds.
        constexpr auto kBound = std::chrono::seconds(10);
        using Queue = BackgroundThreadQueue<int>;

        // Counting this line tells a stop that had a thread to join from one that had none: 1 for
        // a started queue, 0 for one never started or without a consumer.
        const std::string kWaitLine = "BackgroundThreadQueue waiting for processing thread to finish.";
        // Followed by a colon and the what() text for a standard exception, or by a full stop for
        // anything else thrown.
        const std::string kErrorPrefix = "An unexpected exception occurred while running the processing thread";

        // Polls a condition that no signal announces (a task leaving the queue, a log line), bounded.
        bool eventually(const std::function<bool()>& condition)
        {
            // The steady clock ignores changes of the system time, which could otherwise cut the
            // limit short or stretch it.
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            // The condition is tested before the clock, so one that already holds succeeds at
            // once.
            while (!condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::yield();
            }
            return true;
        }

        // Records every payload; while held, process() waits (bounded) after announcing its start.
        class Consumer : public BackgroundThreadConsumer<int>
        {
        public:
            // A payload passes three points in order: started, hook, processed. One whose hook
            // throws is therefore in m_started but in neither m_processed nor m_timestamps.
            void process(TimestampedPayload<int> task) override
            {
                const int value = *task.payload;
                {
                    // The inner scope gives the mutex back before the hook runs, so a hook that
                    // blocks, throws or stops the queue does not lock the test thread out of the
                    // accessors.
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_started.push_back(value);
                    m_changed.notify_all();
                    // Waiting frees the mutex, which lets release() and waitStarted() in. The
                    // bound matters when a failed assertion leaves a test before release(): the
                    // processing thread still comes free after ten seconds and can be joined.
                    m_changed.wait_for(lock, kBound, [this] { return !m_held; });
                }
                // Read without the mutex, so a test has to set the hook before it starts the
                // queue.
                if (hook)
                    hook(value);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_processed.push_back(value);
                m_timestamps.push_back({task.timestampDevice, task.timestampArrival});
                m_changed.notify_all();
            }

            // Has to come before the enqueue of the payload to be held, else the processing thread
            // may run through process() before the flag is set.
            void hold()
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held = true;
            }
            void release()
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held = false;
                m_changed.notify_all();
            }
            // Counts all starts since construction, finished or not. After the first enqueue,
            // waitStarted(1) proves that this payload is in progress and no longer waiting, so the
            // overflow rule cannot drop it.
            bool waitStarted(size_t count)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_changed.wait_for(lock, kBound, [&] { return m_started.size() >= count; });
            }
            // Returns a copy made under the lock, so the caller can compare it while the
            // processing thread goes on recording.
            std::vector<int> processed() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_processed;
            }
            std::vector<std::pair<uint64_t, uint64_t>> timestamps() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_timestamps;
            }

            // Runs on the processing thread after the hold, before the payload counts as processed.
            std::function<void(int)> hook;

        private:
            mutable std::mutex m_mutex;
            // Serves both directions, a test waiting for a start and the processing thread waiting
            // for release(), hence notify_all throughout.
            std::condition_variable m_changed;
            bool m_held = false;
            std::vector<int> m_started;
            std::vector<int> m_processed;
            std::vector<std::pair<uint64_t, uint64_t>> m_timestamps;
        };

        // The timestamps follow from the value, so 7 gives device time 107 and arrival time 207.
        // Without a value the task has a null payload pointer, which enqueue() must refuse, since
        // process() dereferences it.
        TimestampedPayload<int> payload(std::optional<int> value)
        {
            if (!value)
                return {};
            return {uint64_t(100 + *value), uint64_t(200 + *value), std::make_shared<int>(*value)};
        }
    } // namespace

    // The queueing rule: rows cover the documented edge cases, clamped maxima, empty payloads, a stopped queue,
    // a queue never started, and a stop while tasks wait (they are never processed).
    TEST(BackgroundThreadQueueTest, EnqueueTable)
    {
        enum class Mode
        {
            Idle,             // started, consumer waiting for work
            Busy,             // started, consumer held inside payload 0
            Stopped,          // started and stopped before the enqueues
            NeverStarted,     // stop() on a queue never started, then the enqueues
            StopWhileWaiting, // busy; the enqueues, then stop() before the consumer is released
        };
        struct Row
        {
            const char* name;
            int maxSize;
            Mode mode;
            std::vector<std::optional<int>> enqueues;
            // One result per entry of enqueues: the queue size afterwards, with the task in
            // progress included, or -1 for a refusal.
            std::vector<int> returns;
            // Begins with 0 in the busy modes, the payload that holds the consumer before the
            // row's own enqueues.
            std::vector<int> processed;
            uint64_t dropped; // by the overflow rule; a stop drops nothing that counts
            bool runningAtEnd;
        };
        // Traced for "max 3, busy": 0 is in progress, and 1, 2, 3 fill the waiting places with
        // results 2, 3, 4. Then 4 pushes out 1 and 5 pushes out 2, so the result stays 4, two are
        // dropped, and 0, 3, 4, 5 are processed.
        const std::vector<Row> rows = {
            {"max 1, busy: only the newest waits", 1, Mode::Busy, {1, 2, 3}, {2, 2, 2}, {0, 3}, 2, true},
            {"max 1, idle", 1, Mode::Idle, {1}, {1}, {1}, 0, true},
            {"max 0 counts as 1", 0, Mode::Busy, {1, 2, 3}, {2, 2, 2}, {0, 3}, 2, true},
            {"max -3 counts as 1", -3, Mode::Busy, {1, 2, 3}, {2, 2, 2}, {0, 3}, 2, true},
            {"max 3, busy: oldest waiting dropped", 3, Mode::Busy, {1, 2, 3, 4, 5}, {2, 3, 4, 4, 4}, {0, 3, 4, 5}, 2,
             true},
            {"empty payload refused", 5, Mode::Idle, {std::nullopt}, {-1}, {}, 0, true},
            {"empty payload between others", 2, Mode::Busy, {1, std::nullopt, 2}, {2, -1, 3}, {0, 1, 2}, 0, true},
            {"after stop every enqueue is refused", 5, Mode::Stopped, {1, 2}, {-1, -1}, {}, 0, false},
            {"stop on a queue never started changes nothing", 2, Mode::NeverStarted, {1, 2}, {1, 2}, {}, 0, false},
            {"stop while tasks wait", 5, Mode::StopWhileWaiting, {1, 2, 3}, {2, 3, 4}, {0}, 0, false},
        };

        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture log;
            Consumer consumer;
            // Held by pointer so that the row can destroy the queue before its last checks. The
            // consumer is declared first because the queue keeps using it until its thread is
            // joined.
            auto queue = std::make_unique<Queue>(&consumer, row.maxSize);
            EXPECT_EQ(queue->maxSize(), std::max(1, row.maxSize));

            const bool busy = row.mode == Mode::Busy || row.mode == Mode::StopWhileWaiting;
            if (row.mode != Mode::NeverStarted)
                queue->start(false);
            // With no thread to end, this stop must not close the queue: the enqueues after it
            // still return 1 and 2.
            if (row.mode == Mode::NeverStarted)
                queue->stop();
            if (row.mode == Mode::Stopped)
                queue->stop();
            if (busy)
            {
                consumer.hold();
                ASSERT_EQ(queue->enqueue(payload(0)), 1);
                ASSERT_TRUE(consumer.waitStarted(1));
            }

            std::vector<int> returns;
            for (const auto& value : row.enqueues)
                returns.push_back(queue->enqueue(payload(value)));
            EXPECT_EQ(returns, row.returns);

            if (row.mode == Mode::StopWhileWaiting)
            {
                // stop() blocks in the join while the consumer is held, so it needs a thread of
                // its own to let this one reach release().
                auto stopped = std::async(std::launch::async, [&] { queue->stop(); });
                // The line comes after the stop request, before the join.
                ASSERT_TRUE(eventually([&] { return log.count(0, "", kWaitLine) == 1; }));
                // Releasing earlier would let the processing thread take payload 1 before the stop
                // is in force, and the row expects only 0.
                consumer.release();
                ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
            }
            else if (busy)
            {
                consumer.release();
            }
            if (row.mode == Mode::Busy || row.mode == Mode::Idle)
            {
                // Size 0 covers the task in progress too, so process() has returned for everything
                // admitted.
                ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
            }
            EXPECT_EQ(queue->droppedCount(), row.dropped);
            EXPECT_EQ(queue->isRunning(), row.runningAtEnd);
            // In the Busy and Idle rows stop() has not been called yet, so the join and its log
            // line come from the destructor. In the rows with a thread, nothing can add to the
            // consumer's record after this.
            queue.reset();
            EXPECT_EQ(consumer.processed(), row.processed);

            const int stopLines = log.count(0, "", kWaitLine);
            // The Stopped and StopWhileWaiting rows also expect a single line: destroying a queue
            // that was already stopped and joined must not log a second one.
            EXPECT_EQ(stopLines, row.mode == Mode::NeverStarted ? 0 : 1);
            EXPECT_TRUE(log.recordsAtLeast(3).empty());
        }
    }

    TEST(BackgroundThreadQueueTest, PayloadCarriesTheFrameTimestamps)
    {
        class Frame : public StreamData
        {
        public:
            Frame() : StreamData(nullptr) {}
            std::unique_ptr<StreamData> clone() const override { return std::make_unique<Frame>(*this); }
        };
        Frame frame;
        // Lies above the signed 64-bit range and has no exact double, so a detour through either
        // type would change it. The arrival time below likewise does not fit 32 bits.
        frame.setTimestampDevice(0xFFFFFFFFFFFFFFF0ull);
        frame.setTimestampArrival(1700000000123ull);
        const auto stamped = TimestampedPayload<int>::fromFrame(frame, std::make_shared<int>(7));
        EXPECT_EQ(stamped.timestampDevice, 0xFFFFFFFFFFFFFFF0ull);
        EXPECT_EQ(stamped.timestampArrival, 1700000000123ull);

        Consumer consumer;
        Queue queue(&consumer, 2);
        queue.start(false);
        ASSERT_EQ(queue.enqueue(stamped), 1);
        ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
        queue.stop();
        ASSERT_EQ(consumer.timestamps().size(), 1u);
        EXPECT_EQ(consumer.timestamps()[0], (std::pair<uint64_t, uint64_t>(0xFFFFFFFFFFFFFFF0ull, 1700000000123ull)));
    }

    // Before the fix the processing thread released a lock it did not hold after process() threw; now the
    // thread ends cleanly, the queue still admits work and stop() from another thread joins.
    TEST(BackgroundThreadQueueTest, ConsumerExceptionEndsTheThreadOnce)
    {
        struct Row
        {
            const char* name;
            // Called from the hook on the processing thread, so the exception leaves process()
            // itself.
            std::function<void()> thrower;
            std::string line;
        };
        const std::vector<Row> rows = {
            {"standard exception", [] { throw std::runtime_error("consumer failed"); },
             kErrorPrefix + ": consumer failed"},
            {"other exception", [] { throw 42; }, kErrorPrefix + "."},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture log;
            Consumer consumer;
            consumer.hook = [&](int value)
            {
                if (value == 1)
                {
                    row.thrower();
                }
            };
            Queue queue(&consumer, 2);
            queue.start(false);
            ASSERT_EQ(queue.enqueue(payload(1)), 1);
            ASSERT_TRUE(eventually([&] { return log.count(4, "BackgroundThreadQueue", row.line) == 1; }));
            // The log line and the end of the thread are separate events, so each has its own
            // wait.
            ASSERT_TRUE(eventually([&] { return !queue.isRunning(); })) << "the thread says it has ended";

            // The failed task stays in front as the one in progress; two more may wait.
            auto enqueued = std::async(std::launch::async,
                                       [&]
                                       {
                                           // Task 1 still holds the front, so 2 and 3 give sizes 2
                                           // and 3; 4 then pushes out 2 and the size stays 3.
                                           // Running this on another thread with a bounded wait
                                           // exposes a mutex left locked by the ended thread.
                                           std::vector<int> returns;
                                           for (int value : {2, 3, 4})
                                               returns.push_back(queue.enqueue(payload(value)));
                                           return returns;
                                       });
            ASSERT_EQ(enqueued.wait_for(kBound), std::future_status::ready);
            EXPECT_EQ(enqueued.get(), (std::vector<int>{2, 3, 3}));
            EXPECT_EQ(queue.droppedCount(), 1u);
            EXPECT_EQ(queue.size(), 3) << "the failed task is never removed";

            auto stopped = std::async(std::launch::async, [&] { queue.stop(); });
            ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
            EXPECT_EQ(queue.enqueue(payload(5)), -1);
            EXPECT_TRUE(consumer.processed().empty());
            // One error for the whole run: neither the later enqueues nor the stop may report the
            // exception again.
            EXPECT_EQ(log.recordsAtLeast(4).size(), 1u);
        }
    }

    TEST(BackgroundThreadQueueTest, SmallerMaximumCutsWaitingTasksButNotTheOneInProgress)
    {
        Consumer consumer;
        Queue queue(&consumer, 5);
        queue.start(false);
        consumer.hold();
        ASSERT_EQ(queue.enqueue(payload(0)), 1);
        ASSERT_TRUE(consumer.waitStarted(1));
        for (int value = 1; value <= 5; ++value)
            EXPECT_EQ(queue.enqueue(payload(value)), value + 1);
        EXPECT_EQ(queue.size(), 6);

        // Waiting are 1 to 5; the cut to two keeps the newest, 4 and 5, and drops three. With 0 in
        // progress the size is 3.
        queue.setMaxSize(2);
        EXPECT_EQ(queue.maxSize(), 2);
        EXPECT_EQ(queue.size(), 3);
        EXPECT_EQ(queue.droppedCount(), 3u);
        // Clamped to 1, which drops 4 as well and leaves 0 in progress and 5 waiting.
        queue.setMaxSize(-1);
        EXPECT_EQ(queue.maxSize(), 1);
        EXPECT_EQ(queue.size(), 2);
        EXPECT_EQ(queue.droppedCount(), 4u) << "never reset";

        consumer.release();
        ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
        EXPECT_EQ(consumer.processed(), (std::vector<int>{0, 5}));
    }

    TEST(BackgroundThreadQueueTest, StopFromInsideProcessEndsTheThread)
    {
        LogCapture log;
        Consumer consumer;
        Queue queue(&consumer, 3);
        // Tells the test thread that the inner stop() has returned, so the checks below do not
        // race with it.
        std::promise<void> stopRequested;
        consumer.hook = [&](int value)
        {
            // Limited to payload 1 because the hook runs again for 2 and 3 after the restart, and
            // a promise can be set only once.
            if (value == 1)
            {
                queue.stop();
                stopRequested.set_value();
            }
        };
        queue.start(false);
        // The hold keeps the hook from stopping the queue until payload 2 has been admitted.
        consumer.hold();
        ASSERT_EQ(queue.enqueue(payload(1)), 1);
        ASSERT_TRUE(consumer.waitStarted(1));
        EXPECT_EQ(queue.enqueue(payload(2)), 2);
        consumer.release();
        ASSERT_EQ(stopRequested.get_future().wait_for(kBound), std::future_status::ready);
        // The request from inside is in force at once; only a stop from outside joins and logs.
        EXPECT_EQ(queue.enqueue(payload(9)), -1);
        EXPECT_EQ(log.count(0, "", kWaitLine), 0);
        // Joins the thread that the inner request could only tell to end, since a thread cannot
        // join itself. Payload 1 counts as processed because its process() call ran to its end.
        queue.stop();
        EXPECT_EQ(log.count(0, "", kWaitLine), 1);
        EXPECT_EQ(consumer.processed(), (std::vector<int>{1}));

        // A new start launches a new thread, which takes the task that waited across the stop.
        queue.start(false);
        // The exact size depends on how far the new thread has got with payload 2, so only
        // admission is checked.
        EXPECT_GT(queue.enqueue(payload(3)), 0);
        ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
        EXPECT_EQ(consumer.processed(), (std::vector<int>{1, 2, 3}));
    }

    TEST(BackgroundThreadQueueTest, NoConsumerNoThread)
    {
        LogCapture log;
        Queue queue(nullptr, 1);
        // Without a consumer no thread is launched, yet tasks are still admitted, and the later
        // stop has nothing to join or log.
        queue.start(false);
        EXPECT_EQ(queue.enqueue(payload(1)), 1);
        queue.stop();
        EXPECT_EQ(log.count(0, "", kWaitLine), 0);
    }

    // With its own context the consumer draws on the processing thread; once the task is complete another
    // context of the shared group reads what it wrote.
    TEST(BackgroundThreadQueueTest, OwnOpenGlContextOnTheProcessingThread)
    {
        constexpr int w = 8, h = 4;
        Consumer consumer;
        std::promise<GLuint> made;
        std::promise<bool> current;
        consumer.hook = [&](int)
        {
            current.set_value(GL::ContextManager::get().hasCurrent());
            made.set_value(GlTest::makeTexture(w, h, GlTest::pattern(w, h, 5)));
        };
        auto texture = made.get_future();
        auto hadContext = current.get_future();

        // Declared after the consumer and the promises, so it is destroyed first and its thread
        // cannot run the hook on dead objects.
        Queue queue(&consumer, 1);
        queue.start(true);
        ASSERT_EQ(queue.enqueue(payload(1)), 1);
        ASSERT_EQ(hadContext.wait_for(kBound), std::future_status::ready);
        ASSERT_TRUE(hadContext.get());
        ASSERT_EQ(texture.wait_for(kBound), std::future_status::ready);
        // The promise is set inside process(), before the task is complete; the texture may be
        // read from another context only after this wait.
        ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));

        auto reader = GL::ContextManager::get().createContext();
        ASSERT_NE(reader, nullptr);
        const GLuint id = texture.get();
        EXPECT_EQ(GlTest::readBack(id, w, h), GlTest::pattern(w, h, 5));
        // The texture name belongs to the shared group, so this context can delete it, but only
        // while it still exists.
        glDeleteTextures(1, &id);
        reader.reset();
        queue.stop();
    }
} // namespace Veltrano
