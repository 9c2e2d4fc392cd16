// StoppableThread: the per-thread stop flag and the joining destructor.
#include "Host/thread/StoppableThread.h"

#include "Host/core/Log.h"

#include <cassert>

namespace Veltrano::Threading
{
    namespace
    {
        // Ties a thread to its stop flag and its StoppableThread through two thread-local
        // pointers, which enterThread sets on the new thread before the function runs.
        // isStopRequested reads the first and sleepFor the second, so both are static and need no
        // object. requestStop sets the flag and wakes a sleeper, and the destructor does that
        // before it joins.
        thread_local std::atomic<bool>* t_stopFlag = nullptr;
        thread_local StoppableThread* t_current = nullptr;
    }

    StoppableThread::~StoppableThread()
    {
        requestStop();
        joinFromDestructor();
    }

    void StoppableThread::joinFromDestructor()
    {
        if (!m_thread.joinable())
            return;
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            // std::thread::join would throw an opaque resource_deadlock_would_occur here.
            VELTRANO_LOG(4, "Core.Threading.StoppableThread",
                         "A StoppableThread is destroyed on its own thread, which cannot join itself. "
                         "Destroy its owner from another thread.");
            assert(false && "StoppableThread destroyed on its own thread");
            m_thread.detach();
            return;
        }
        m_thread.join();
    }

    void StoppableThread::requestStop()
    {
        {
            // Holding the mutex keeps the flag from changing between sleepFor's test of it and its
            // wait, where the notification would be lost.
            std::lock_guard<std::mutex> lock(m_pauseMutex);
            m_stopRequested.store(true);
        }
        m_pauseChanged.notify_all();
    }

    void StoppableThread::enterThread()
    {
        setSignalRef(m_stopRequested);
        t_current = this;
    }

    void StoppableThread::sleepFor(std::chrono::milliseconds duration)
    {
        StoppableThread* self = t_current;
        if (!self)
        {
            if (duration.count() > 0)
                std::this_thread::sleep_for(duration);
            return;
        }
        std::unique_lock<std::mutex> lock(self->m_pauseMutex);
        // The predicate sends the thread back to waiting after a spurious wake-up, and ends the
        // wait at once when the stop came earlier.
        if (duration.count() > 0)
            self->m_pauseChanged.wait_for(lock, duration, [self] { return self->m_stopRequested.load(); });
        if (self->m_stopRequested.load())
            throw StopException();
    }

    void StoppableThread::setSignalRef(std::atomic<bool>& flag)
    {
        t_stopFlag = &flag;
    }

    bool StoppableThread::isStopRequested()
    {
        return t_stopFlag && t_stopFlag->load();
    }
}
