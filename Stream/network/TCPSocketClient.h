// TCP client transport over text (std::string) or binary (ByteBuffer) payloads. There is no framing: one
// received message is whatever one read returned, 1 to 8192 bytes, so a message the server wrote in one
// piece may arrive as several and several may arrive as one. Messages are written whole, in call order.
// Threads: each connect makes a session with its own I/O thread, on which signalReceived and (text client
// only) signalSent fire. sendMessage and isConnected may be called from any thread, slots included;
// connect, disconnect and the destructor block their caller. disconnect may be called from a slot of this
// client (it then closes without joining; the thread is joined by the next connect, disconnect or the
// destructor); connect from such a slot is refused. A read error, the server's close (said in one warning) or
// a failed write end the connected state: sends are dropped from then on and nothing reconnects by itself. So
// does a server for which more than 64 MiB would wait (one that takes no data; each message counted at its
// cost in memory, BoundedOutgoingQueue::queuedCost): the connection is closed with a logged line. A single
// larger message still goes when nothing waits. A producer that may outpace the server asks outgoingQueueFull
// first (BoundedOutgoingQueue).
#pragma once

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ConnectionBlueprint.h"
#include "Stream/network/IPAddress.h"

#include "Host/signal/SignalReceiver.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Network
{
    template <typename T>
    class TCPSocketClient : public ClientConnectionBase<T>, public SignalReceiver, public BoundedOutgoingQueue
    {
    public:
        // `host`: a dotted IPv4 address, or a host name ("localhost" is turned into 127.0.0.1 at once; other
        // names are resolved by each connect). Opens nothing.
        TCPSocketClient(const std::string& host, int port);
        // Closes any session, connected or still connecting, and joins its thread. Must not run on the
        // client's own I/O thread.
        ~TCPSocketClient() override;

        // Queued on the current session when it is connected, dropped otherwise. Never blocks on the network.
        void sendMessage(T message) override;

        // Closes the previous session, starts a new one and waits about `timeoutMs` (in 50 ms steps) for it
        // to connect: 0 waits one step, a negative value none. An attempt that fails (refused, reset, a
        // connection the server closes at once) answers false as soon as it has logged why. An attempt still
        // under way when this answers false goes on, and a later success connects and reads. False at once on
        // the client's own thread.
        bool connect(int timeoutMs) override;
        bool isConnected() const override;
        // Whether the connected session's queue has less than producerHeadroomBytes() left below its cap.
        bool outgoingQueueFull() const override;
        size_t outgoingBytes() const override;
        // The factory entry "TCP Socket Client": "host" (""), "hostPort" (0). Its creator connects with 500 ms
        // and hands the client back whether or not that succeeded; a port that is not 0 to 65535 gives null.
        static ConnectionBlueprint<T> blueprint();

        // Closes and releases the session after a 50 ms pause. Raises the I/O library's system error when the
        // socket cannot be closed (the session is released all the same).
        void disconnect() override;

        // The host as it is used: "localhost" already replaced.
        const std::string& host() const { return m_host.get(); }
        int port() const { return m_port; }

    private:
        class ClientSession;
        friend class ClientSession;

        std::shared_ptr<ClientSession> currentSession() const;
        std::shared_ptr<ClientSession> takeSession();
        // Joins the threads of sessions closed on their own thread. Never on an I/O thread.
        void joinRetired();
        bool onOwnThread() const;

        // Guards only m_session and m_retired; never held while waiting, closing or joining, so sendMessage
        // and isConnected return at once.
        mutable std::mutex m_sessionMutex;
        std::shared_ptr<ClientSession> m_session;
        std::vector<std::shared_ptr<ClientSession>> m_retired;
        // Serialises connect, disconnect and the destructor on threads other than the I/O thread. No I/O
        // thread ever takes it, so joining an I/O thread while holding it cannot deadlock.
        std::mutex m_lifecycleMutex;

        IPAddress m_host;
        int m_port;
    };

    extern template class TCPSocketClient<std::string>;
    extern template class TCPSocketClient<ByteBuffer>;
}
