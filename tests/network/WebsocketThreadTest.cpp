// The WebSocket transports where threads meet: slots that throw, a client disconnected or reconnected from
// its own receive slot, slots that keep sending while another thread disconnects, streams of small messages
// both ways sent from slots and from other threads (each kept whole and in its order), long runs of tiny
// messages that fill a socket read with thousands of frames, and a stress run of
// clients connecting, echoing and disconnecting against a two-thread server while other threads broadcast
// and poke the same clients. Watchdogs turn a deadlock into an abort with a message.
#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::WebsocketClient;
using Network::WebsocketServer;

namespace
{
    template <typename T>
    std::unique_ptr<WebsocketServer<T>> runningServer(int threads)
    {
        return withFreePort([threads](uint16_t port) {
            auto server = std::make_unique<WebsocketServer<T>>("127.0.0.1", port, threads);
            if (!server->isReadyToRun() || !server->run())
                server.reset();
            return server;
        });
    }

    template <typename T>
    int portOf(const WebsocketServer<T>& server)
    {
        return std::stoi(server.address().substr(server.address().rfind(':') + 1));
    }

    // Counts the announcements of a server and awaits a balance.
    class AnnouncementCounter : public SignalReceiver
    {
    public:
        template <typename T>
        explicit AnnouncementCounter(WebsocketServer<T>& server)
        {
            server.signalClientConnectionChanged.connect(this, [this](bool connected, std::string, int, bool*) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++(connected ? m_joined : m_left);
                }
                m_changed.notify_all();
            });
        }
        ~AnnouncementCounter() override { disconnectAll(); }

        bool waitForLeaves(int count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_left >= count; });
        }
        std::pair<int, int> counts() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return {m_joined, m_left};
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_joined = 0;
        int m_left = 0;
    };

    // A numbered message of one stream: a tag naming the stream, the number, and a body whose length and
    // bytes follow from both, so that a message lost, repeated, out of its stream's order, cut short or run
    // into its neighbour shows.
    constexpr size_t kNumberedHead = 5;

    size_t bodyLength(uint32_t number)
    {
        // Mostly a few hundred bytes or less (many to a socket read and write), every 500th one larger than
        // the transports' 64 KiB pieces, so that writes also wait for room now and then.
        return number % 500 == 499 ? 70000 + number : (number * 37) % 211;
    }

    uint8_t bodyByte(char tag, uint32_t number, size_t i)
    {
        return static_cast<uint8_t>(static_cast<uint8_t>(tag) + number * 31 + i * 7);
    }

    ByteBuffer numbered(char tag, uint32_t number, size_t length)
    {
        ByteBuffer bytes(kNumberedHead + length);
        bytes.data()[0] = static_cast<uint8_t>(tag);
        std::memcpy(bytes.data() + 1, &number, sizeof(number));
        for (size_t i = 0; i < length; ++i)
            bytes.data()[kNumberedHead + i] = bodyByte(tag, number, i);
        return bytes;
    }

    char tagOf(const ByteBuffer& bytes)
    {
        return bytes.size() >= kNumberedHead ? static_cast<char>(bytes.data()[0]) : '?';
    }

    uint32_t numberOf(const ByteBuffer& bytes)
    {
        uint32_t number = 0;
        if (bytes.size() >= kNumberedHead)
            std::memcpy(&number, bytes.data() + 1, sizeof(number));
        return number;
    }

    // The numbers of the messages with this tag, in arrival order, when each of them is intact with a body of
    // `length(number)` bytes; else a description of the first that is not.
    ::testing::AssertionResult streamInOrder(const std::vector<std::shared_ptr<const ByteBuffer>>& arrivals, char tag,
                                             uint32_t count, const std::function<size_t(uint32_t)>& length)
    {
        uint32_t expected = 0;
        for (const auto& message : arrivals)
        {
            if (tagOf(*message) != tag)
                continue;
            const uint32_t number = numberOf(*message);
            if (number != expected)
                return ::testing::AssertionFailure() << "stream " << tag << ": message " << number << " where "
                                                     << expected << " was due";
            if (message->size() != kNumberedHead + length(number))
                return ::testing::AssertionFailure() << "stream " << tag << ": message " << number << " has "
                                                     << message->size() << " bytes, not "
                                                     << kNumberedHead + length(number);
            for (size_t i = 0; i < length(number); ++i)
                if (message->data()[kNumberedHead + i] != bodyByte(tag, number, i))
                    return ::testing::AssertionFailure() << "stream " << tag << ": message " << number
                                                         << " differs at body byte " << i;
            ++expected;
        }
        if (expected != count)
            return ::testing::AssertionFailure() << "stream " << tag << ": " << expected << " of " << count
                                                 << " messages arrived";
        return ::testing::AssertionSuccess();
    }
}

