// The contract every transport keeps, as rows that the contract test runs over both payload types. A
// transport joins by a file ContractRows<Transport>.cpp (globbed into the contract test) that registers
// its rows at static-initialisation time:
//   static Testing::RegisterClientServer<std::string> textRow{{"WebSocket", makeServer, makeClient, ...}};
// Client/server transports give factories; the harness builds both directions of a link from them. A
// transport without clients and servers (UDP) registers links directly.
#pragma once

#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ServerConnectionBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    template <typename T>
    struct ClientServerTransport
    {
        std::string name;
        // A running server on 127.0.0.1 and `port`, or null when it could not bind (the harness then retries
        // once on another port).
        std::function<std::unique_ptr<Network::ServerConnectionBase<T>>(uint16_t port)> makeServer;
        // An unconnected client of 127.0.0.1 and `port`.
        std::function<std::unique_ptr<Network::ClientConnectionBase<T>>(uint16_t port)> makeClient;
        // Whether each side emits signalSent after a completed write.
        bool clientEmitsSent = false;
        bool serverEmitsSent = false;
        // Whether a zero-byte message arrives as a message on each side.
        bool serverEmitsEmpty = false;
        bool clientEmitsEmpty = false;
        // Whether one message sent is one message received. A byte stream (TCP) may split or join them:
        // only the concatenation of what arrives is promised.
        bool keepsBoundaries = true;
    };

    // One established link: what is sent on `near` arrives on `far`. `owner` keeps both ends alive.
    template <typename T>
    struct Link
    {
        std::shared_ptr<void> owner;
        Network::TypedConnectionBase<T>* near = nullptr;
        Network::TypedConnectionBase<T>* far = nullptr;
        bool nearEmitsSent = false;
        bool farEmitsEmpty = false;
        bool farKeepsBoundaries = true;
    };

    template <typename T>
    struct LinkTransport
    {
        std::string name;
        // An established link, or one with null ends when it could not be set up.
        std::function<Link<T>()> open;
    };

    template <typename T>
    std::vector<ClientServerTransport<T>>& clientServerTransports()
    {
        static std::vector<ClientServerTransport<T>> rows;
        return rows;
    }

    template <typename T>
    std::vector<LinkTransport<T>>& linkTransports()
    {
        static std::vector<LinkTransport<T>> rows;
        return rows;
    }

    template <typename T>
    struct RegisterClientServer
    {
        explicit RegisterClientServer(ClientServerTransport<T> row)
        {
            clientServerTransports<T>().push_back(std::move(row));
        }
    };

    template <typename T>
    struct RegisterLink
    {
        explicit RegisterLink(LinkTransport<T> row) { linkTransports<T>().push_back(std::move(row)); }
    };
}
