// A thread with a stop request that the code running on it can poll. The destructor requests the stop and
// joins; the thread's function is expected to return soon after isStopRequested() turns true (or to throw
// StopException, which the thread body catches).
// The running flag is true from construction until the thread's function has returned or thrown.
// Destroying a StoppableThread on its own thread is a programming error (it cannot join itself): it is
// logged at level 4 and asserted.
// The constructor template and the thread body live with the stream worker code that instantiates them;
// they set up the flags below, call setSignalRef(m_stopRequested) on the new thread and clear m_running
// when the function ends.
#pragma once

#include "Host/core/NotCopyable.h"

#include <atomic>
#include <stdexcept>
#include <thread>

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

        // Requests the stop and joins the thread.
        virtual ~StoppableThread();

        // Sets the stop flag; the thread sees it through isStopRequested(). Any thread may call it.
        void requestStop() { m_stopRequested.store(true); }
        bool stopRequested() const { return m_stopRequested.load(); }
        bool isRunning() const { return m_running.load(); }
        std::thread::id threadId() const { return m_thread.get_id(); }

        // Registers `flag` as the stop flag of the calling thread. The flag must outlive every later call of
        // isStopRequested() on that thread.
        static void setSignalRef(std::atomic<bool>& flag);
        // Whether the calling thread's registered stop flag is set; false when it registered none.
        static bool isStopRequested();

    private:
        void joinFromDestructor();

        std::atomic<bool> m_stopRequested{false};
        std::atomic<bool> m_running{true};
        std::thread m_thread;
    };
}
