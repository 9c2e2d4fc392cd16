// A connection to one server: connect, ask, disconnect. A client never reconnects by itself; after a lost
// connection it stays unconnected (sends are dropped) until the next connect.
// Threads: connect and disconnect block their caller and must not run on the client's own I/O thread unless
// the transport says otherwise.
#pragma once

#include "Stream/network/TypedConnectionBase.h"

namespace Veltrano::Network
{
    template <typename T>
    class ClientConnectionBase : public TypedConnectionBase<T>
    {
    public:
        using TypedConnectionBase<T>::TypedConnectionBase;
        ~ClientConnectionBase() override;

        // Starts a new attempt on a new session and waits for it, up to about `timeoutMs` milliseconds (checked
        // every 50 ms). True when the connection is established by then. A negative or zero time-out answers
        // at once; an attempt that succeeds later still connects.
        virtual bool connect(int timeoutMs) = 0;
        // Whether the current session counts as connected.
        virtual bool isConnected() const = 0;
        // Closes the current session and ends its I/O thread; afterwards isConnected() is false. No effect
        // without a session.
        virtual void disconnect() = 0;
    };

    extern template class ClientConnectionBase<std::string>;
    extern template class ClientConnectionBase<ByteBuffer>;
}
