// BackgroundThreadQueue<Payload>: one processing thread behind a bounded queue. The frame-delivering thread
// enqueues and never waits for processing; when the consumer lags, the oldest waiting tasks are dropped
// unprocessed so that at most maxSize() wait besides the one in progress, and the consumer always sees the
// newest frames. The consumer is not owned and must outlive the processing thread.
// Threads: enqueue, setMaxSize, maxSize and size from any thread; start and stop from any thread, also stop
// from inside process() (it then only asks the thread to end; the next stop() elsewhere or the destructor
// joins). The destructor must not run on the processing thread.
// An exception escaping process() ends the processing thread for good (logged once): later tasks are still
// admitted, up to the maximum, but nothing is processed until stop() and a new start().
// The processing thread logs for the owner (LogOwner) current where the queue was made: its consumer's work, not
// that of whoever delivers the frames.
#pragma once

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/NotCopyable.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Stream/core/StreamData.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veltrano
{
    // One unit of work with the timestamps of the frame it came from.
    template <typename Payload> struct TimestampedPayload
    {
        uint64_t timestampDevice = 0;
        uint64_t timestampArrival = 0;
        std::shared_ptr<Payload> payload;

        // The payload stamped with the frame's device and arrival timestamps.
        static TimestampedPayload fromFrame(const StreamData& frame, std::shared_ptr<Payload> payload)
        {
            return {frame.timestampDevice(), frame.timestampArrival(), std::move(payload)};
        }
    };

    // What the processing thread calls for each task, on that thread.
    template <typename Payload> class BackgroundThreadConsumer
    {
    public:
        virtual ~BackgroundThreadConsumer() = default;
        virtual void process(TimestampedPayload<Payload> payload) = 0;
    };

    template <typename Payload> class BackgroundThreadQueue : private Utils::NotCopyable
    {
    public:
        struct Task
        {
            TimestampedPayload<Payload> payload;
            // Fulfilled once the task has been processed or dropped.
            std::shared_ptr<std::promise<void>> promise;
        };

        // consumer: not owned; null makes start() do nothing. maxSize: the most tasks that may wait besides the
        // one in progress; values below 1 count as 1.
        BackgroundThreadQueue(BackgroundThreadConsumer<Payload>* consumer, int maxSize)
            : m_consumer(consumer), m_maxSize(std::max(1, maxSize))
        {
        }

        // Stops and joins the processing thread; tasks still queued are freed unprocessed.
        ~BackgroundThreadQueue() { stop(); }

        // Starts the processing thread unless one exists (running, or ended and not yet joined by stop()) or
        // there is no consumer. With withOpenGl the thread creates its own OpenGL context first, current while
        // process() runs; without OpenGL on the machine it runs without one.
        void start(bool withOpenGl)
        {
            std::lock_guard<std::mutex> threadLock(m_threadMutex);
            if (m_thread.joinable() || !m_consumer)
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = false;
                m_running = true;
            }
            m_thread = std::thread([this, withOpenGl] {
                LogOwner::Scope scope(m_logOwner);
                run(withOpenGl);
            });
            m_threadId = m_thread.get_id();
        }

        // Asks the processing thread to end after the task in progress and joins it. Waiting tasks are not
        // processed. Does nothing when no thread was started or it has been joined already. Called from
        // process() it only sets the request and returns: a thread cannot join itself.
        void stop()
        {
            if (std::this_thread::get_id() == m_threadId.load())
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
                return;
            }
            std::lock_guard<std::mutex> threadLock(m_threadMutex);
            if (!m_thread.joinable())
                return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_condition.notify_one();
            VELTRANO_LOG(0, "", "BackgroundThreadQueue waiting for processing thread to finish.");
            m_thread.join();
            m_threadId = std::thread::id();
        }

        // Admits a task; returns the number of tasks in the queue afterwards, the one in progress included,
        // or -1 (nothing queued) for an empty payload pointer or after stop().
        int enqueue(TimestampedPayload<Payload> payload)
        {
            int count = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!enqueueInternal(std::move(payload)))
                    return -1;
                count = static_cast<int>(m_queue.size());
            }
            m_condition.notify_one();
            return count;
        }

        int maxSize() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_maxSize;
        }

        // Values below 1 count as 1. Drops the oldest waiting tasks, unprocessed, until no more than the new
        // maximum wait; the task in progress runs to its end.
        void setMaxSize(int maxSize)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_maxSize = std::max(1, maxSize);
            dropOldestWaitingLocked(m_maxSize);
        }

        // The tasks from admission until the processing thread has removed them, the one in progress included.
        int size() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return static_cast<int>(m_queue.size());
        }

        // Tasks removed unprocessed, by the overflow rule or by setMaxSize, since construction.
        uint64_t droppedCount() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_dropped;
        }

        // Whether the processing thread is there to take tasks: false before start() and once it has ended,
        // by stop() or by an exception.
        bool isRunning() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_running;
        }

        // Wakes the processing thread (it goes back to sleep when there is nothing to do).
        void wake() { m_condition.notify_one(); }

    private:
        // With m_mutex held.
        bool enqueueInternal(TimestampedPayload<Payload> payload)
        {
            if (m_stop || !payload.payload)
                return false;
            // Room for the new task: at most m_maxSize - 1 may wait before it is appended.
            dropOldestWaitingLocked(m_maxSize - 1);
            m_queue.push_back(Task{std::move(payload), std::make_shared<std::promise<void>>()});
            return true;
        }

        // With m_mutex held: drops waiting tasks, oldest first, until at most `keep` wait.
        void dropOldestWaitingLocked(int keep)
        {
            const size_t first = m_processing ? 1 : 0;
            while (m_queue.size() - first > static_cast<size_t>(keep))
            {
                auto oldest = m_queue.begin() + static_cast<std::ptrdiff_t>(first);
                oldest->promise->set_value();
                m_queue.erase(oldest);
                ++m_dropped;
            }
        }

        void run(bool withOpenGl)
        {
            // Also stored by start(), but process() may run before start() gets there.
            m_threadId = std::this_thread::get_id();
            std::unique_lock<std::mutex> lock(m_mutex);
            try
            {
                if (withOpenGl)
                    m_glContext = GL::ContextManager::get().createContext();
                for (;;)
                {
                    m_condition.wait(lock, [this] { return !m_queue.empty() || m_stop; });
                    // A stop request wins over waiting tasks.
                    if (m_stop)
                        break;
                    m_processing = true;
                    Task task = m_queue.front();
                    lock.unlock();

                    m_consumer->process(std::move(task.payload));
                    // Flushed before the task counts as complete, so that other contexts can see its results.
                    if (m_glContext)
                        GL::flush();
                    task.promise->set_value();

                    lock.lock();
                    m_processing = false;
                    m_queue.pop_front();
                }
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "BackgroundThreadQueue",
                             "An unexpected exception occurred while running the processing thread: " << e.what());
            }
            catch (...)
            {
                VELTRANO_LOG(4, "BackgroundThreadQueue",
                             "An unexpected exception occurred while running the processing thread.");
            }
            // An exception from process() arrives with the lock released.
            if (!lock.owns_lock())
                lock.lock();
            m_glContext.reset();
            m_running = false;
        }

        std::deque<Task> m_queue;  // guarded by m_mutex; the task in progress stays at the front
        bool m_processing = false; // guarded by m_mutex
        bool m_running = false;    // guarded by m_mutex; from start() until the thread ends
        uint64_t m_dropped = 0;    // guarded by m_mutex
        BackgroundThreadConsumer<Payload>* const m_consumer;
        const void* const m_logOwner = LogOwner::current();
        int m_maxSize;        // guarded by m_mutex
        std::thread m_thread; // guarded by m_threadMutex
        // The processing thread's id while it may run, so that stop() can tell it is called from there.
        // Written under m_threadMutex.
        std::atomic<std::thread::id> m_threadId{};
        std::condition_variable m_condition;
        bool m_stop = false;                      // guarded by m_mutex
        std::unique_ptr<GL::Context> m_glContext; // guarded by m_mutex; made and destroyed on the thread
        mutable std::mutex m_mutex;
        // Serialises start() and the joining stop(); never held by the processing thread.
        std::mutex m_threadMutex;
    };
} // namespace Veltrano
