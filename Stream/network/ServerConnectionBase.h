// A connection that serves many clients: run, stop, count them. sendMessage broadcasts to every client the
// server lists at the moment of the call.
// Lifecycle: a server's stop only asks its sessions to stop; its I/O threads end and are joined in its
// destructor, which must not run on one of them.
#pragma once

#include "Stream/network/TypedConnectionBase.h"

#include <cstddef>
#include <string>

namespace Veltrano::Network
{
    template <typename T>
    class ServerConnectionBase : public TypedConnectionBase<T>
    {
    public:
        // Destroys signalClientStateChanged, then signalSent, then signalReceived (member order).
        using TypedConnectionBase<T>::TypedConnectionBase;
        ~ServerConnectionBase() override;

        // Starts accepting and the I/O threads. True when the server now runs.
        virtual bool run() = 0;
        // Asks the sessions to stop; the meaning of the result is the transport's.
        virtual bool stop() = 0;
        // Whether run succeeded and stop has not been called since.
        virtual bool isRunning() const = 0;
        // The number of client sessions listed at the moment.
        virtual size_t connectedClients() const = 0;
        // The configured host text, ":" and the configured port in decimal.
        virtual std::string address() const = 0;

        // Meant for a client joining (true) or leaving (false); a transport may announce on its own signal.
        SignalImpl<true, bool> signalClientStateChanged;
    };

    extern template class ServerConnectionBase<std::string>;
    extern template class ServerConnectionBase<ByteBuffer>;
}
