// A thread with a stop request that the code running on it can poll. The destructor requests the stop and
// joins; the thread's function is expected to return soon after isStopRequested() turns true (or to throw
// StopException, which the thread body catches).
// The running flag is true from construction until the thread's function has returned or thrown.
// Destroying a StoppableThread on its own thread is a programming error (it cannot join itself): it is
// logged at level 4 and asserted.
// The thread body registers the stop flag, runs the function and logs whatever escapes it under
// "Core.Threading.StoppableThread" (a StopException at level 1, anything else at level 4); no exception
// leaves the thread. sleepFor is the pause such a function takes: a stop request ends it at once. What the thread
// logs belongs to the owner (LogOwner) of the thread that made it, as the work it was started for.
#pragma once

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/NotCopyable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace Veltrano::Threading
{
    class StoppableThread : private Utils::NotCopyable
    {
    public:
        // Thrown by code that wants to end the thread at once; the thread body catches it.
        class StopException : public std::runtime_error
        {
        public:
            StopException() : std::runtime_error("Thread stop requested") {}
        };

        // Starts a thread that runs std::invoke(function, args...): any callable, or a member function followed
        // by its object and arguments. The arguments are copied into the thread. Throws std::system_error
        // "thread constructor failed" when the system refuses a thread; nothing runs then.
        template <typename Function, typename... Args>
        explicit StoppableThread(Function&& function, Args&&... args)
        {
            try
            {
                m_thread = std::thread([this, owner = LogOwner::current(), function = std::forward<Function>(function),
                                        arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
                    LogOwner::Scope scope(owner);
                    body([&] { std::apply([&](auto&... a) { std::invoke(function, a...); }, arguments); });
                });
            }
            catch (const std::system_error& e)
            {
                throw std::system_error(e.code(), "thread constructor failed");
            }
        }

        // Requests the stop and joins the thread.
        virtual ~StoppableThread();

        // Sets the stop flag and wakes the thread from sleepFor; the thread sees it through isStopRequested().
        // Any thread may call it.
        void requestStop();
        bool stopRequested() const { return m_stopRequested.load(); }
        bool isRunning() const { return m_running.load(); }
        std::thread::id threadId() const { return m_thread.get_id(); }

        // Registers `flag` as the stop flag of the calling thread. The flag must outlive every later call of
        // isStopRequested() on that thread.
        static void setSignalRef(std::atomic<bool>& flag);
        // Whether the calling thread's registered stop flag is set; false when it registered none.
        static bool isStopRequested();

        // Pauses the calling thread for `duration` (0: no pause). On the thread of a StoppableThread, a stop
        // request ends the pause at once by throwing StopException, also when the stop was requested before
        // the call, so a loop that pauses this way never makes its stopper wait out an interval. On any other
        // thread it is a plain sleep.
        static void sleepFor(std::chrono::milliseconds duration);

    private:
        // Runs on the new thread.
        template <typename Run>
        void body(Run&& run)
        {
            enterThread();
            m_running.store(true, std::memory_order_release);
            try
            {
                run();
            }
            catch (const StopException&)
            {
                VELTRANO_LOG(1, "Core.Threading.StoppableThread", "Thread interrupted.");
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "Core.Threading.StoppableThread", "Caught unhandled exception in thread: " << e.what());
            }
            catch (...)
            {
                VELTRANO_LOG(4, "Core.Threading.StoppableThread", "Caught unhandled exception in thread.");
            }
            m_running.store(false, std::memory_order_release);
        }

        void joinFromDestructor();
        // Registers the stop flag and this object as the calling thread's own.
        void enterThread();

        std::atomic<bool> m_stopRequested{false};  // set under m_pauseMutex, so sleepFor cannot miss it
        std::mutex m_pauseMutex;
        std::condition_variable m_pauseChanged;
        std::atomic<bool> m_running{true};
        std::thread m_thread;
    };
}
