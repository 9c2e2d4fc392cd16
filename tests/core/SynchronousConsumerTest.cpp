#include "Stream/core/SynchronousConsumer.h"

#include "ScriptedStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::ScriptedStream;
        using Testing::TestFrame;
        using Testing::waitBound;
        using Status = SynchronousConsumer::Status;

        // Emits numbered frames as fast as it can on its own thread until destroyed.
        class Emitter
        {
        public:
            explicit Emitter(Stream& stream)
                : m_thread(
                      [this, &stream]
                      {
                          int n = 0;
                          while (!m_stop)
                          {
                              auto frame = std::make_shared<TestFrame>(&stream, 0, 0);
                              frame->payload = ++n;
                              stream.signalStreamData.emitSignal(frame);
                              m_emitted = n;
                          }
                      })
            {
            }
            ~Emitter()
            {
                m_stop = true;
                m_thread.join();
            }
            int emitted() const { return m_emitted; }

        private:
            std::atomic<bool> m_stop{false};
            std::atomic<int> m_emitted{0};
            std::thread m_thread;
        };

        void emitOne(Stream& stream, int payload)
        {
            auto frame = std::make_shared<TestFrame>(&stream);
            frame->payload = payload;
            stream.signalStreamData.emitSignal(frame);
        }
    } // namespace

    TEST(SynchronousConsumerTest, UnconnectedReturnsDisconnectedAtOnce)
    {
        ScriptedStream stream;
        SynchronousConsumer consumer(stream);
        EXPECT_FALSE(consumer.isConnected());
        const auto result = consumer.waitForData();
        EXPECT_EQ(result.status, Status::Disconnected);
        EXPECT_EQ(result.data, nullptr);
    }

    TEST(SynchronousConsumerTest, OnlyFramesAfterTheCallCount)
    {
        ScriptedStream stream;
        SynchronousConsumer consumer(stream);
        const size_t others = stream.signalStreamData.numEntries();
        consumer.connect();
        consumer.connect(); // a second connect keeps the one connection
        EXPECT_TRUE(consumer.isConnected());
        EXPECT_EQ(stream.signalStreamData.numEntries(), others + 1);

        emitOne(stream, 1);
        EXPECT_EQ(consumer.waitForData(0.0).status, Status::Timeout);

        auto waiter = std::async(std::launch::async, [&] { return consumer.waitForData(); });
        // Frames keep coming until the waiter has one; the frame from before the call was dropped.
        int n = 2;
        while (waiter.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && n < 1000000)
            emitOne(stream, n++);
        ASSERT_EQ(waiter.wait_for(waitBound), std::future_status::ready);
        const auto result = waiter.get();
        ASSERT_EQ(result.status, Status::NewData);
        EXPECT_GE(static_cast<const TestFrame&>(*result.data).payload, 2);
    }

    TEST(SynchronousConsumerTest, DeletingTheStreamWakesTheWaiter)
    {
        auto stream = std::make_unique<ScriptedStream>();
        SynchronousConsumer consumer(*stream);
        consumer.connect();
        auto waiter = std::async(std::launch::async, [&] { return consumer.waitForData(); });
        stream.reset();
        ASSERT_EQ(waiter.wait_for(waitBound), std::future_status::ready);
        EXPECT_EQ(waiter.get().status, Status::Disconnected);
        EXPECT_FALSE(consumer.isConnected());
        consumer.connect(); // the stream is gone: nothing to connect to
        EXPECT_FALSE(consumer.isConnected());
        EXPECT_EQ(consumer.waitForData(1.0).status, Status::Disconnected);
    }

    // Timeouts of every shape, with frames arriving and without. Short timeouts look once (a NaN counts as 0);
    // long ones wait for a frame, or for a disconnect from another thread.
    TEST(SynchronousConsumerTest, TimeoutTable)
    {
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        struct Row
        {
            const char* name;
            double timeout;
            bool frames;
            Status expected;
        };
        const std::vector<Row> rows = {
            {"0, frames", 0.0, true, Status::Timeout},
            {"0, none", 0.0, false, Status::Timeout},
            {"negative, frames", -5.0, true, Status::Timeout},
            {"negative, none", -5.0, false, Status::Timeout},
            {"NaN, frames", nan, true, Status::Timeout},
            {"NaN, none", nan, false, Status::Timeout},
            {"-infinity, none", -inf, false, Status::Timeout},
            {"1e300, frames", 1e300, true, Status::NewData},
            {"1e300, none", 1e300, false, Status::Disconnected},
            {"+infinity, frames", inf, true, Status::NewData},
            {"+infinity, none", inf, false, Status::Disconnected},
            {"short, none", 0.02, false, Status::Timeout},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            ScriptedStream stream;
            SynchronousConsumer consumer(stream);
            consumer.connect();
            std::unique_ptr<Emitter> emitter;
            if (row.frames)
                emitter = std::make_unique<Emitter>(stream);

            auto waiter = std::async(std::launch::async, [&] { return consumer.waitForData(row.timeout); });
            if (!row.frames && row.expected == Status::Disconnected)
                consumer.disconnect();
            ASSERT_EQ(waiter.wait_for(waitBound), std::future_status::ready);
            const auto result = waiter.get();
            emitter.reset();
            EXPECT_EQ(result.status, row.expected);
            EXPECT_EQ(result.data != nullptr, row.expected == Status::NewData);
        }
    }

    // Before the fix disconnect() only dropped the handle while the receiver kept the connection live, so every
    // cycle left one more slot on the data signal; and connect() called the signal holding the consumer's lock,
    // against the lock order of frames (signal, then consumer).
    TEST(SynchronousConsumerTest, ConnectDisconnectCyclesAgainstAFullRateStream)
    {
        ScriptedStream stream;
        SynchronousConsumer consumer(stream);
        Emitter emitter(stream);
        std::atomic<bool> done{false};
        // A waiter that keeps taking frames while the connection comes and goes.
        auto waiter = std::async(std::launch::async,
                                 [&]
                                 {
                                     int frames = 0;
                                     while (!done)
                                         if (consumer.waitForData(0.001).status == Status::NewData)
                                             ++frames;
                                     return frames;
                                 });

        // The cycles must overlap emissions: wait, bounded, until the emitter thread runs.
        const auto started = std::chrono::steady_clock::now();
        while (emitter.emitted() == 0 && std::chrono::steady_clock::now() - started < waitBound)
            std::this_thread::yield();
        ASSERT_GT(emitter.emitted(), 0);

        size_t mostConnections = 0;
        for (int cycle = 0; cycle < 1000; ++cycle)
        {
            consumer.connect();
            // The deletion watch and at most one data connection.
            mostConnections = std::max(mostConnections, consumer.numConnections());
            consumer.disconnect();
        }
        done = true;
        ASSERT_EQ(waiter.wait_for(waitBound), std::future_status::ready);
        EXPECT_LE(mostConnections, 2u);
        EXPECT_EQ(consumer.numConnections(), 1u);
        EXPECT_FALSE(consumer.isConnected());
        EXPECT_EQ(stream.signalStreamData.disconnect(&consumer), 0);
    }
} // namespace Veltrano
