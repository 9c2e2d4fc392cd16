// Base class of every object that receives signals: it keeps shared references to its connections and ends
// them when it is destroyed or on disconnectAll(). Derived classes call disconnectAll() first thing in their
// own destructor, because this base destructor runs only after the members their slots use are gone.
// Lock order: a signal's lock, then the receiver's. The receiver never holds its own lock while it cuts a
// connection: it copies its list under the lock and cuts outside it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class SignalConnection;

    class SignalReceiver
    {
    public:
        SignalReceiver() = default;
        // A copy starts without connections: connections belong to the object that made them.
        SignalReceiver(const SignalReceiver&) {}
        SignalReceiver& operator=(const SignalReceiver&) { return *this; }
        virtual ~SignalReceiver();

        // Called by a signal, with its lock held, when it connects a slot for this receiver.
        void addConnection(std::shared_ptr<SignalConnection> connection) const;
        // Called by a signal, with its lock held, when it cuts a connection of this receiver.
        void removeConnection(SignalConnection* connection) const;

        // Ends every connection this receiver still holds. When it returns, none of its slots runs any more
        // on another thread (thread-safe signals wait for a running emission).
        void disconnectAll();

        // The number of connections currently held.
        size_t numConnections() const;

    private:
        mutable std::mutex m_mutex;
        mutable std::vector<std::shared_ptr<SignalConnection>> m_connections;
    };
}
