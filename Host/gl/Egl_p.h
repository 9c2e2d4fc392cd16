// Internal to Host/gl: EGL declarations and the per-thread API binding that every EGL query of the current
// context needs. Never include this from a public header.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace Veltrano::GL::detail
{
    // eglCreateContext and eglGetCurrentContext act on the thread's bound client API, which starts as OpenGL ES
    // on every new thread; all our contexts are desktop OpenGL, so each thread binds it once before either call.
    inline void bindOpenGlApi()
    {
        thread_local bool bound = false;
        if (!bound)
        {
            eglBindAPI(EGL_OPENGL_API);
            bound = true;
        }
    }

    inline EGLContext currentContext()
    {
        bindOpenGlApi();
        return eglGetCurrentContext();
    }
}
