// ContextScope: makes a context current on the calling thread for the scope and then puts back whatever was
// current there before (another context, or none). For code that borrows the thread for a moment (a view's
// render on the GUI thread) without disturbing a context that the thread's owner made current.
#pragma once

#include "Host/core/NotCopyable.h"

namespace Veltrano::GL
{
    class Context;

    class ContextScope : Utils::NotCopyable
    {
    public:
        explicit ContextScope(Context& context);
        ~ContextScope();

        // Whether the context could be made current (false is logged by Context).
        bool isActive() const { return m_active; }

    private:
        void* m_previousDisplay;
        void* m_previousContext;
        void* m_previousDraw;
        void* m_previousRead;
        Context& m_context;
        bool m_active;
    };
}
