// See GlFunctions.h.
#include "Host/gl/GlFunctions.h"

#include "Host/gl/ContextManager.h"
#include "Host/gl/OpenGl_p.h"

namespace Veltrano::GL
{
    void flush()
    {
        // Borrows no helper context: flushing a helper would not submit the commands this thread
        // queued.
        if (ContextManager::get().hasCurrent())
            glFlush();
    }

    void finish()
    {
        if (ContextManager::get().hasCurrent())
            glFinish();
    }
}
