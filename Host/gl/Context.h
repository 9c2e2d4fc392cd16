// An OpenGL context of the process-wide shared group (see ContextManager), owned by whoever holds it.
// It is made only by ContextManager. Destroy it on the thread where it is current: destruction releases it
// there, so that thread is left with no current context. Objects it created live on in the shared group.
#pragma once

#include "Host/core/NotCopyable.h"

namespace Veltrano::GL
{
    class ContextManager;

    class Context : Utils::NotCopyable
    {
    public:
        ~Context();

        // Whether this context is the one current on the calling thread.
        bool isCurrent() const;

        // Makes this context current on the calling thread, replacing any other. False (with one log line) when
        // EGL refuses, e.g. because the context is current on another thread.
        bool makeCurrent();
        // Releases this context from the calling thread if it is current there; EGL flushes it on release.
        void doneCurrent();

    private:
        friend class ContextManager;

        // display and context are the EGL handles (EGLDisplay, EGLContext); the object takes the context over.
        Context(void* display, void* context);

        void* m_display;
        void* m_context;
    };
}
