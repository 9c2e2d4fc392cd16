// The common root of every network connection, whatever its payload type: an owner can hold and delete a
// TCP, UDP or WebSocket connection through it. Deleting through this base runs the transport's whole
// destructor, which ends and joins the connection's I/O threads, so it must not happen on one of them.
#pragma once

namespace Veltrano::Network
{
    class ConnectionBase
    {
    public:
        ConnectionBase() = default;
        ConnectionBase(const ConnectionBase&) = delete;
        ConnectionBase& operator=(const ConnectionBase&) = delete;
        virtual ~ConnectionBase();
    };
}
