// The contract that every transport keeps, over both payload types: sends on an unconnected client or a
// server without clients go nowhere and emit nothing, a zero-byte message does not stop the flow, all
// receivers share one payload object that stays unchanged, one peer gets messages in call order, and
// signalSent fires exactly where a transport says it does. Rows come from the ContractRows*.cpp files.
#include "ConnectionContract.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    template <typename T>
    struct ClientServerPair
    {
        uint16_t port = 0;
        // Declared first, destroyed last: clients go before their server.
        std::unique_ptr<Network::ServerConnectionBase<T>> server;
        std::unique_ptr<Network::ClientConnectionBase<T>> client;
    };

    template <typename T>
    std::shared_ptr<ClientServerPair<T>> startServer(const ClientServerTransport<T>& row)
    {
        auto pair = std::make_shared<ClientServerPair<T>>();
        const bool bound = withFreePort([&](uint16_t port) {
            pair->port = port;
            pair->server = row.makeServer(port);
            return pair->server != nullptr;
        });
        return bound ? pair : nullptr;
    }

    // Connects the pair's client and makes sure the server lists it: the server has received a first
    // message from it, which it can only do through a listed session. The client's own signalSent for that
    // message may fire after the server already emitted it, so where the client emits it, it is awaited
    // too: otherwise it lands in whatever collector a test connects next.
    template <typename T>
    bool connectClient(const ClientServerTransport<T>& row, ClientServerPair<T>& pair)
    {
        if (!pair.client)
            pair.client = row.makeClient(pair.port);
        if (!pair.client->connect(5000))
            return false;
        Collector<T> hello(pair.server->signalReceived);
        Collector<T> helloSent(pair.client->signalSent);
        pair.client->sendMessage(payloadOf<T>("hello"));
        return hello.waitFor(1) && (!row.clientEmitsSent || helloSent.waitFor(1));
    }

    // What a link delivered matches the messages sent: one for one, or for a byte stream as concatenation.
    template <typename T>
    ::testing::AssertionResult deliveredInOrder(const Link<T>& link, Collector<T>& received,
                                                const std::vector<std::string>& expected)
    {
        if (link.farKeepsBoundaries)
        {
            if (!received.waitFor(expected.size()))
                return ::testing::AssertionFailure() << "only " << received.size() << " messages arrived";
            if (received.texts() != expected)
                return ::testing::AssertionFailure() << "messages differ";
            return ::testing::AssertionSuccess();
        }
        std::string all;
        for (const std::string& text : expected)
            all += text;
        const auto joined = [&] {
            std::string bytes;
            for (const std::string& text : received.texts())
                bytes += text;
            return bytes;
        };
        for (size_t count = 1; joined().size() < all.size(); ++count)
            if (!received.waitFor(count))
                return ::testing::AssertionFailure() << "only " << joined().size() << " bytes arrived";
        if (joined() != all)
            return ::testing::AssertionFailure() << "bytes differ: " << joined();
        return ::testing::AssertionSuccess();
    }

    template <typename T>
    std::vector<LinkTransport<T>> allLinks()
    {
        std::vector<LinkTransport<T>> links = linkTransports<T>();
        for (const ClientServerTransport<T>& row : clientServerTransports<T>())
        {
            const auto open = [row](bool clientToServer) {
                Link<T> link;
                auto pair = startServer(row);
                if (!pair || !connectClient(row, *pair))
                    return link;
                link.owner = pair;
                link.near = clientToServer ? static_cast<Network::TypedConnectionBase<T>*>(pair->client.get())
                                           : pair->server.get();
                link.far = clientToServer ? static_cast<Network::TypedConnectionBase<T>*>(pair->server.get())
                                          : pair->client.get();
                link.nearEmitsSent = clientToServer ? row.clientEmitsSent : row.serverEmitsSent;
                link.farEmitsEmpty = clientToServer ? row.serverEmitsEmpty : row.clientEmitsEmpty;
                link.farKeepsBoundaries = row.keepsBoundaries;
                return link;
            };
            links.push_back({row.name + " client to server", [open] { return open(true); }});
            links.push_back({row.name + " server to client", [open] { return open(false); }});
        }
        return links;
    }
}

template <typename T>
class ConnectionContract : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (clientServerTransports<T>().empty() && linkTransports<T>().empty())
            GTEST_SKIP() << "no transport registered";
    }
};

using Payloads = ::testing::Types<std::string, ByteBuffer>;
TYPED_TEST_SUITE(ConnectionContract, Payloads);

