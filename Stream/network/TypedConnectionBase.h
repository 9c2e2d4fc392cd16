// The message interface shared by every transport over one payload type T: std::string (text; any byte,
// zero included, may occur) or ByteBuffer (binary). A received message is copied once into a new payload;
// all receivers share that read-only object and may keep it as long as they like.
// Threads: signalReceived and signalSent fire on the connection's own I/O threads, never on the caller's;
// their slots run with the signal's recursive mutex held and must not destroy the connection.
#pragma once

#include "Stream/core/Signal.h"
#include "Stream/network/ConnectionBase.h"

#include "Host/core/ByteBuffer.h"

#include <memory>
#include <string>

namespace Veltrano::Network
{
    template <typename T>
    class TypedConnectionBase : public ConnectionBase
    {
    public:
        using Payload = std::shared_ptr<const T>;
        using MessageSignal = SignalImpl<true, std::shared_ptr<const T>>;

        using ConnectionBase::ConnectionBase;
        ~TypedConnectionBase() override;

        // Hands one message over and returns at once; never waits for the network and never raises for a
        // network reason. A client drops it while not connected, a server gives a copy to every client it
        // lists at the moment (none: dropped). Messages given to one peer are written in call order. Callable
        // from any thread, also from inside a slot of this connection's own signals.
        virtual void sendMessage(T message) = 0;

        // Once for every message received (what one message is depends on the transport).
        MessageSignal signalReceived;
        // A copy of a message after its write completed; only some transports emit it.
        MessageSignal signalSent;
    };

    extern template class TypedConnectionBase<std::string>;
    extern template class TypedConnectionBase<ByteBuffer>;
}
