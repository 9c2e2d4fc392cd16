/*
 * Tracks tasks by id in two maps under m_mutex, pending and finished. Queries and waits go through
 * cleanupLocked, which takes the results of ended tasks and lets their exceptions reach the
 * caller. The waits combine m_condition with a time limit, because not every future notifies when
 * it ends.
 */
#include "Stream/core/TaskManager.h"

#include "Host/thread/UsableCpus.h"

#include <algorithm>
#include <thread>

namespace Veltrano
{
    TaskManager::TaskManager(int numThreads) : TaskManager(numThreads, "TaskManager")
    {
    }

    TaskManager::TaskManager(int numThreads, std::string name) : m_pool(numThreads)
    {
        m_pool.setThreadNames(name);
    }

    TaskManager::TaskManager(std::string name)
        : TaskManager(Threading::usableCpus(), std::move(name))
    {
    }

    // Tasks that still run would notify m_condition after it is gone: the pool finishes and joins first.
    TaskManager::~TaskManager()
    {
        m_pool.stop();
    }

    bool TaskManager::isReady(TaskId id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Looks at all pending tasks, so the exception thrown here may belong to a task other than
        // id.
        cleanupLocked();
        return m_pendingTasks.count(id) == 0;
    }

    void TaskManager::waitFor(TaskId id)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto finished = m_finishedTasks.find(id);
        if (finished != m_finishedTasks.end())
        {
            // Runs the function of a deferred future, which addFuture files as finished; for a
            // result already taken it does nothing.
            finished->second->consumeFuture();
            return;
        }
        for (;;)
        {
            cleanupLocked();
            if (m_pendingTasks.count(id) == 0)
                return;
            // Futures of addFuture end without notifying; look again soon.
            m_condition.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    bool TaskManager::allReady()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cleanupLocked();
        return m_pendingTasks.empty();
    }

    void TaskManager::waitAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Deferred functions run before the wait; if one throws, the call ends there and a later
        // waitAll() continues with the rest.
        consumeFinishedLocked();
        for (;;)
        {
            cleanupLocked();
            if (m_pendingTasks.empty())
                return;
            m_condition.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    void TaskManager::cleanupLocked()
    {
        for (auto it = m_pendingTasks.begin(); it != m_pendingTasks.end();)
        {
            if (!it->second->isReady())
            {
                ++it;
                continue;
            }
            // May throw, which ends the pass. If two tasks have failed, the first call throws one
            // exception, the second call the other, and the third returns normally.
            it->second->consumeFuture();
            m_finishedTasks[it->first] = std::move(it->second);
            // erase returns the next entry, which keeps the iteration valid.
            it = m_pendingTasks.erase(it);
        }
    }

    void TaskManager::consumeFinishedLocked()
    {
        for (auto& entry : m_finishedTasks)
            entry.second->consumeFuture();
    }
} // namespace Veltrano