// A slot that throws is logged in the transport's category, and the next message is still delivered: on
// the server and on the client.
TEST(WebsocketThreads, ThrowingSlotIsLoggedAndReadingGoesOn)
{
    LogCapture log;
    auto server = runningServer<std::string>(1);
    ASSERT_TRUE(server);
    std::atomic<int> serverCalls{0};
    SignalReceiver receiver;
    server->signalReceived.connect(&receiver, [&](std::shared_ptr<const std::string> payload) {
        if (serverCalls++ == 0)
            throw std::runtime_error("server slot failed");
        server->sendMessage(*payload);
    });

    WebsocketClient<std::string> client("127.0.0.1", portOf(*server));
    std::atomic<int> clientCalls{0};
    Collector<std::string> echoes(client.signalReceived, [&](const std::shared_ptr<const std::string>&) {
        if (clientCalls++ == 0)
            throw std::runtime_error("client slot failed");
    });
    ASSERT_TRUE(client.connect(5000));
    client.sendMessage("swallowed by the throwing server slot");
    client.sendMessage("first echo");
    client.sendMessage("second echo");
    ASSERT_TRUE(echoes.waitFor(2));
    EXPECT_EQ(echoes.texts(), (std::vector<std::string>{"first echo", "second echo"}));
    EXPECT_EQ(log.count(4, "WebsocketServer", "Caught unhandled exception in thread: server slot failed"), 1);
    EXPECT_EQ(log.count(4, "WebsocketClient", "Caught unhandled exception in thread: client slot failed"), 1);
}

// From its own receive slot, disconnect returns (it starts the close without joining itself) and connect
// refuses with a log line; a later disconnect on another thread finishes the close.
TEST(WebsocketThreads, DisconnectFromTheClientsOwnSlotReturns)
{
    LogCapture log;
    auto server = runningServer<ByteBuffer>(1);
    ASSERT_TRUE(server);
    AnnouncementCounter announcements(*server);
    WebsocketClient<ByteBuffer> client("127.0.0.1", portOf(*server));
    Flag slotDone;
    std::atomic<bool> reconnected{true};
    Collector<ByteBuffer> received(client.signalReceived, [&](const std::shared_ptr<const ByteBuffer>&) {
        client.disconnect();
        reconnected = client.connect(1000);
        slotDone.set();
    });
    ASSERT_TRUE(client.connect(5000));
    server->sendMessage(payloadOf<ByteBuffer>("go away"));
    ASSERT_TRUE(slotDone.wait());
    EXPECT_FALSE(reconnected);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(log.count(4, "WebsocketClient", "Cannot connect from the client's own I/O thread"), 1);
    ASSERT_TRUE(announcements.waitForLeaves(1));
    runWithWatchdog("disconnect after a close from the slot", [&] { client.disconnect(); });
    EXPECT_EQ(log.count(1, "WebsocketClient", "ClientSession deconstructed"), 1);
    EXPECT_EQ(received.size(), 1u);
}

// Before the fix the client held its one mutex while it joined the I/O thread, so a slot calling sendMessage
// at that moment waited for ever. Here the slot echoes every message back to a Node echo server (an
// endless exchange) while the test thread disconnects.
TEST(WebsocketThreads, SendingSlotsDoNotBlockADisconnect)
{
    if (!PeerProcess::nodeModulesInstalled())
        FAIL() << "the ws peers are not installed: run scripts/install-deps";
    PeerProcess peer(PeerProcess::node("ws_server.js"));
    const int port = peer.port();
    ASSERT_NE(port, 0);
    LogCapture log;
    WebsocketClient<std::string> client("127.0.0.1", port);
    Collector<std::string> received(client.signalReceived, [&](const std::shared_ptr<const std::string>& payload) {
        client.sendMessage(*payload);
        (void)client.isConnected();
    });
    for (int round = 0; round < 3; ++round)
    {
        const size_t before = received.size();
        ASSERT_TRUE(client.connect(5000));
        client.sendMessage("ping-pong");
        ASSERT_TRUE(received.waitFor(before + 20));
        runWithWatchdog("disconnect while a slot sends", [&] { client.disconnect(); });
        EXPECT_FALSE(client.isConnected());
    }
}

