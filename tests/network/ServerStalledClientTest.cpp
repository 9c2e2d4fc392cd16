// The library's servers against clients that stop reading while the server sends, and against connections
// that never ask for an upgrade: what waits for one client is bounded, the client is closed with a logged
// line that names it and announced as leaving, and an idle connection never becomes a client. The stalled
// WebSocket client is a raw Python peer with a small receive buffer; the stalled TCP client a socket that is
// never read.
#include "Stream/network/PayloadBytes.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/WebsocketServer.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    constexpr size_t kMiB = 1024 * 1024;
    // The sanitizers keep shadow memory for every byte the program touches.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr long long kShadowFactor = 6;
#else
    constexpr long long kShadowFactor = 1;
#endif

    // A TCP connection to 127.0.0.1 that the test never reads from (a small receive buffer, so the server's
    // writes stop soon) unless it asks.
    class RawConnection
    {
    public:
        explicit RawConnection(int port)
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int small = 4096;
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
        ~RawConnection() { ::close(m_fd); }
        RawConnection(const RawConnection&) = delete;
        RawConnection& operator=(const RawConnection&) = delete;

        bool connected() const { return m_connected; }
        int localPort() const
        {
            sockaddr_in address{};
            socklen_t length = sizeof(address);
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
            return ntohs(address.sin_port);
        }
        // Whether the server closed the connection within the bound (reading whatever came first).
        bool closedByServer(std::chrono::milliseconds bound)
        {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            char buffer[4096];
            while (std::chrono::steady_clock::now() < deadline)
            {
                pollfd item{m_fd, POLLIN, 0};
                if (::poll(&item, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    return true;
            }
            return false;
        }

    private:
        int m_fd = -1;
        bool m_connected = false;
    };

    template <typename Server>
    int portOf(const Server& server)
    {
        const std::string address = server.address();
        return std::stoi(address.substr(address.rfind(':') + 1));
    }

    template <typename Server>
    std::unique_ptr<Server> runningServer()
    {
        return withFreePort([](uint16_t port) {
            auto server = std::make_unique<Server>("127.0.0.1", port, 1);
            if (!server->isReadyToRun() || !server->run())
                server.reset();
            return server;
        });
    }

    // A raw WebSocket client that completes its handshake and then reads nothing.
    std::unique_ptr<PeerProcess> stalledWebsocketClient(int port)
    {
        auto peer = std::make_unique<PeerProcess>(
            PeerProcess::python("video_viewer.py", {std::to_string(port), "4096", "stall", "0"}));
        EXPECT_TRUE(peer->waitForLine("STALLED").has_value());
        return peer;
    }

    // Sends 1 MiB messages (each new memory) until `gone` is set; the number sent.
    template <typename Server>
    int floodUntil(Server& server, const Flag& gone, int most)
    {
        int sent = 0;
        while (!gone.isSet() && sent < most)
        {
            server.sendMessage(patternBytes(kMiB));
            ++sent;
        }
        return sent;
    }
}

// A WebSocket client that takes nothing: with the default limit, at most 64 MiB waits for it; then it is
// closed, logged with its address, and announced as leaving, once.
TEST(ServerStalledClient, WebsocketServerClosesAClientForWhichTooMuchWaits)
{
    // Made before the server, so that they outlive the server's slot that fills them.
    Flag gone;
    std::mutex mutex;
    std::vector<std::pair<bool, int>> announcements;
    auto server = runningServer<Network::WebsocketServer<ByteBuffer>>();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->limits().maxQueuedBytes, 64 * kMiB);
    server->signalClientConnectionChanged.connect([&](bool connected, std::string, int port, bool*) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            announcements.emplace_back(connected, port);
        }
        if (!connected)
            gone.set();
    });
    LogWaiter closing("bytes would wait for it");
    auto client = stalledWebsocketClient(portOf(*server));
    ASSERT_EQ(server->connectedClients(), 1u);

    ResidentPeak memory;
    const int sent = floodUntil(*server, gone, 200);
    ASSERT_TRUE(gone.wait());
    EXPECT_TRUE(closing.wait());
    EXPECT_LT(sent, 200);
    EXPECT_EQ(server->connectedClients(), 0u);
    EXPECT_EQ(server->backlog().bytes, 0u);
    // 64 MiB of queue, and the message copies on their way into it.
    EXPECT_LT(memory.growth(), kShadowFactor * static_cast<long long>(100 * kMiB));
    std::cout << "WebsocketServer: closed after " << sent << " MiB sent; resident growth "
              << memory.growth() / 1024 << " KiB" << std::endl;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_FALSE(announcements[1].first);
    EXPECT_EQ(announcements[1].second, announcements[0].second);
}

// With a stall time-out, a client that takes no byte of a pending write for that long is closed, while
// what waits for it is still far below the queue limit; the backlog shows what waited until then.
TEST(ServerStalledClient, WebsocketServerClosesAClientThatTakesNoByteForTheStallTimeOut)
{
    // Made before the server, so that it outlives the server's slot that sets it.
    Flag gone;
    auto server = runningServer<Network::WebsocketServer<ByteBuffer>>();
    ASSERT_TRUE(server);
    auto limits = server->limits();
    limits.sendStallTimeout = std::chrono::milliseconds(1000);
    server->setLimits(limits);
    server->signalClientConnectionChanged.connect([&](bool connected, std::string, int, bool*) {
        if (!connected)
            gone.set();
    });
    LogWaiter closing("it has taken no byte for 1000 ms");
    // Made first: under a sanitizer making them takes longer than the stall time-out.
    std::vector<ByteBuffer> messages;
    for (int i = 0; i < 8; ++i)
        messages.push_back(patternBytes(kMiB));
    auto client = stalledWebsocketClient(portOf(*server));
    for (auto& message : messages)
        server->sendMessage(std::move(message));
    const auto backlog = server->backlog();
    EXPECT_GE(backlog.messages, 1u);
    EXPECT_GT(backlog.bytes, 0u);
    ASSERT_TRUE(gone.wait());
    EXPECT_TRUE(closing.wait());
    EXPECT_EQ(closing.count(), 1);
    EXPECT_EQ(server->connectedClients(), 0u);
}

