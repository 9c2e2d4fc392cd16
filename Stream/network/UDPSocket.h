// UDP transport over text (std::string) or binary (ByteBuffer) payloads: every message goes out as one
// datagram, every datagram received is one message. Unicast, or by address range a multicast receiver (own
// address in 224.0.0.0/4: bound to 0.0.0.0 and joined to that group on the interface named by the peer
// address) and/or a multicast sender (peer in 224.0.0.0/4: TTL 1, loopback on, out through the own address).
// Replies go to the sender of the last datagram received, until then to the configured peer.
// The constructor raises the I/O library's system error for an own address that is not a numeric IPv4
// address, a peer name that cannot be resolved, a multicast receiver's peer that is not a numeric IPv4
// address, and any failing socket set-up step; no socket exists then.
// Threads: one I/O thread per running socket, on which signalReceived and signalReceivedFrom fire (no
// socket lock held: slots may send). signalSent stays silent. sendMessage may be called from any thread and
// drops the message while the socket is not running. stop may be called from a slot of this socket.
#pragma once

#include "Stream/network/ConnectionBlueprint.h"
#include "Stream/network/TypedConnectionBase.h"

#include <memory>
#include <string>
#include <utility>

namespace Veltrano::Network
{
    namespace Detail
    {
        struct UdpTestAccess;
    }

    template <typename T>
    class UDPSocket : public TypedConnectionBase<T>
    {
    public:
        using SenderAndPayload = std::pair<std::string, std::shared_ptr<const T>>;

        // Opens and binds the socket (see above); does not start it.
        UDPSocket(const std::string& peerIp, unsigned short peerPort, const std::string& ownIp,
                  unsigned short ownPort);
        // Stops the socket; a failure to close it is logged, never raised.
        ~UDPSocket() override;

        void sendMessage(T message) override;

        // Starts receiving on the socket's I/O thread. After a stop, the socket is opened and bound again
        // with the same settings; false, with a logged line, when that fails. True when running already.
        bool run();
        // Closes the socket and ends the I/O thread; waiting messages are dropped. On the socket's own I/O
        // thread it returns without waiting for the thread (the next run, stop or the destructor joins it).
        // Raises the I/O library's system error when the socket cannot be closed. True when stopped already.
        bool stop();
        bool isRunning() const;

        // The factory entry "UDP Socket": "ownIp" (""), "ownPort" (0), "peerIp" (""), "peerPort" (0). Its
        // creator runs the socket; the defaults raise as the constructor does; a port that is not 0 to 65535
        // gives null.
        static ConnectionBlueprint<T> blueprint();

        // Right after signalReceived, for every datagram: the sender's address text and the message.
        SignalImpl<true, SenderAndPayload> signalReceivedFrom;

    private:
        class UDPSession;
        friend struct Detail::UdpTestAccess;

        void forward(std::pair<std::string, T> datagram);

        std::shared_ptr<UDPSession> m_session;
    };

    extern template class UDPSocket<std::string>;
    extern template class UDPSocket<ByteBuffer>;
}