// Small messages both ways at once, each side sending from another thread and from its own receive slot
// (where a write starts, and may finish, inside the read's completion): the client's stream 'c' echoed by
// the server's slot, the server's stream 's' answered message for message by the client's slot with 'a'.
// Every stream arrives whole and in its order, with one server I/O thread and with two.
TEST(WebsocketThreads, SmallMessagesBothWaysKeepTheirOrder)
{
    constexpr uint32_t kEach = 3000;
    for (const int threads : {1, 2})
    {
        SCOPED_TRACE(threads);
        LogCapture log;
        auto server = runningServer<ByteBuffer>(threads);
        ASSERT_TRUE(server);
        Collector<ByteBuffer> atServer(server->signalReceived, [&](const std::shared_ptr<const ByteBuffer>& message) {
            if (tagOf(*message) == 'c')
                server->sendMessage(*message);
        });
        WebsocketClient<ByteBuffer> client("127.0.0.1", portOf(*server));
        Collector<ByteBuffer> atClient(client.signalReceived, [&](const std::shared_ptr<const ByteBuffer>& message) {
            if (tagOf(*message) == 's')
                client.sendMessage(numbered('a', numberOf(*message), bodyLength(numberOf(*message))));
        });
        ASSERT_TRUE(client.connect(5000));
        // The echo of the first message shows the server lists the client: its broadcasts reach it from now on.
        client.sendMessage(numbered('c', 0, bodyLength(0)));
        ASSERT_TRUE(atClient.waitFor(1));

        runWithWatchdog("small messages both ways", [&] {
            std::thread broadcaster([&] {
                for (uint32_t n = 0; n < kEach; ++n)
                    server->sendMessage(numbered('s', n, bodyLength(n)));
            });
            for (uint32_t n = 1; n < kEach; ++n)
                client.sendMessage(numbered('c', n, bodyLength(n)));
            broadcaster.join();
            EXPECT_TRUE(atServer.waitFor(2 * kEach, std::chrono::seconds(60)));
            EXPECT_TRUE(atClient.waitFor(2 * kEach, std::chrono::seconds(60)));
        }, std::chrono::seconds(150));
        const auto toServer = atServer.items();
        const auto toClient = atClient.items();
        EXPECT_EQ(toServer.size(), 2 * kEach);
        EXPECT_EQ(toClient.size(), 2 * kEach);
        EXPECT_TRUE(streamInOrder(toServer, 'c', kEach, bodyLength));
        EXPECT_TRUE(streamInOrder(toServer, 'a', kEach, bodyLength));
        EXPECT_TRUE(streamInOrder(toClient, 'c', kEach, bodyLength));
        EXPECT_TRUE(streamInOrder(toClient, 's', kEach, bodyLength));
        client.disconnect();
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }
}

