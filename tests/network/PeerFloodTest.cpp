// Peers that make our transports log as fast as they can: one table per transport (the TCP server, the
// WebSocket server, a UDP socket that answers every datagram). Each row floods for a few seconds (the servers'
// rows at info and at debug level); no kind of line comes more often than the log's limit lets through over the
// flood, whatever the timing (a kind is a line with its numbers taken out, a count standing for the line it ends
// with), what the flood cost stays bounded, and the transport serves a well-behaved peer afterwards. Before the limits the TCP
// server wrote two lines for each connection (769 a second) and the WebSocket server one to two, an unmasked
// frame adding an error line.
// VELTRANO_FLOOD_SECONDS sets the flood's length (3 s by default); each row prints its figure.
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/UDPSocket.h"
#include "Stream/network/UDPSocket_p.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "ResidentPeak.h"
#include "SocketTestSupport.h"

#include "Host/core/Log.h"
#include "Host/testing/LogLineBound.h"
#include "Host/testing/TimedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <map>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr long long kShadowFactor = 6;
#else
    constexpr long long kShadowFactor = 1;
#endif
    constexpr long long kMiB = 1024 * 1024;

    double floodSeconds()
    {
        const char* text = std::getenv("VELTRANO_FLOOD_SECONDS");
        const double seconds = text ? std::atof(text) : 0.0;
        return seconds > 0 ? seconds : 3.0;
    }

    // The lines of each shape (LogLineBound::shapeOf) against the bound the README states for the server's one
    // source, which bounds each of its shapes too; prints the row's figure. `bound` started before the capture.
    void expectLimited(const std::string& row, const std::vector<TimedLog::Line>& lines, const LogLineBound& bound,
                       const std::string& rounds)
    {
        std::vector<Log::Record> records;
        for (const TimedLog::Line& line : lines)
            records.push_back(line.record);
        const auto shapes = LogLineBound::byShape(records);
        const size_t most = bound.perSource();
        std::cout << "FIGURE " << row << ": " << lines.size() << " lines in " << bound.seconds() << " s (" << rounds
                  << "), at most " << most << " of a shape" << std::endl;
        for (const auto& [shape, count] : shapes)
        {
            std::cout << "    " << count << " x " << shape << std::endl;
            EXPECT_LE(count, most) << shape;
        }
    }

    // Runs the flood peer of `kind` against the port for the flood's length; its "DONE" line.
    std::string flood(const std::string& kind, int port)
    {
        const double seconds = floodSeconds();
        PeerProcess peer(PeerProcess::python("flood_peer.py", {kind, std::to_string(port), std::to_string(seconds)}));
        const auto done = peer.waitForLine("DONE", std::chrono::milliseconds(int(seconds * 1000) + 30000));
        EXPECT_TRUE(done.has_value());
        return done.value_or("no DONE");
    }

    template <typename Server>
    int portOf(const Server& server)
    {
        const std::string address = server.address();
        return std::stoi(address.substr(address.rfind(':') + 1));
    }
}

// Floods a server of each kind in turn, at info and at debug level, then checks that a well-behaved client is
// still served both ways.
template <template <typename> class Server, template <typename> class Client>
void floodServerAndServe(const std::string& label, std::initializer_list<const char*> kinds, int threads)
{
    for (const int level : {2, 1})
    {
        for (const char* kind : kinds)
        {
            SCOPED_TRACE(std::string(kind) + " at level " + std::to_string(level));
            auto server = withFreePort([threads](uint16_t port) {
                auto made = std::make_unique<Server<std::string>>("127.0.0.1", port, threads);
                if (!made->isReadyToRun() || !made->run())
                    made.reset();
                return made;
            });
            ASSERT_TRUE(server);
            ResidentPeak memory;
            const LogLineBound bound;
            std::string rounds;
            std::vector<TimedLog::Line> lines;
            {
                TimedLog log(level);
                rounds = flood(kind, portOf(*server));
                lines = log.lines();
            }
            expectLimited(label + ", " + kind + ", level " + std::to_string(level), lines, bound, rounds);
            EXPECT_LT(memory.growth(), kShadowFactor * 64 * kMiB) << memory.growth() / kMiB << " MiB";

            ASSERT_TRUE(eventually([&] { return server->connectedClients() == 0; }));
            Collector<std::string> atServer(server->signalReceived);
            Client<std::string> client("127.0.0.1", portOf(*server));
            Collector<std::string> atClient(client.signalReceived);
            ASSERT_TRUE(client.connect(5000));
            ASSERT_TRUE(eventually([&] { return server->connectedClients() == 1; }));
            client.sendMessage("ping");
            ASSERT_TRUE(atServer.waitFor(1));
            server->sendMessage("pong");
            ASSERT_TRUE(atClient.waitFor(1));
        }
    }
}

// TCP server: clients that connect and leave, reset at once, or send and reset.
TEST(PeerFlood, TcpServerLogsEachKindOnceASecondAndServesAfterwards)
{
    floodServerAndServe<Network::TCPSocketServer, Network::TCPSocketClient>(
        "TCP server", {"tcp-leave", "tcp-reset", "tcp-send-reset"}, 1);
}

// WebSocket server: clients that send an unmasked frame, close properly, never upgrade, or reset at once.
TEST(PeerFlood, WebsocketServerLogsEachKindOnceASecondAndServesAfterwards)
{
    floodServerAndServe<Network::WebsocketServer, Network::WebsocketClient>(
        "WebSocket server", {"ws-unmasked", "ws-close", "ws-bad-upgrade", "tcp-reset"}, 2);
}

// UDP: a socket that answers every datagram, against senders that are gone before the answer comes. Where
// the system reports each answer's failure on the next receive (Linux does so only for a connected socket,
// other systems for any), every datagram of such a peer makes a receive fail: the test hands the receives
// that error while the flood runs.
TEST(PeerFlood, UdpSocketLogsEachKindOnceASecondAndServesAfterwards)
{
    const uint16_t own = freePort(PortKind::Udp);
    Network::UDPSocket<std::string> socket("127.0.0.1", freePort(PortKind::Udp), "127.0.0.1", own);
    SignalReceiver answering;
    socket.signalReceived.connect(&answering, [&](std::shared_ptr<const std::string> message) {
        socket.sendMessage(*message);
    });
    ASSERT_TRUE(socket.run());
    ResidentPeak memory;
    const LogLineBound bound;
    TimedLog log;
    std::atomic<bool> flooding{true};
    std::thread failing([&] {
        while (flooding)
        {
            Network::Detail::UdpTestAccess::failNextReceive(socket, ECONNREFUSED);
            std::this_thread::yield();
        }
    });
    const std::string rounds = flood("udp-vanish", own);
    flooding = false;
    failing.join();
    expectLimited("UDP socket, udp-vanish", log.lines(), bound, rounds);
    EXPECT_LT(memory.growth(), kShadowFactor * 64 * kMiB) << memory.growth() / kMiB << " MiB";

    // A peer that stays gets its answer.
    const uint16_t peerPort = freePort(PortKind::Udp);
    Network::UDPSocket<std::string> peer("127.0.0.1", own, "127.0.0.1", peerPort);
    Collector<std::string> answers(peer.signalReceived);
    ASSERT_TRUE(peer.run());
    ASSERT_TRUE(eventually([&] {
        peer.sendMessage("ping");
        return answers.waitFor(1, std::chrono::milliseconds(100));
    }));
    answering.disconnectAll();
}
