// WebSocket server over one payload type: std::string writes text messages, ByteBuffer binary ones; both
// read whatever type a client sends, one complete message per emission (an empty message is not emitted).
// It listens on one numeric address and port, serves any number of clients on a configured number of I/O
// threads and broadcasts every sendMessage to the clients it lists.
//
// Clients are announced on signalClientConnectionChanged, on an I/O thread with no server lock held:
// (true, address, port, refusal flag) once a TCP connection is accepted (or, with
// Limits::announceOnUpgradeRequest, once its upgrade request has arrived), before its opening handshake (a
// slot that sets *flag = true makes the server drop that client unannounced; the pointer is valid only
// during the emission). From that announcement on the client receives broadcasts (they wait for its
// handshake), but connectedClients() counts it only once the slots let it in. (false, address, port,
// null) comes exactly once when a listed client goes, whatever ends it, or when the server is destroyed;
// the client is unlisted first, so connectedClients() in that slot no longer counts it. Slots may call
// sendMessage, connectedClients and stop of the same server; they must not destroy it. A slot exception is
// logged and swallowed.
// A client that lets too much wait for it (Limits::maxQueuedBytes), or, when the server is told to, takes no
// byte of a pending write for a while (Limits::sendStallTimeout), is closed with a logged line and announced as
// leaving, so that one stalled client never grows the server's memory without bound. Every line a client
// causes (its connection, its close, a protocol violation, a failed read or write) names it and passes the log's
// gate for the clients of the server's log owner (ConnectionBase::setLogOwner): the clients of ordinary use are each
// named, and a flood of them, or one client that connects in a loop whatever it sends, costs a bounded number of lines
// with a count of those held back. A client's faults are warnings. stop() is soft (sessions stop reading after their
// pending read; accepting goes on); the I/O threads end and are joined only in the destructor, which must not run on
// one of them.
#pragma once

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ConnectionBlueprint.h"
#include "Stream/network/ServerConnectionBase.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Veltrano::Network
{
    template <typename T>
    class WebsocketServer : public ServerConnectionBase<T>, public BoundedOutgoingQueue
    {
    public:
        // What one client may cost the server. The defaults are those of a general-purpose server; a server with
        // a known protocol narrows them.
        struct Limits
        {
            // The largest message a client may send; a larger one closes its connection (close code 1009).
            size_t maxMessageBytes = 1073741824;
            // The bytes that may wait for one client, the message being written included, each message counted
            // at its cost in memory (BoundedOutgoingQueue::queuedCost). A message that would take a client above
            // it (unless nothing waits for that client) closes the client instead.
            size_t maxQueuedBytes = size_t(64) * 1024 * 1024;
            // The time a client has for its opening handshake.
            std::chrono::milliseconds handshakeTimeout{30000};
            // A client that takes no byte of a pending write for this long is closed; zero: never.
            std::chrono::milliseconds sendStallTimeout{0};
            // How many not yet sent bytes the system may keep in a client's socket (where it can be told);
            // zero: its default. Kept small, written data waits in the server's queue, where it can be
            // weighed (backlog) instead of in a system buffer that a slow client drains late.
            size_t socketUnsentBytes = 0;
            // False: a client is announced once its TCP connection is accepted. True: only once its upgrade
            // request has arrived, before it is answered (so a refusal still fails its handshake); a
            // connection that sends none within the handshake time-out is closed without ever being announced,
            // listed or sent anything.
            bool announceOnUpgradeRequest = false;
        };

        // What waits for the most burdened admitted client: each field is the largest over those clients. A
        // message waits until the client's system has acknowledged its last byte, where the platform tells
        // (Linux, macOS), else until the socket took it.
        struct Backlog
        {
            size_t messages = 0;
            size_t bytes = 0;
            // How long the oldest of those messages has waited.
            std::chrono::milliseconds oldest{0};
            // The bytes the slowest of those clients acknowledged over about the last second, per second
            // (what it takes, where the platform tells); zero until measured.
            size_t bytesPerSecond = 0;
        };

        // `host` must be a numeric IPv4 or IPv6 address ("0.0.0.0" or "::" listen on every interface);
        // anything else, a host name or "" included, raises boost::system::system_error with the
        // invalid-argument code and no server exists. `port` 0 lets the system choose. `threads` is the number
        // of I/O threads run() starts; it must be at least 1. A failing socket set-up (say the port is in use)
        // is logged, and then isReadyToRun() answers false and run() refuses.
        WebsocketServer(const std::string& host, int port, int threads);
        ~WebsocketServer() override;

        // Broadcast: a copy to every listed client in accept order (the last one gets the message itself).
        // A client whose opening handshake is still under way gets it once the handshake is done.
        void sendMessage(T message) override;
        // Starts accepting and the I/O threads. False, with one log line and nothing started, when the
        // set-up failed or fewer than 1 thread was asked for.
        bool run() override;
        // Asks every listed session to stop reading after its pending read and returns at once. False when
        // the session list changed meanwhile.
        bool stop() override;
        bool isRunning() const override;
        size_t connectedClients() const override;
        // The host text as given, ":" and the port as given.
        std::string address() const override;
        // True exactly when the listening socket was set up.
        bool isReadyToRun() const;
        // Why it was not ("bind: Address already in use"); empty when it was.
        std::string setupError() const;
        // For the most burdened listed client: whether less than producerHeadroomBytes() is left below
        // Limits::maxQueuedBytes, and what waits for it as that limit counts it.
        bool outgoingQueueFull() const override;
        size_t outgoingBytes() const override;
        // Applies to clients accepted from now on.
        void setLimits(const Limits& limits);
        Limits limits() const;
        // What waits for the admitted clients at this moment.
        Backlog backlog() const;

        // The factory entry "Websocket Server": "host" (""), "hostPort" (0), "threads" (1). Its creator runs
        // the server when the set-up succeeded, so a server that could not listen comes back not running; the
        // default host "" raises as the constructor does; a port that is not 0 to 65535 gives null.
        static ConnectionBlueprint<T> blueprint();

        // connected, the client's address text, its port, the refusal flag (null unless connected is true).
        SignalImpl<true, bool, std::string, int, bool*> signalClientConnectionChanged;

    private:
        class Listener;
        // What the server lists of a session; Session is the session on its socket's executor.
        class ServerSession;
        template <typename Executor>
        class Session;

        // Announces a client, catching and logging what a slot throws.
        void announce(bool connected, const std::string& host, int port, bool* refused);
        // Removes the session from the list; whether it was listed.
        bool unlist(const ServerSession* session);

        // In accept order. Guarded by m_sessionsMutex, which is never held while a signal is emitted.
        std::vector<std::shared_ptr<ServerSession>> m_sessions;
        mutable std::mutex m_sessionsMutex;
        Limits m_limits;  // guarded by m_sessionsMutex
        std::shared_ptr<Listener> m_listener;
        std::string m_host;
        int m_port;
    };

    extern template class WebsocketServer<std::string>;
    extern template class WebsocketServer<ByteBuffer>;
}