// Tens of thousands of bodiless messages sent without waiting, each way: a socket read then holds thousands
// of frames, each of which completes its read at once. They arrive whole and in order, and the receiving I/O
// thread's stack stays bounded while it hands them on (a stack that grew with every buffered frame would
// overflow here).
TEST(WebsocketThreads, LongRunsOfTinyMessagesArriveWhole)
{
    constexpr uint32_t kCount = 30000;
    const auto noBody = [](uint32_t) { return size_t(0); };
    LogCapture log;
    auto server = runningServer<ByteBuffer>(1);
    ASSERT_TRUE(server);
    Collector<ByteBuffer> atServer(server->signalReceived);
    WebsocketClient<ByteBuffer> client("127.0.0.1", portOf(*server));
    Collector<ByteBuffer> atClient(client.signalReceived);
    ASSERT_TRUE(client.connect(5000));
    client.sendMessage(numbered('x', 0, 0));
    ASSERT_TRUE(atServer.waitFor(1));

    runWithWatchdog("long runs of tiny messages", [&] {
        for (uint32_t n = 0; n < kCount; ++n)
        {
            client.sendMessage(numbered('c', n, 0));
            server->sendMessage(numbered('s', n, 0));
        }
        EXPECT_TRUE(atServer.waitFor(1 + kCount, std::chrono::seconds(60)));
        EXPECT_TRUE(atClient.waitFor(kCount, std::chrono::seconds(60)));
    }, std::chrono::seconds(150));
    EXPECT_TRUE(streamInOrder(atServer.items(), 'c', kCount, noBody));
    EXPECT_TRUE(streamInOrder(atClient.items(), 's', kCount, noBody));
    client.disconnect();
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// A client that sends a burst and vanishes at once: the server's slot echoes each message with the server's
// list locked (a broadcast), and the echoes soon find the connection gone. That failure ends the session from
// the I/O thread's queue, not inside the echo, whose lock the ending needs: the client leaves once, announced,
// and the server is not stuck.
TEST(WebsocketThreads, EchoToAVanishedClientEndsItsSession)
{
    LogCapture log;
    auto server = runningServer<ByteBuffer>(1);
    ASSERT_TRUE(server);
    AnnouncementCounter announcements(*server);
    SignalReceiver echo;
    server->signalReceived.connect(&echo, [&](std::shared_ptr<const ByteBuffer> payload) {
        server->sendMessage(*payload);
    });
    runWithWatchdog("an echo to a vanished client", [&] {
        PeerProcess peer(PeerProcess::python("raw_ws_peer.py", {std::to_string(portOf(*server)), "burst-and-vanish"}));
        ASSERT_TRUE(peer.started()) << peer.startError();
        EXPECT_TRUE(peer.waitForLine("CLOSED"));
        EXPECT_TRUE(announcements.waitForLeaves(1));
        EXPECT_EQ(peer.waitForExit(), 0);
    });
    EXPECT_EQ(announcements.counts(), std::make_pair(1, 1));
    EXPECT_EQ(server->connectedClients(), 0u);
}

// Four threads each run 50 cycles of connect, send, await the echo, disconnect against a server with two
// I/O threads that echoes by broadcasting; meanwhile one thread broadcasts and another calls sendMessage and
// isConnected on the same clients. Joins and leaves balance at the end and no client is left listed.
TEST(WebsocketThreads, StressConnectEchoDisconnect)
{
    constexpr int kThreads = 4;
    constexpr int kCycles = 50;
    LogCapture log;
    auto server = runningServer<std::string>(2);
    ASSERT_TRUE(server);
    AnnouncementCounter announcements(*server);
    SignalReceiver echo;
    server->signalReceived.connect(&echo, [&](std::shared_ptr<const std::string> payload) {
        if (payload->rfind("token", 0) == 0)
            server->sendMessage(*payload);
    });

    struct Client
    {
        explicit Client(int port) : connection("127.0.0.1", port) {}
        WebsocketClient<std::string> connection;
        std::mutex mutex;
        std::condition_variable changed;
        std::string awaited;
        bool seen = false;
    };
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<SignalReceiver>> receivers;
    for (int i = 0; i < kThreads; ++i)
    {
        clients.push_back(std::make_unique<Client>(portOf(*server)));
        Client* client = clients.back().get();
        receivers.push_back(std::make_unique<SignalReceiver>());
        client->connection.signalReceived.connect(receivers.back().get(),
                                                  [client](std::shared_ptr<const std::string> payload) {
                                                      std::lock_guard<std::mutex> lock(client->mutex);
                                                      if (*payload == client->awaited)
                                                          client->seen = true;
                                                      client->changed.notify_all();
                                                  });
    }

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    runWithWatchdog(
        "the stress run",
        [&] {
            std::thread broadcaster([&] {
                // Paced, not flooding: queues of live peers are unbounded, and a flood would only measure
                // how long the echoes wait behind it.
                for (int n = 0; !done; ++n)
                {
                    server->sendMessage("broadcast " + std::to_string(n));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            std::thread poker([&] {
                for (int n = 0; !done; ++n)
                {
                    for (auto& client : clients)
                    {
                        client->connection.sendMessage("poke " + std::to_string(n));
                        (void)client->connection.isConnected();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            std::vector<std::thread> cyclers;
            for (int t = 0; t < kThreads; ++t)
                cyclers.emplace_back([&, t] {
                    Client& client = *clients[t];
                    for (int cycle = 0; cycle < kCycles; ++cycle)
                    {
                        const std::string token = "token " + std::to_string(t) + "/" + std::to_string(cycle);
                        {
                            std::lock_guard<std::mutex> lock(client.mutex);
                            client.awaited = token;
                            client.seen = false;
                        }
                        if (!client.connection.connect(5000))
                        {
                            ++failures;
                            continue;
                        }
                        client.connection.sendMessage(token);
                        {
                            std::unique_lock<std::mutex> lock(client.mutex);
                            if (!client.changed.wait_for(lock, kWaitBound, [&] { return client.seen; }))
                                ++failures;
                        }
                        client.connection.disconnect();
                    }
                });
            for (auto& thread : cyclers)
                thread.join();
            done = true;
            broadcaster.join();
            poker.join();
        },
        std::chrono::seconds(240));

    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(announcements.waitForLeaves(kThreads * kCycles));
    EXPECT_EQ(announcements.counts(), std::make_pair(kThreads * kCycles, kThreads * kCycles));
    EXPECT_EQ(server->connectedClients(), 0u);
}
