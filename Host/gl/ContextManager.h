// The process-wide OpenGL context manager: EGL on Mesa's surfaceless platform, desktop OpenGL 4.5 core.
// It owns one root context that is never current anywhere; every context it hands out shares objects with
// that root, so a texture made on one thread can be used and released on any other. All members may be called
// from any thread, also concurrently. Without a usable EGL display the manager says so once (level 4) and
// every operation fails softly.
#pragma once

#include "Host/core/NotCopyable.h"

#include <functional>
#include <memory>

namespace Veltrano::GL
{
    class Context;

    class ContextManager : Utils::NotCopyable
    {
    public:
        // The manager, made on the first call (which opens the EGL display). It is never destroyed: thread exits
        // and static destructors may still release OpenGL objects through it while the process ends.
        static ContextManager& get();

        // A new context of the shared group, current on the calling thread (replacing the one current there)
        // and owned by the caller; see Context for its destruction. Null when OpenGL is unavailable or EGL
        // refuses (logged).
        std::unique_ptr<Context> createContext();

        // Whether the calling thread has a current OpenGL context.
        bool hasCurrent() const;

        // Runs `function` on the calling thread before returning: with the thread's current context when there is
        // one (it stays current), otherwise with an idle helper context of the shared group that is current only
        // for the call; a helper is never current on two threads at once. `function` may call runWithOpenGL
        // again. An exception from `function` reaches the caller, the helper released. `flag` has no meaning
        // here. Returns false, with one log line and nothing run, when OpenGL is unavailable.
        bool runWithOpenGL(const std::function<void()>& function, bool flag = false);

        // Makes sure the calling thread has a current context of the shared group: when it has none, a context
        // owned by the thread is made current (created on first use, destroyed when the thread ends).
        // False, logged, when OpenGL is unavailable.
        bool ensureLocalContext();

    private:
        ContextManager();
        ~ContextManager();

        struct Impl;
        std::unique_ptr<Impl> m_impl;
    };
}
