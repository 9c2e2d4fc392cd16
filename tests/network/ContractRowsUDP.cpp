// The UDP transport's rows of the connection contract: two running sockets on 127.0.0.1 aimed at each
// other. One datagram is one message, an empty one included; signalSent stays silent.
#include "ConnectionContract.h"

#include "FreePort.h"

#include "Stream/network/UDPSocket.h"

namespace
{
    using namespace Veltrano;
    using namespace Veltrano::Testing;

    template <typename T>
    struct UdpPair
    {
        std::unique_ptr<Network::UDPSocket<T>> near;
        std::unique_ptr<Network::UDPSocket<T>> far;
    };

    template <typename T>
    std::unique_ptr<Network::UDPSocket<T>> boundSocket(uint16_t peerPort, uint16_t& ownPort)
    {
        std::unique_ptr<Network::UDPSocket<T>> socket;
        withFreePort(
            [&](uint16_t port) {
                try
                {
                    socket = std::make_unique<Network::UDPSocket<T>>("127.0.0.1", peerPort, "127.0.0.1", port);
                    ownPort = port;
                }
                catch (const std::exception&)
                {
                    socket.reset();
                }
                return socket != nullptr;
            },
            PortKind::Udp);
        return socket;
    }

    template <typename T>
    LinkTransport<T> udpRow()
    {
        return {"UDP", [] {
                    Link<T> link;
                    auto pair = std::make_shared<UdpPair<T>>();
                    uint16_t farPort = 0;
                    uint16_t nearPort = 0;
                    // The far socket learns its peer from the first datagram; its configured peer is unused.
                    pair->far = boundSocket<T>(9, farPort);
                    if (!pair->far)
                        return link;
                    pair->near = boundSocket<T>(farPort, nearPort);
                    if (!pair->near || !pair->far->run() || !pair->near->run())
                        return link;
                    link.owner = pair;
                    link.near = pair->near.get();
                    link.far = pair->far.get();
                    link.nearEmitsSent = false;
                    link.farEmitsEmpty = true;
                    return link;
                }};
    }

    RegisterLink<std::string> textRow{udpRow<std::string>()};
    RegisterLink<ByteBuffer> binaryRow{udpRow<ByteBuffer>()};
}
