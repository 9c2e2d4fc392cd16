// ThreadSafeQueue<T>: an unbounded blocking queue for any number of producers and consumers. shutdown() makes
// push refuse, while consumers still drain what was queued before it; only an empty, shut-down queue gives
// waitAndPop's empty result. Consumers stop calling waitAndPop once it returned empty, and no thread may
// enter it once destruction has begun; a consumer still waiting when the destructor starts is woken with
// an empty result, and the destructor waits until it has left.
#pragma once

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace Veltrano
{
    template <typename T> class ThreadSafeQueue
    {
    public:
        ThreadSafeQueue() = default;
        ThreadSafeQueue(const ThreadSafeQueue&) = delete;
        ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

        ~ThreadSafeQueue()
        {
            shutdown();
            // The waiters leave within a few instructions of waking; they touch no member after m_waiting.
            while (m_waiting.load() != 0)
                sched_yield();
        }

        // Appends the element and wakes one waiter; false, with nothing queued, after shutdown().
        bool push(T element)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_shutdown)
                    return false;
                m_queue.push_back(std::move(element));
            }
            m_condition.notify_one();
            return true;
        }

        // The front element, waiting for one; empty once the queue is shut down and empty.
        std::optional<T> waitAndPop()
        {
            // Declared before the lock so that the count drops only after the lock has been released: the
            // destructor may free everything as soon as it reads 0.
            WaitingCount waiting(m_waiting);
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;)
            {
                if (!m_queue.empty())
                {
                    std::optional<T> front(std::move(m_queue.front()));
                    m_queue.pop_front();
                    return front;
                }
                if (m_shutdown)
                    return std::nullopt;
                m_condition.wait(lock);
            }
        }

        void shutdown()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_shutdown = true;
            }
            m_condition.notify_all();
        }

        // The threads inside waitAndPop at this moment.
        int numWaiting() const { return m_waiting.load(); }

    private:
        struct WaitingCount
        {
            explicit WaitingCount(std::atomic<int>& count) : m_count(count) { ++m_count; }
            ~WaitingCount() { --m_count; }
            std::atomic<int>& m_count;
        };

        std::mutex m_mutex;
        std::condition_variable m_condition;
        std::deque<T> m_queue;               // guarded by m_mutex
        std::atomic<bool> m_shutdown{false}; // written under m_mutex
        std::atomic<int> m_waiting{0};       // the threads inside waitAndPop
    };
} // namespace Veltrano
