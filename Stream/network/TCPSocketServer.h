// TCP server transport over text (std::string) or binary (ByteBuffer) payloads. It listens on every IPv4
// interface at one port, whatever host text it is given (the text only appears in address()), serves any
// number of clients, and announces a client that leaves with false on signalClientStateChanged. There is no
// framing: one received message is whatever one read of one client returned (1 to 8192 bytes), and a
// receiver cannot tell which client sent it. sendMessage broadcasts to every listed client. A client for which
// more than 64 MiB would wait (one that takes no data; each message counted at its cost in memory,
// BoundedOutgoingQueue::queuedCost) is closed, logged with its address, and announced as leaving; a single
// larger message still goes to a client for which nothing waits. A client whose write fails has gone: it
// leaves, and what waited for it is freed. A client gone before its address could be read at the accept (one
// that connects and resets at once) is dropped with a warning. Every line a client causes (its connection,
// its leaving, a failed read or write, a drop) is limited per kind: the first few, then one a second at most,
// the others counted in the next line of the kind or a second after the last.
// Threads: all signals fire on the server's I/O threads; no server mutex is held while they fire, so slots
// may call sendMessage, connectedClients and stop. signalClientStateChanged fires before the leaving client
// is removed: inside its slots connectedClients still counts it. The destructor stops and joins the I/O
// threads and must not run on one of them.
#pragma once

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ConnectionBlueprint.h"
#include "Stream/network/IPAddress.h"
#include "Stream/network/ServerConnectionBase.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Network
{
    template <typename T>
    class TCPSocketServer : public ServerConnectionBase<T>, public BoundedOutgoingQueue
    {
    public:
        // Sets up the listening socket on 0.0.0.0 and `port` at once (open, reuse address, bind, listen with
        // a backlog of 128). A failing step is logged and makes isReadyToRun false. `threads`: the number of
        // I/O threads run starts; fewer than 1 makes run fail. Accepts nothing until run.
        TCPSocketServer(const std::string& host, int port, int threads);
        // Asks the sessions to stop, releases them, stops the I/O context and joins the I/O threads, without the
        // pause stop() makes.
        ~TCPSocketServer() override;

        // A copy to every listed client in accept order (dropped without clients). signalSent fires once per
        // client whose write succeeded.
        void sendMessage(T message) override;
        // Starts accepting and the I/O threads. False, with one logged line and nothing started, when the
        // set-up failed or fewer than 1 thread was asked for.
        bool run() override;
        // Soft: isRunning becomes false and every session ends its reading after the read it has pending;
        // sessions stay listed and new clients are still accepted. Waits 500 ms. Always true.
        bool stop() override;
        bool isRunning() const override;
        size_t connectedClients() const override;
        // The host text ("localhost" already turned into 127.0.0.1), ":" and the port.
        std::string address() const override;
        // Whether the listening socket was set up.
        bool isReadyToRun() const;
        // Why it was not ("bind: Address already in use"); empty when it was.
        std::string setupError() const;

        // For the most burdened listed client: whether its queue is full, and what waits for it.
        bool outgoingQueueFull() const override;
        size_t outgoingBytes() const override;

        // The factory entry "TCP Socket Server": "host" (""), "hostPort" (0), "threads" (1). Its creator runs
        // the server when the set-up succeeded, so a server that could not listen comes back not running; a
        // port that is not 0 to 65535 gives null.
        static ConnectionBlueprint<T> blueprint();

    private:
        class Listener;
        class ServerSession;
        friend class Listener;
        friend class ServerSession;

        void removeSession(const ServerSession* session);

        mutable std::mutex m_sessionsMutex;
        std::vector<std::shared_ptr<ServerSession>> m_sessions;  // guarded by m_sessionsMutex, accept order
        std::shared_ptr<Listener> m_listener;
        IPAddress m_host;
        int m_port;
    };

    extern template class TCPSocketServer<std::string>;
    extern template class TCPSocketServer<ByteBuffer>;
}
