// runOnMainThread through one queue of commands and a bare event per command.
//
// The commands travel in our own mutex-guarded queue rather than inside a Qt functor: Qt orders a posted call
// with its own atomics and futexes, which the thread sanitizer cannot see, and Qt may release a queued functor
// on the posting thread after the GUI thread ran it. A mutex both sides take makes the hand-over in each
// direction visible as what it is. The event is a plain QEvent, whose fields only Qt's own code touches.
#include "Host/thread/MainThread.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <mutex>

namespace Veltrano::QtHelpers
{
    namespace
    {
        struct Queued
        {
            std::shared_ptr<ScheduledMainThreadCommand> command;
            int delayMs = 0;
            // The owner (LogOwner) of the thread that queued it: the command does its work.
            const void* owner = nullptr;
        };

        const QEvent::Type runEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

        std::mutex queueMutex;
        std::deque<Queued> queue;  // one entry per event posted to the dispatcher, in posting order

        // Lives on the application's thread; each event it receives runs the oldest queued command.
        class Dispatcher : public QObject
        {
        protected:
            void customEvent(QEvent* event) override
            {
                Queued next;
                {
                    // The event was made under this lock: reading it before would not be ordered after that.
                    std::lock_guard<std::mutex> lock(queueMutex);
                    if (event->type() != runEventType || queue.empty())
                        return;
                    next = std::move(queue.front());
                    queue.pop_front();
                }
                if (next.delayMs > 0)
                    QTimer::singleShot(next.delayMs, this, [command = std::move(next.command), owner = next.owner] {
                        LogOwner::Scope scope(owner);
                        command->run();
                    });
                else
                {
                    LogOwner::Scope scope(next.owner);
                    next.command->run();
                }
            }
        };

        QPointer<QCoreApplication> dispatcherApplication;  // guarded by queueMutex
        Dispatcher* dispatcher = nullptr;                 // guarded by queueMutex

        // Commands queued for an application that is gone never run; their events went with it.
        void dropQueued()
        {
            for (Queued& entry : queue)
                entry.command->drop();
            queue.clear();
        }

        // The dispatcher of `app`, made on first use. Called with queueMutex held.
        Dispatcher* dispatcherFor(QCoreApplication* app)
        {
            if (dispatcher && dispatcherApplication == app)
                return dispatcher;
            dropQueued();
            dispatcher = new Dispatcher;
            dispatcher->moveToThread(app->thread());
            dispatcherApplication = app;
            QObject::connect(app, &QObject::destroyed, [owned = dispatcher] {
                {
                    std::lock_guard<std::mutex> lock(queueMutex);
                    if (dispatcher == owned)
                    {
                        dropQueued();
                        dispatcher = nullptr;
                    }
                }
                delete owned;
            });
            return dispatcher;
        }
    }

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
        // Queued and posted under one lock, so that the n-th event finds the n-th command.
        std::lock_guard<std::mutex> lock(queueMutex);
        Dispatcher* target = dispatcherFor(app);
        queue.push_back({command, delayMs, LogOwner::current()});
        QCoreApplication::postEvent(target, new QEvent(runEventType));
        return command;
    }
}
