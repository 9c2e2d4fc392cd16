// ContextScope: the EGL state of the calling thread, saved and restored.
#include "Host/gl/ContextScope.h"

#include "Host/gl/Context.h"
#include "Host/gl/Egl_p.h"

namespace Veltrano::GL
{
    // The members initialise in declaration order, so the previous context and surfaces are read
    // before makeCurrent replaces them.
    ContextScope::ContextScope(Context& context)
        : m_previousDisplay(eglGetCurrentDisplay())
        , m_previousContext(detail::currentContext())
        , m_previousDraw(eglGetCurrentSurface(EGL_DRAW))
        , m_previousRead(eglGetCurrentSurface(EGL_READ))
        , m_context(context)
        , m_active(context.makeCurrent())
    {
    }

    ContextScope::~ContextScope()
    {
        // A failed makeCurrent leaves nothing to undo.
        if (!m_active)
            return;
        if (m_previousContext != EGL_NO_CONTEXT && m_previousContext != nullptr)
        {
            // Restores only while this scope's context is still current; a context that was made
            // current since then stays. Nested scopes on one context need no switch.
            if (m_context.isCurrent() && m_previousContext != detail::currentContext())
                eglMakeCurrent(static_cast<EGLDisplay>(m_previousDisplay), static_cast<EGLSurface>(m_previousDraw),
                               static_cast<EGLSurface>(m_previousRead), static_cast<EGLContext>(m_previousContext));
        }
        else
        {
            m_context.doneCurrent();
        }
    }
}
