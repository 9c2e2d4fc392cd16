// The WebSocket transport's rows of the connection contract. The server does not emit an empty message,
// the client does; neither emits signalSent.
#include "ConnectionContract.h"

#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"

namespace
{
    using namespace Veltrano;
    using namespace Veltrano::Testing;

    template <typename T>
    ClientServerTransport<T> websocketRow()
    {
        // clientEmitsSent, serverEmitsSent and keepsBoundaries, which the TCP row sets, keep the
        // defaults of ClientServerTransport here, so changing those defaults changes what this row
        // claims.
        ClientServerTransport<T> row;
        row.name = "WebSocket";
        row.makeServer = [](uint16_t port) -> std::unique_ptr<Network::ServerConnectionBase<T>> {
            auto server = std::make_unique<Network::WebsocketServer<T>>("127.0.0.1", port, 1);
            // run() is reached only when isReadyToRun() holds; if either fails, the server is
            // destroyed on return and the caller gets null.
            if (!server->isReadyToRun() || !server->run())
                return nullptr;
            return server;
        };
        row.makeClient = [](uint16_t port) -> std::unique_ptr<Network::ClientConnectionBase<T>> {
            return std::make_unique<Network::WebsocketClient<T>>("127.0.0.1", port);
        };
        row.serverEmitsEmpty = false;
        row.clientEmitsEmpty = true;
        return row;
    }

    // Namespace-scope objects: their constructors take the rows, with no call from a test.
    RegisterClientServer<std::string> textRow{websocketRow<std::string>()};
    RegisterClientServer<ByteBuffer> binaryRow{websocketRow<ByteBuffer>()};
}
