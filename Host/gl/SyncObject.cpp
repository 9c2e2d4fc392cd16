// See SyncObject.h.
#include "Host/gl/SyncObject.h"

#include "Host/core/Log.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/OpenGl_p.h"

#include <utility>

namespace Veltrano::GL
{
    namespace
    {
        const char* const kCategory = "GL";

        // Counted per thread, so it needs no locking.
        thread_local unsigned long t_waits = 0;
    }

    // Places the fence behind the commands already queued in the thread's own context. A helper
    // context would not do, as its fence would say nothing about those commands. Without a context
    // the object stays invalid.
    SyncObject::SyncObject()
    {
        if (!ContextManager::get().hasCurrent())
        {
            VELTRANO_LOG(3, kCategory, "SyncObject: no OpenGL context is current on this thread, no fence placed");
            return;
        }
        m_sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        if (!m_sync)
            VELTRANO_LOG(4, kCategory, "SyncObject: glFenceSync failed with OpenGL error 0x" << std::hex
                                                                                              << glGetError());
    }

    SyncObject::~SyncObject()
    {
        release();
    }

    SyncObject::SyncObject(SyncObject&& other) noexcept
        : m_sync(std::exchange(other.m_sync, nullptr))
    {
    }

    SyncObject& SyncObject::operator=(SyncObject&& other) noexcept
    {
        if (this != &other)
        {
            // The fence held so far is deleted before the new one is taken over; the
            // self-assignment test above keeps this from destroying the only one.
            release();
            m_sync = std::exchange(other.m_sync, nullptr);
        }
        return *this;
    }

    bool SyncObject::isValid() const
    {
        return m_sync != nullptr;
    }

    bool SyncObject::wait(std::chrono::milliseconds timeout) const
    {
        // Without a fence there is nothing to wait for, so this counts as passed and does not
        // enter the wait count.
        if (!m_sync)
            return true;
        ++t_waits;
        // Starts as a failure so that a function that never ran cannot be mistaken for a passed
        // fence.
        GLenum result = GL_WAIT_FAILED;
        GLenum error = GL_NO_ERROR;
        // Sync objects are shared by the group, so a helper context can wait as well.
        // glClientWaitSync takes nanoseconds: a timeout of 5 ms is passed as 5,000,000.
        const bool ran = ContextManager::get().runWithOpenGL(
            [&] {
                // The flush bit matters only when the waiter is the placing context itself: it makes sure the
                // fence is submitted, else the wait could never end.
                result = glClientWaitSync(static_cast<GLsync>(m_sync), GL_SYNC_FLUSH_COMMANDS_BIT,
                                          static_cast<GLuint64>(std::chrono::nanoseconds(timeout).count()));
                error = glGetError();
            },
            false);
        if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED)
            return true;
        // runWithOpenGL has already logged that OpenGL is unavailable.
        if (!ran)
            return false;
        if (result == GL_TIMEOUT_EXPIRED)
            VELTRANO_LOG(4, kCategory, "SyncObject: the fence did not pass within " << timeout.count()
                                                                                     << " ms; was it flushed?");
        else
            VELTRANO_LOG(4, kCategory, "SyncObject: glClientWaitSync failed with OpenGL error 0x" << std::hex
                                                                                                  << error);
        return false;
    }

    unsigned long SyncObject::waitsOnThisThread()
    {
        return t_waits;
    }

    // Shared by the destructor and move assignment.
    void SyncObject::release()
    {
        if (!m_sync)
            return;
        // Clears the member before the deletion, so a further call returns at the test above and
        // the fence is deleted once.
        GLsync sync = static_cast<GLsync>(std::exchange(m_sync, nullptr));
        ContextManager::get().runWithOpenGL([sync] { glDeleteSync(sync); }, false);
    }
}
