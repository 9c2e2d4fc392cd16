// A fixed set of worker threads that run queued tasks in queue order (each task once, on one of the
// workers). Any thread may enqueue. stop() lets the workers finish every task already queued, then joins
// them; afterwards enqueue() throws std::runtime_error("Called enqueue() on stopped ThreadPool"). The
// destructor stops. A task that throws is logged (level 4) and the worker goes on. A task logs for the owner
// (LogOwner) of the thread that queued it: the work is that owner's, whichever worker does it.
// stop() and the destructor must not run on one of the pool's own workers.
#pragma once

#include "Host/core/NotCopyable.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano::Threading
{
    class ThreadPool : private Utils::NotCopyable
    {
    public:
        // Starts numThreads workers (at least 1).
        explicit ThreadPool(int numThreads);
        ~ThreadPool();

        // Names every worker (see setCurrentThreadName). Idle workers take the name at once, busy ones when
        // their current task ends.
        void setThreadNames(const std::string& name);
        // Queues a task; throws std::runtime_error after stop().
        void enqueue(std::function<void()> task);
        int numThreads() const { return static_cast<int>(m_workers.size()); }
        // Runs the queued tasks to the end and joins the workers. Idempotent.
        void stop();

    private:
        void workerLoop();

        std::mutex m_mutex;
        std::condition_variable m_condition;
        struct Task
        {
            std::function<void()> run;
            const void* owner = nullptr;
        };
        std::deque<Task> m_tasks;  // guarded by m_mutex
        bool m_stopping = false;  // guarded by m_mutex
        std::string m_name;  // guarded by m_mutex
        unsigned m_nameGeneration = 0;  // guarded by m_mutex
        std::mutex m_joinMutex;  // serialises stop() callers
        std::vector<std::thread> m_workers;  // written in the constructor and under m_joinMutex
    };
}
