// A fence placed in the calling thread's current context, that any thread of the shared group can wait on:
// once it has passed, the commands issued before it in that context are complete and their results visible.
// The placing thread must flush (GL::flush) before another context waits. Movable, not copyable; one object
// must not be used by two threads at once. The destructor may run on any thread.
#pragma once

#include <chrono>

namespace Veltrano::GL
{
    class SyncObject
    {
    public:
        // Places the fence in the current context. Without a current context the object is empty (logged).
        SyncObject();
        ~SyncObject();
        SyncObject(SyncObject&& other) noexcept;
        SyncObject& operator=(SyncObject&& other) noexcept;
        SyncObject(const SyncObject&) = delete;
        SyncObject& operator=(const SyncObject&) = delete;

        // Whether the object holds a fence (false after a move and when no context was current).
        bool isValid() const;

        // Blocks until the fence has passed, at most `timeout` (default 10 s). Uses the calling thread's current
        // context, or a helper context of the shared group when it has none. True once the fence has passed,
        // and at once for an empty object (nothing to wait for); false, logged, on time-out or OpenGL failure.
        bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

        // Test hook: how many times the calling thread has called wait on an object holding a fence, since the
        // thread began. Lets a test see on which thread a fence was waited for.
        static unsigned long waitsOnThisThread();

    private:
        void release();

        void* m_sync = nullptr;    // the GLsync
    };
}
