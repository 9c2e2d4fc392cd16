// The WebSocket transports where threads meet: slots that throw, a client disconnected or reconnected from
// its own receive slot, slots that keep sending while another thread disconnects, and a stress run of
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
