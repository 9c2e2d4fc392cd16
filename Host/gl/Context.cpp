// EGL side of the owning context object; see Context.h.
#include "Host/gl/Context.h"

#include "Host/core/Log.h"
#include "Host/gl/Egl_p.h"

namespace Veltrano::GL
{
    Context::Context(void* display, void* context)
        : m_display(display)
        , m_context(context)
    {
    }

    Context::~Context()
    {
        doneCurrent();
        // A context still current on another thread is only marked here; EGL frees it once that thread lets go.
        eglDestroyContext(static_cast<EGLDisplay>(m_display), static_cast<EGLContext>(m_context));
    }

    bool Context::isCurrent() const
    {
        return detail::currentContext() == static_cast<EGLContext>(m_context);
    }

    bool Context::makeCurrent()
    {
        if (isCurrent())
            return true;
        if (eglMakeCurrent(static_cast<EGLDisplay>(m_display), EGL_NO_SURFACE, EGL_NO_SURFACE,
                           static_cast<EGLContext>(m_context)))
            return true;
        VELTRANO_LOG(4, "GL", "Context: eglMakeCurrent failed with EGL error 0x" << std::hex << eglGetError());
        return false;
    }

    void Context::doneCurrent()
    {
        if (isCurrent())
            eglMakeCurrent(static_cast<EGLDisplay>(m_display), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
}
