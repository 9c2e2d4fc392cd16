// ThreadPool: one queue, one condition variable, workers that drain the queue before they end.
#include "Host/thread/ThreadPool.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/thread/ThreadName.h"

#include <pthread.h>

#include <stdexcept>

namespace Veltrano::Threading
{
    // Runs queued functions on a fixed set of threads that share one mutex and one condition
    // variable. enqueue adds a task and wakes one worker; setThreadNames and stop wake all of
    // them, since each has to react. A worker takes a task under the lock and runs it unlocked, so
    // tasks can overlap and may themselves enqueue. Once stop has set its flag, workers leave when
    // the queue is empty, and stop joins them.
    ThreadPool::ThreadPool(int numThreads)
    {
        const int n = numThreads < 1 ? 1 : numThreads;
        m_workers.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            m_workers.emplace_back([this] { workerLoop(); });
    }

    ThreadPool::~ThreadPool()
    {
        stop();
    }

    void ThreadPool::setThreadNames(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_name = name;
        // The counter tells each worker that a name is new to it, even when the text equals the
        // old one.
        ++m_nameGeneration;
        m_condition.notify_all();
    }

    void ThreadPool::enqueue(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                throw std::runtime_error("Called enqueue() on stopped ThreadPool");
            m_tasks.push_back({std::move(task), LogOwner::current()});
        }
        m_condition.notify_one();
    }

    void ThreadPool::stop()
    {
        // Held through the joins, so a second caller waits for the first to finish and then finds
        // nothing joinable.
        std::lock_guard<std::mutex> joinLock(m_joinMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_condition.notify_all();
        for (auto& worker : m_workers)
        {
            if (!worker.joinable())
                continue;
            if (worker.get_id() == std::this_thread::get_id())
            {
                VELTRANO_LOG(4, "Core.Threading.ThreadPool",
                             "ThreadPool::stop() called on one of the pool's own threads; that thread is "
                             "detached instead of joined.");
                worker.detach();
                continue;
            }
            worker.join();
        }
    }

    void ThreadPool::workerLoop()
    {
        unsigned nameGeneration = 0;
        for (;;)
        {
            Task task;
            std::string newName;
            bool rename = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [&] {
                    return m_stopping || !m_tasks.empty() || m_nameGeneration != nameGeneration;
                });
                // A worker starts at generation 0, so it also picks up a name set before its first
                // wait.
                if (m_nameGeneration != nameGeneration)
                {
                    nameGeneration = m_nameGeneration;
                    newName = m_name;
                    rename = true;
                }
                // Tasks come before the stop test, which is what drains the queue. A worker that
                // has just taken a new name goes round once more and leaves on the next pass.
                if (!m_tasks.empty())
                {
                    task = std::move(m_tasks.front());
                    m_tasks.pop_front();
                }
                else if (m_stopping && !rename)
                    return;
            }
            if (rename)
                setCurrentThreadName(newName);
            // Empty after a wake-up for a new name alone, or when an empty function was queued.
            if (!task.run)
                continue;
            LogOwner::Scope scope(task.owner);
            try
            {
                task.run();
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "Core.Threading.ThreadPool", "Caught unhandled exception in thread: " << e.what());
            }
            catch (...)
            {
                VELTRANO_LOG(4, "Core.Threading.ThreadPool", "Caught unhandled exception in thread: unknown exception");
            }
        }
    }
}
