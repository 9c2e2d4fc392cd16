// Test support for devices whose work reaches the GUI thread: event-loop spinning with bounded waits, a client
// connection linked to a raw peer, and a counter of the messages a connection dispatched. Tests that use it
// run a QCoreApplication.
#pragma once

#include "Host/thread/MainThread.h"
#include "IgtlTestSupport.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace Veltrano::Testing
{
    // Runs the event loop until `done` turns true or the bound passes; false on the time-out.
    inline bool spinUntil(const std::function<bool()>& done, const std::function<void()>& each = {})
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (each)
                each();
            if (done())
                loop.quit();
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        poll.start(0);
        deadline.start(static_cast<int>(kBound.count()));
        loop.exec();
        return done();
    }

    // Lets every GUI-thread call queued so far run.
    inline bool drainGuiThread()
    {
        bool ran = false;
        QtHelpers::runOnMainThread([&] { ran = true; });
        return spinUntil([&] { return ran; });
    }

    // A client connection linked to a raw peer that the test drives.
    struct Link
    {
        Link() : connection("Images", "127.0.0.1", server.port(), false, true, false)
        {
            opened = resolved(connection.openAsync());
            peer = server.accept();
        }
        ~Link() { resolved(connection.closeAsync()); }
        bool ready() const { return opened && peer && connection.isConnected(); }

        RawServer server;
        IGTL::Connection connection;
        bool opened = false;
        std::optional<RawPeer> peer;
    };

    // Counts every message the connection dispatched.
    struct Handled
    {
        explicit Handled(IGTL::Connection& connection)
        {
            slot = connection.signalMessageReceived.connect([this](const IGTL::ParsedMessage&) { event.set(); });
        }
        ~Handled() { slot->disconnect(); }
        Event event;
        std::shared_ptr<SignalConnection> slot;
    };
}
