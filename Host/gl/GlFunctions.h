// Free OpenGL helpers that act on the calling thread's current context. Both are no-ops on a thread
// without a current context, so callers need not test for one.
#pragma once

namespace Veltrano::GL
{
    // Submits the current context's queued commands (glFlush) without waiting for them, so that another
    // context of the shared group, or a SyncObject placed before, can see them complete.
    void flush();

    // Blocks until every command of the current context has completed (glFinish).
    void finish();
}
