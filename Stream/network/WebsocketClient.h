// WebSocket client over one payload type: std::string writes text messages, ByteBuffer binary ones; both
// deliver whatever type the server sends, one complete message per emission (an empty one included).
// Every connect runs a new session with its own I/O context and I/O thread; signalReceived fires there.
// The connection ends with a read or write error (the server closing included, said in one warning):
// isConnected() turns false and sends are dropped, but nothing reconnects; disconnect, the next connect or
// destruction release the session. So does a server for which more than 64 MiB would wait (one that takes no
// data; each message counted at its cost in memory, BoundedOutgoingQueue::queuedCost): the connection is
// closed with a logged line. A single
// larger message still goes when nothing waits; a producer asks outgoingQueueFull first (BoundedOutgoingQueue).
// Threads: sendMessage and isConnected are callable from any thread, slots included, and never wait for the
// network. connect, disconnect and the destructor block their caller (up to the time-out, and up to
// kCloseLimit for a peer that does not answer the closing handshake); they are serialised with each other. From the
// client's own I/O thread (a slot), disconnect only starts the close and returns, and connect refuses.
// The destructor must not run on that thread.
#pragma once

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ConnectionBlueprint.h"

#include <memory>
#include <mutex>
#include <string>

namespace Veltrano::Network
{
    template <typename T>
    class WebsocketClient : public ClientConnectionBase<T>, public BoundedOutgoingQueue
    {
    public:
        // `host` is a host name or a numeric address, resolved at each connect; the opening handshake
        // names "host:port" and the target "/". Opens nothing.
        WebsocketClient(const std::string& host, int port);
        // Disconnects, joining the I/O thread.
        ~WebsocketClient() override;

        // Queues the message on the current session when it is connected, else drops it.
        void sendMessage(T message) override;
        // Closes the previous session (on this thread), starts a new one and waits for its opening handshake
        // in 50 ms steps while at most `timeoutMs` milliseconds have passed (<= 0: no wait), or until the
        // attempt failed (logged with its reason). An attempt still under way when the time-out passes is
        // logged once (where it stands) unless `timeoutMs` is negative; one that succeeds after connect
        // answered false still connects, and one that fails later logs its reason then.
        bool connect(int timeoutMs) override;
        bool isConnected() const override;
        // Whether the connected session's queue has less than producerHeadroomBytes() left below its cap.
        bool outgoingQueueFull() const override;
        size_t outgoingBytes() const override;
        // The factory entry "Websocket Client": "host" (""), "hostPort" (0), "connectionTimeout" (50 ms). Its
        // creator connects with that time-out and hands the client back whether or not that succeeded; a port
        // that is not 0 to 65535 gives null.
        static ConnectionBlueprint<T> blueprint();

        // Clears the connected state, pauses 50 ms, closes the session (closing handshake with code 1000 when
        // the connection is open, at most kCloseLimit), joins its I/O thread and releases it.
        void disconnect() override;

        // How long a close waits for the server's answer to the closing handshake. A server that drains but
        // never answers would otherwise hold whoever closes (a window, a report) for Beast's own 30 s; one that
        // answers does so within a round trip.
        static constexpr int kCloseLimitMs = 300;

        // Where the current session stands, for a caller that tells the user what became of its connect.
        struct Outcome
        {
            enum class Kind
            {
                None,       // no connect yet
                Pending,    // the attempt is still under way
                Failed,     // the attempt ended without a connection
                Connected,  // connected now
                Ended,      // it was connected, and the connection ended since
            };
            Kind kind = Kind::None;
            // Pending: where the attempt stands ("no answer to the opening handshake yet"); Failed: why
            // ("connect: Connection refused"); Ended: how ("closed by the server"); empty otherwise.
            std::string reason;
        };
        Outcome outcome() const;

    private:
        class ClientSession;

        std::shared_ptr<ClientSession> currentSession() const;

        // Serialises connect, disconnect and the destructor; held while they wait, close and join, so no
        // slot may need it (slots never take it).
        std::mutex m_controlMutex;
        // Guards only m_session, briefly; never held while waiting, closing or joining.
        mutable std::mutex m_sessionMutex;
        std::shared_ptr<ClientSession> m_session;
        const std::string m_host;
        const int m_port;
    };

    extern template class WebsocketClient<std::string>;
    extern template class WebsocketClient<ByteBuffer>;
}