// Announced on the upgrade request: connections that never send one are never announced, listed or sent
// anything, and are closed after the handshake time-out; a real client among them is announced and served.
TEST(ServerStalledClient, WebsocketServerAnnouncesOnlyUpgradeRequests)
{
    auto server = runningServer<Network::WebsocketServer<ByteBuffer>>();
    ASSERT_TRUE(server);
    auto limits = server->limits();
    limits.announceOnUpgradeRequest = true;
    limits.handshakeTimeout = std::chrono::milliseconds(1000);
    server->setLimits(limits);
    std::atomic<int> announced{0};
    server->signalClientConnectionChanged.connect([&](bool connected, std::string, int, bool*) {
        if (connected)
            announced.fetch_add(1);
    });
    LogWaiter accepted("Connection established from client");
    LogWaiter unasked("which sent no upgrade request");
    // A client address's comings and closings are limited together, so a held count may stand for lines of
    // both: every line of the address is counted.
    LogWaiter fromTheAddress("127.0.0.1:");
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 20; ++i)
    {
        idle.push_back(std::make_unique<RawConnection>(portOf(*server)));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(accepted.wait(20));
    server->sendMessage(patternBytes(1000));
    EXPECT_EQ(server->connectedClients(), 0u);
    EXPECT_EQ(announced.load(), 0);

    PeerProcess viewer(PeerProcess::python("video_viewer.py", {std::to_string(portOf(*server)), "0", "read"}));
    ASSERT_TRUE(viewer.waitForLine("OPEN").has_value());
    EXPECT_EQ(announced.load(), 1);
    EXPECT_EQ(server->connectedClients(), 1u);
    server->sendMessage(patternBytes(1000));
    EXPECT_TRUE(viewer.waitForLine("PACKET").has_value()) << "the broadcast before it asked is not for it";

    for (auto& connection : idle)
        EXPECT_TRUE(connection->closedByServer(kWaitBound));
    // 20 idle connections came and were closed, and the viewer came.
    EXPECT_TRUE(fromTheAddress.wait(41));
    EXPECT_GE(unasked.count(), 1);
    EXPECT_EQ(announced.load(), 1);
    EXPECT_EQ(server->connectedClients(), 1u);
}

// A TCP client that takes nothing: at most 64 MiB waits for it; then it is closed, logged with its
// address, announced as leaving and no longer counted.
TEST(ServerStalledClient, TcpServerClosesAClientForWhichTooMuchWaits)
{
    // Made before the server, so that it outlives the server's slot that sets it.
    Flag gone;
    auto server = runningServer<Network::TCPSocketServer<ByteBuffer>>();
    ASSERT_TRUE(server);
    server->signalClientStateChanged.connect([&](bool connected) {
        if (!connected)
            gone.set();
    });
    LogWaiter accepted("Connection established from client");
    LogWaiter closing("bytes would wait for it");
    RawConnection client(portOf(*server));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(accepted.wait());

    ResidentPeak memory;
    const int sent = floodUntil(*server, gone, 200);
    ASSERT_TRUE(gone.wait());
    ASSERT_TRUE(closing.wait());
    EXPECT_LT(sent, 200);
    // Announced before it is unlisted (the server's contract): its slot comes right after.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (server->connectedClients() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server->connectedClients(), 0u);
    EXPECT_LT(memory.growth(), kShadowFactor * static_cast<long long>(100 * kMiB));
    std::cout << "TCPSocketServer: closed after " << sent << " MiB sent; resident growth "
              << memory.growth() / 1024 << " KiB" << std::endl;
    EXPECT_TRUE(client.closedByServer(kWaitBound));
}

// What waits for a slowly reading client, counted at every moment: a short text written after a long one
// reused the long one's buffer, and its cost was taken from that buffer. Before the fix the count fell a
// whole long message below what waited, so the cap let that much more wait.
TEST(ServerStalledClient, WebsocketServerCountsWhatWaitsForASlowClientExactly)
{
    auto server = runningServer<Network::WebsocketServer<std::string>>();
    ASSERT_TRUE(server);
    auto limits = server->limits();
    limits.socketUnsentBytes = 16 * 1024;
    server->setLimits(limits);
    PeerProcess viewer(PeerProcess::python(
        "video_viewer.py", {std::to_string(portOf(*server)), "65536", "rate", std::to_string(16 * kMiB)}));
    ASSERT_TRUE(viewer.waitForLine("OPEN").has_value());
    ASSERT_EQ(server->connectedClients(), 1u);

    constexpr int kFollowers = 9;
    std::vector<std::string> messages{std::string(2 * kMiB, 'l'), "x"};
    for (int i = 0; i < kFollowers; ++i)
        messages.emplace_back(kMiB, 'm');
    // Every count the queue may show as the messages leave it one by one.
    std::vector<size_t> counts{0};
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        counts.push_back(counts.back() + Network::Detail::queuedCost(*it));
    for (auto& message : messages)
        server->sendMessage(std::move(message));

    std::vector<size_t> unexpected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t count = 0;
    do
    {
        count = server->outgoingBytes();
        if (std::find(counts.begin(), counts.end(), count) == counts.end())
            unexpected.push_back(count);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (count != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected counts, the first "
                                    << (unexpected.empty() ? 0 : unexpected.front());
}
