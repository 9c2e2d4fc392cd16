// Cost of BackgroundThreadQueue::enqueue on the frame-delivering thread while the consumer is blocked in an
// earlier task, at capacities 1, 5 and 50: every call beyond the capacity drops the oldest waiting task, so the
// cost per call must not grow with the capacity. BM_BackgroundThreadQueue_EnqueueBlockedAll times the three
// queues interleaved in the same run (capacity 1 is the reference) and reports the ratio of capacity 50 to
// capacity 1 as the counter "ratio_50_to_1" (goal: at most 1.5) and on a printed line.
#include "Stream/core/BackgroundThreadQueue.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;

    // Holds the processing thread in its first task until released.
    class BlockedConsumer : public BackgroundThreadConsumer<int>
    {
    public:
        void process(TimestampedPayload<int>) override
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_started = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::minutes(5), [this] { return m_released; });
        }
        void waitStarted()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_started; });
        }
        void release()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
            m_changed.notify_all();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_started = false;
        bool m_released = false;
    };

    // A started queue whose consumer is busy, filled to its capacity.
    struct BlockedQueue
    {
        explicit BlockedQueue(int capacity) : queue(&consumer, capacity)
        {
            queue.start(false);
            queue.enqueue({0, 0, payload});
            consumer.waitStarted();
            for (int i = 0; i < capacity; ++i)
                queue.enqueue({0, 0, payload});
        }
        ~BlockedQueue()
        {
            consumer.release();
            queue.stop();
        }

        BlockedConsumer consumer;
        std::shared_ptr<int> payload = std::make_shared<int>(1);
        BackgroundThreadQueue<int> queue;
    };

    void BM_BackgroundThreadQueue_EnqueueBlocked(benchmark::State& state)
    {
        BlockedQueue blocked(static_cast<int>(state.range(0)));
        for (auto _ : state)
            benchmark::DoNotOptimize(blocked.queue.enqueue({1, 2, blocked.payload}));
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_BackgroundThreadQueue_EnqueueBlocked)->Arg(1)->Arg(5)->Arg(50);

    void BM_BackgroundThreadQueue_EnqueueBlockedAll(benchmark::State& state)
    {
        constexpr int batch = 1000;
        BlockedQueue one(1), five(5), fifty(50);
        BlockedQueue* queues[] = {&one, &five, &fifty};
        double seconds[3] = {0, 0, 0};
        long calls = 0;
        for (auto _ : state)
        {
            for (int q = 0; q < 3; ++q)
            {
                BlockedQueue& blocked = *queues[q];
                const auto start = Clock::now();
                for (int i = 0; i < batch; ++i)
                    benchmark::DoNotOptimize(blocked.queue.enqueue({1, 2, blocked.payload}));
                seconds[q] += std::chrono::duration<double>(Clock::now() - start).count();
            }
            calls += batch;
        }
        const double ns1 = seconds[0] * 1e9 / calls, ns5 = seconds[1] * 1e9 / calls, ns50 = seconds[2] * 1e9 / calls;
        state.counters["ns_per_call_1"] = ns1;
        state.counters["ns_per_call_5"] = ns5;
        state.counters["ns_per_call_50"] = ns50;
        state.counters["ratio_50_to_1"] = ns50 / ns1;
        std::printf("enqueue with a blocked consumer: %.1f ns at capacity 1, %.1f ns at 5, %.1f ns at 50; "
                    "ratio 50/1 = %.2f (goal <= 1.5)\n",
                    ns1, ns5, ns50, ns50 / ns1);
    }
    BENCHMARK(BM_BackgroundThreadQueue_EnqueueBlockedAll);
} // namespace

BENCHMARK_MAIN();
