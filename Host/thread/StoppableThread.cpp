// StoppableThread: the per-thread stop flag and the joining destructor.
#include "Host/thread/StoppableThread.h"

#include "Host/core/Log.h"

#include <cassert>

namespace Veltrano::Threading
{
    namespace
    {
        thread_local std::atomic<bool>* t_stopFlag = nullptr;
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

    void StoppableThread::setSignalRef(std::atomic<bool>& flag)
    {
        t_stopFlag = &flag;
    }

    bool StoppableThread::isStopRequested()
    {
        return t_stopFlag && t_stopFlag->load();
    }
}