// A never-connected and a disconnected client drop what they are given, synchronously: the server's first
// message after them is the marker, and the client's own signals stay silent.
TYPED_TEST(ConnectionContract, ClientWithoutConnectionSendsNothing)
{
    using T = TypeParam;
    for (const auto& row : clientServerTransports<T>())
    {
        SCOPED_TRACE(row.name);
        auto pair = startServer(row);
        ASSERT_TRUE(pair);
        pair->client = row.makeClient(pair->port);
        Collector<T> clientReceived(pair->client->signalReceived);
        Collector<T> clientSent(pair->client->signalSent);

        pair->client->sendMessage(payloadOf<T>("lost before connect"));
        EXPECT_FALSE(pair->client->isConnected());
        EXPECT_EQ(clientReceived.size(), 0u);
        EXPECT_EQ(clientSent.size(), 0u);

        Collector<T> serverReceived(pair->server->signalReceived);
        ASSERT_TRUE(connectClient(row, *pair));
        pair->client->disconnect();
        EXPECT_FALSE(pair->client->isConnected());
        pair->client->sendMessage(payloadOf<T>("lost after disconnect"));
        EXPECT_EQ(clientReceived.size(), 0u);

        ASSERT_TRUE(pair->client->connect(5000));
        pair->client->sendMessage(payloadOf<T>("marker"));
        ASSERT_TRUE(serverReceived.waitFor(2));
        EXPECT_EQ(serverReceived.texts(), (std::vector<std::string>{"hello", "marker"}));
    }
}

// A server without clients drops the message; the first client to join later never sees it.
TYPED_TEST(ConnectionContract, ServerWithoutClientsSendsNothing)
{
    using T = TypeParam;
    for (const auto& row : clientServerTransports<T>())
    {
        SCOPED_TRACE(row.name);
        auto pair = startServer(row);
        ASSERT_TRUE(pair);
        Collector<T> serverReceived(pair->server->signalReceived);
        Collector<T> serverSent(pair->server->signalSent);
        pair->server->sendMessage(payloadOf<T>("lost"));
        EXPECT_EQ(pair->server->connectedClients(), 0u);

        pair->client = row.makeClient(pair->port);
        Collector<T> clientReceived(pair->client->signalReceived);
        ASSERT_TRUE(connectClient(row, *pair));
        pair->server->sendMessage(payloadOf<T>("marker"));
        ASSERT_TRUE(clientReceived.waitFor(1));
        EXPECT_EQ(clientReceived.texts().front(), "marker");
        if (!row.serverEmitsSent)
        {
            EXPECT_EQ(serverSent.size(), 0u);
        }
    }
}

// Rows: a zero-byte message, then one with a zero byte inside, then one more. Whatever the far side makes
// of the empty one, the flow goes on in order.
TYPED_TEST(ConnectionContract, ZeroByteMessageDoesNotStopTheFlow)
{
    using T = TypeParam;
    const std::string withZero("a\0b", 3);
    for (const auto& transport : allLinks<T>())
    {
        SCOPED_TRACE(transport.name);
        Link<T> link = transport.open();
        ASSERT_TRUE(link.near && link.far);
        Collector<T> received(link.far->signalReceived);
        link.near->sendMessage(payloadOf<T>(""));
        link.near->sendMessage(payloadOf<T>(withZero));
        link.near->sendMessage(payloadOf<T>("after"));
        std::vector<std::string> expected{withZero, "after"};
        if (link.farEmitsEmpty)
            expected.insert(expected.begin(), "");
        EXPECT_TRUE(deliveredInOrder(link, received, expected));
    }
}

// Two receivers get the very same payload object, and a payload kept after its slot returned stays as it
// was while later messages pass through the same read buffer.
TYPED_TEST(ConnectionContract, ReceiversShareOnePayloadThatStaysUnchanged)
{
    using T = TypeParam;
    for (const auto& transport : allLinks<T>())
    {
        SCOPED_TRACE(transport.name);
        Link<T> link = transport.open();
        ASSERT_TRUE(link.near && link.far);
        Collector<T> first(link.far->signalReceived);
        Collector<T> second(link.far->signalReceived);
        link.near->sendMessage(payloadOf<T>("kept message"));
        // One at a time, so that a byte stream cannot join them into one read.
        ASSERT_TRUE(first.waitFor(1));
        link.near->sendMessage(payloadOf<T>("overwrites the buffer!"));
        ASSERT_TRUE(first.waitFor(2));
        ASSERT_TRUE(second.waitFor(2));
        EXPECT_EQ(first.items()[0].get(), second.items()[0].get());
        EXPECT_EQ(first.items()[1].get(), second.items()[1].get());
        EXPECT_EQ(textOf(*first.items()[0]), "kept message");
    }
}

// Three messages arrive in call order; signalSent fires exactly for the transports that declare it.
TYPED_TEST(ConnectionContract, ThreeMessagesArriveInCallOrder)
{
    using T = TypeParam;
    const std::vector<std::string> messages{"one", "two", "three"};
    for (const auto& transport : allLinks<T>())
    {
        SCOPED_TRACE(transport.name);
        Link<T> link = transport.open();
        ASSERT_TRUE(link.near && link.far);
        Collector<T> received(link.far->signalReceived);
        Collector<T> sent(link.near->signalSent);
        for (const std::string& message : messages)
            link.near->sendMessage(payloadOf<T>(message));
        EXPECT_TRUE(deliveredInOrder(link, received, messages));
        if (link.nearEmitsSent)
        {
            ASSERT_TRUE(sent.waitFor(3));
            EXPECT_EQ(sent.texts(), messages);
        }
        else
        {
            EXPECT_EQ(sent.size(), 0u);
        }
    }
}
