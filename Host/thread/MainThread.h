// Queues work onto the GUI thread (the thread of the Qt application object). Callable from any thread; the
// function always runs later, also when called on the GUI thread itself. Without a Qt application object
// the function is not run and one level-4 line says so. Must not race with the destruction of the
// application object. The function logs for the owner (LogOwner) of the thread that queued it.
#pragma once

#include "Host/thread/ScheduledMainThreadCommand.h"

#include <functional>
#include <memory>

namespace Veltrano::QtHelpers
{
    // Runs `function` on the GUI thread after at least `delayMs` milliseconds (0: as soon as the event loop
    // gets to it). The handle can abort the run.
    std::shared_ptr<ScheduledMainThreadCommand> runOnMainThread(std::function<void()> function, int delayMs = 0);
}
