// The TCP transport's rows of the connection contract. TCP is a byte stream without framing: a zero-byte
// message writes nothing, and messages may be split or joined on the way. The server emits signalSent for
// both payload types, the client only for text.
#include "ConnectionContract.h"

#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/TCPSocketServer.h"

namespace
{
    using namespace Veltrano;
    using namespace Veltrano::Testing;

    template <typename T>
    ClientServerTransport<T> tcpRow()
    {
        ClientServerTransport<T> row;
        row.name = "TCP";
        row.makeServer = [](uint16_t port) -> std::unique_ptr<Network::ServerConnectionBase<T>> {
            auto server = std::make_unique<Network::TCPSocketServer<T>>("127.0.0.1", port, 1);
            if (!server->isReadyToRun() || !server->run())
                return nullptr;
            return server;
        };
        row.makeClient = [](uint16_t port) -> std::unique_ptr<Network::ClientConnectionBase<T>> {
            return std::make_unique<Network::TCPSocketClient<T>>("127.0.0.1", port);
        };
        row.clientEmitsSent = std::is_same<T, std::string>::value;
        row.serverEmitsSent = true;
        row.serverEmitsEmpty = false;
        row.clientEmitsEmpty = false;
        row.keepsBoundaries = false;
        return row;
    }

    RegisterClientServer<std::string> textRow{tcpRow<std::string>()};
    RegisterClientServer<ByteBuffer> binaryRow{tcpRow<ByteBuffer>()};
}
