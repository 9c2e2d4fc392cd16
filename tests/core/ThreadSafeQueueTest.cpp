/*
 * Drives a blocking first-in, first-out queue through shutdown, contention between several
 * threads, and destruction while a consumer still waits. Producers learn from the result of push
 * whether an item was taken, and consumers loop on waitAndPop until an empty optional marks the
 * end. Threads run through std::async, so their results and completion come back as futures that
 * the tests wait on for at most kBound.
 */
#include "Stream/core/ThreadSafeQueue.h"

#include "Host/gl/SyncObject.h"
#include "Host/image/SharedImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Veltrano
{
    // The exporter's instance: a read-only image with an optional fence.
    using ExportItem = std::pair<std::shared_ptr<const SharedImage>, std::optional<GL::SyncObject>>;
    // Explicit instantiation compiles the class's member functions for this item type, including
    // those no test calls, so a member that needs more than the type offers fails the build here.
    template class ThreadSafeQueue<ExportItem>;

    namespace
    {
        constexpr auto kBound = std::chrono::seconds(10);

        // Polls a count that no signal announces, bounded.
        bool eventually(const std::function<bool()>& condition)
        {
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!condition())
            {
                // The condition is tested before the deadline in each round, so one that already
                // holds succeeds without looking at the clock.
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::yield();
            }
            return true;
        }
    } // namespace

    TEST(ThreadSafeQueueTest, ShutdownRefusesPushesAndDrainsWithoutBlocking)
    {
        ThreadSafeQueue<int> queue;
        EXPECT_TRUE(queue.push(1));
        EXPECT_TRUE(queue.push(2));
        queue.shutdown();
        EXPECT_FALSE(queue.push(3));
        EXPECT_EQ(queue.waitAndPop(), std::optional<int>(1));
        EXPECT_EQ(queue.waitAndPop(), std::optional<int>(2));
        // Shut down and empty, the queue answers at once instead of blocking, and the repeated
        // call shows that this end state lasts.
        EXPECT_EQ(queue.waitAndPop(), std::nullopt);
        EXPECT_EQ(queue.waitAndPop(), std::nullopt);
    }

    TEST(ThreadSafeQueueTest, ExportItemsMoveThrough)
    {
        ThreadSafeQueue<ExportItem> queue;
        EXPECT_TRUE(queue.push({nullptr, std::nullopt}));
        auto item = queue.waitAndPop();
        // The outer optional tells an item from the end of the queue, so it must hold a value even
        // though the image is null and the fence absent.
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->first, nullptr);
        EXPECT_FALSE(item->second.has_value());
    }

    // 4 producers push numbered items, 3 consumers drain until the shutdown lets them go: every item arrives
    // once, and each consumer sees each producer's items in the order pushed.
    TEST(ThreadSafeQueueTest, Hammer)
    {
        constexpr int producers = 4, consumers = 3, perProducer = 10000;
        ThreadSafeQueue<std::pair<int, int>> queue;

        std::vector<std::future<std::vector<std::pair<int, int>>>> drained;
        for (int c = 0; c < consumers; ++c)
            drained.push_back(std::async(std::launch::async,
                                         [&]
                                         {
                                             std::vector<std::pair<int, int>> got;
                                             // The loop tests whether an item is present, not its
                                             // value, so the pair {0, 0} does not end it.
                                             while (auto item = queue.waitAndPop())
                                                 got.push_back(*item);
                                             return got;
                                         }));
        std::vector<std::future<void>> pushed;
        for (int p = 0; p < producers; ++p)
            pushed.push_back(std::async(std::launch::async,
                                        [&queue, p]
                                        {
                                            for (int i = 0; i < perProducer; ++i)
                                                ASSERT_TRUE(queue.push({p, i}));
                                        }));
        for (auto& f : pushed)
            ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
        // Must come after every producer has finished: a push after shutdown returns false and
        // would fail the producer's assertion.
        queue.shutdown();

        std::vector<std::vector<int>> seen(producers, std::vector<int>(perProducer, 0));
        for (auto& f : drained)
        {
            ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
            // Order is checked per consumer, so this restarts for each one. Starting at -1 lets
            // item 0 pass; gaps such as 0, 3, 7 are normal because other consumers took the items
            // between.
            std::vector<int> last(producers, -1);
            for (const auto& [p, i] : f.get())
            {
                ++seen[p][i];
                EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
                last[p] = i;
            }
        }
        for (int p = 0; p < producers; ++p)
            for (int i = 0; i < perProducer; ++i)
                ASSERT_EQ(seen[p][i], 1) << "producer " << p << " item " << i;
    }

    TEST(ThreadSafeQueueTest, DestroyingWakesAWaitingConsumerEmpty)
    {
        auto queue = std::make_unique<ThreadSafeQueue<int>>();
        // The consumer uses this copy because reset() below modifies the unique_ptr itself on the
        // main thread.
        ThreadSafeQueue<int>* raw = queue.get();
        auto consumer = std::async(std::launch::async, [raw] { return raw->waitAndPop(); });
        // The consumer must already be waiting inside the queue before it is destroyed; otherwise
        // its call could begin on a dead object.
        ASSERT_TRUE(eventually([&] { return queue->numWaiting() == 1; }));
        queue.reset();
        ASSERT_EQ(consumer.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(consumer.get(), std::nullopt);
    }
} // namespace Veltrano
