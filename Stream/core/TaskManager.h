// TaskManager: runs functions on a pool of worker threads, and tracks them and futures made elsewhere by a
// task id. An exception of a task surfaces once, from the first query or wait that finds the task ended.
// Threads: every operation may be called from any thread; the waits release the lock while they wait. A
// deferred future's function runs on the thread of waitFor/waitAll with the manager's lock held, so it must
// not call back into the manager.
// Lifetime: the owner calls waitAll() before destruction to see the tasks' exceptions; the destructor itself
// lets the pool finish every queued task and joins it before anything else goes.
#pragma once

#include "Host/thread/ThreadPool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace Veltrano
{
    namespace detail
    {
        class TaskBase;
    }

    class TaskManager
    {
    public:
        struct TaskId
        {
            explicit TaskId(int id) : value(id) {}
            bool operator==(const TaskId& other) const { return value == other.value; }
            bool operator!=(const TaskId& other) const { return value != other.value; }

            int value;
        };

        struct TaskIdHash
        {
            size_t operator()(const TaskId& id) const { return std::hash<int>()(id.value); }
        };

        // numThreads workers (at least 1) named "TaskManager".
        explicit TaskManager(int numThreads);
        TaskManager(int numThreads, std::string name);
        // As many workers as the CPUs the process may run on (its affinity mask), at least 1.
        explicit TaskManager(std::string name);
        ~TaskManager();

        TaskManager(const TaskManager&) = delete;
        TaskManager& operator=(const TaskManager&) = delete;

        // Runs the callable on the pool; its result is discarded and its exception kept for the queries.
        // Throws std::runtime_error when the pool has been stopped; nothing is registered then.
        template <typename F> TaskId addTask(F&& callable);

        // Tracks a future made elsewhere. A deferred future counts as ready at once; its function runs in
        // waitFor(id) or waitAll(), on the calling thread.
        template <typename T> TaskId addFuture(std::future<T>&& future);

        // Whether the task is no longer pending; true for ids never handed out.
        bool isReady(TaskId id);
        // Waits until the task is no longer pending, looking every millisecond.
        void waitFor(TaskId id);
        bool allReady();
        // Waits until no task is pending, looking at least every 100 ms.
        void waitAll();
        int numThreads() const { return m_pool.numThreads(); }

    private:
        // Both with m_mutex held. cleanupLocked moves the ended tasks to the finished map, taking their results;
        // a task's exception leaves it (and the caller) with the task still pending but consumed, so that the
        // next cleanup moves it quietly.
        void cleanupLocked();
        void consumeFinishedLocked();

        Threading::ThreadPool m_pool;
        std::mutex m_mutex;
        using TaskMap = std::unordered_map<TaskId, std::unique_ptr<detail::TaskBase>, TaskIdHash>;

        // Notified without m_mutex by tasks of addTask when they end, and under it when a task is registered.
        std::condition_variable m_condition;
        TaskMap m_pendingTasks;  // guarded by m_mutex; tasks not known to be finished
        TaskMap m_finishedTasks; // guarded by m_mutex; tasks found finished, and deferred futures
        int m_nextId = 0;        // guarded by m_mutex
    };

    namespace detail
    {
        class TaskBase
        {
        public:
            virtual ~TaskBase() = default;
            // True once the future holds a result or no shared state any more; false for a deferred future.
            virtual bool isReady() = 0;
            // Takes the result: runs a deferred function or rethrows a stored exception; afterwards the future is
            // invalid and this does nothing.
            virtual void consumeFuture() = 0;
            virtual TaskManager::TaskId id() const = 0;
        };

        template <typename T> class Task : public TaskBase
        {
        public:
            Task(TaskManager::TaskId id, std::future<T>&& future) : m_id(id), m_future(std::move(future)) {}

            bool isReady() override
            {
                return !m_future.valid() || m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }

            void consumeFuture() override
            {
                if (m_future.valid())
                    m_future.get();
            }

            TaskManager::TaskId id() const override { return m_id; }

            // Whether the future will run its function only when asked for the result.
            bool isDeferred() const
            {
                return m_future.valid() && m_future.wait_for(std::chrono::seconds(0)) == std::future_status::deferred;
            }

        private:
            TaskManager::TaskId m_id;
            std::future<T> m_future;
        };
    } // namespace detail

    template <typename F> TaskManager::TaskId TaskManager::addTask(F&& callable)
    {
        auto task = std::make_shared<std::packaged_task<void()>>([callable = std::forward<F>(callable)]() mutable
                                                                 { callable(); });
        std::future<void> future = task->get_future();
        // The notification comes after the future is ready; the destructor joins the pool before the condition
        // goes, so a waiter that saw the future ready and destroyed the manager cannot leave it dangling.
        m_pool.enqueue(
            [task, this]
            {
                (*task)();
                m_condition.notify_all();
            });
        return addFuture(std::move(future));
    }

    template <typename T> TaskManager::TaskId TaskManager::addFuture(std::future<T>&& future)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const TaskId id(m_nextId++);
        auto task = std::make_unique<detail::Task<T>>(id, std::move(future));
        TaskMap& target = task->isDeferred() ? m_finishedTasks : m_pendingTasks;
        target[id] = std::move(task);
        m_condition.notify_all();
        return id;
    }
} // namespace Veltrano
