// The common root of every network connection, whatever its payload type: an owner can hold and delete a
// TCP, UDP or WebSocket connection through it. Deleting through this base runs the transport's whole
// destructor, which ends and joins the connection's I/O threads, so it must not happen on one of them.
// Every line the connection's peers cause goes through its log source, under the transport's category: all of
// them together keep the log's bound for one source, each peer (an address) with a share of its own.
#pragma once

#include "Host/core/LogSource.h"

namespace Veltrano::Network
{
    class ConnectionBase
    {
    public:
        ConnectionBase(const ConnectionBase&) = delete;
        ConnectionBase& operator=(const ConnectionBase&) = delete;
        virtual ~ConnectionBase();

        // The thing this connection serves its peers for (a server of several that one thing runs): the
        // connection's lines pass the owner's gate from now on, so that the owner keeps one bound for all the
        // peers it serves. Callable from any thread.
        void setLogOwner(const LogSource& owner) { m_log.follow(owner); }

        const LogSource& logSource() const { return m_log; }

    protected:
        // `category` names the transport in every line; `peers` is the word for its peers ("clients").
        explicit ConnectionBase(const char* category, const char* peers = "clients") : m_log(category, this, peers) {}

    private:
        LogSource m_log;
    };
}
