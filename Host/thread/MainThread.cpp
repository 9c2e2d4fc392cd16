// runOnMainThread through a queued invocation on the application object.
#include "Host/thread/MainThread.h"

#include "Host/core/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace Veltrano::QtHelpers
{
    std::shared_ptr<ScheduledMainThreadCommand> runOnMainThread(std::function<void()> function, int delayMs)
    {
        auto command = std::make_shared<ScheduledMainThreadCommand>(std::move(function));
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
        {
            command->drop();
            VELTRANO_LOG(4, "Core.QtHelpers",
                         "runOnMainThread: there is no Qt application object, so the function is not run.");
            return command;
        }
        QMetaObject::invokeMethod(
            app,
            [command, delayMs, app] {
                if (delayMs > 0)
                    QTimer::singleShot(delayMs, app, [command] { command->run(); });
                else
                    command->run();
            },
            Qt::QueuedConnection);
        return command;
    }
}
