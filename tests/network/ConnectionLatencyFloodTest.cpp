// The latency tool against peers that repeat its own protocol or take nothing, over each connection kind it
// can use: a peer that sends "STOP" as fast as it can gets no answer (no test is running) and writes a
// handful of lines, not one a word; a peer that never reads leaves the paused sender idle. Before, a STOP
// flood logged one error line and sent one "Latency: " answer for every read (some 40,000 a second), and the
// paused sender looked at its queue every millisecond. VELTRANO_FLOOD_SECONDS sets the flood's length (3 s by
// default); each row prints its figure.
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ServerConnectionBase.h"

#include "FreePort.h"
#include "LatencyTestSupport.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/testing/LogLineBound.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::ConnectionLatencyMeasuringAlgorithm;

namespace
{
    using Algorithm = ConnectionLatencyMeasuringAlgorithm;
    using Clock = std::chrono::steady_clock;
    const Properties::Value kLoopback = std::string("127.0.0.1");

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif

    double floodSeconds()
    {
        const char* text = std::getenv("VELTRANO_FLOOD_SECONDS");
        const double seconds = text ? std::atof(text) : 0.0;
        return seconds > 0 ? seconds : 3.0;
    }

    // One connection kind of the tool and the peer that matches it.
    struct Kind
    {
        const char* name;
        const char* protocol;   // the tool's connection
        const char* transport;  // the peer's: tcp, ws or udp
        bool toolServes;        // the peer connects to the tool (else the tool to the peer)
    };

    const Kind kKinds[] = {
        {"TCP server", "TCP Socket Server", "tcp", true},
        {"TCP client", "TCP Socket Client", "tcp", false},
        {"WebSocket server", "Websocket Server", "ws", true},
        {"WebSocket client", "Websocket Client", "ws", false},
        {"UDP", "UDP Socket", "udp", false},
    };

    // A tool connected to a peer process of protocol_flood_peer.py doing `action`.
    class Session
    {
    public:
        Session(const Kind& kind, const std::string& action, const std::string& seconds)
        {
            m_algorithm = std::make_unique<Algorithm>();
            const std::string protocol = std::string("Recorded ") + kind.protocol;
            const std::string transport = kind.transport;
            if (transport == "udp")
            {
                m_peer = std::make_unique<PeerProcess>(
                    PeerProcess::python("protocol_flood_peer.py", {"udp", "0", action, seconds}));
                m_ownPort = freePort(PortKind::Udp);
                const int peerPort = m_peer->port();
                // The peer learns our port from the first line it reads.
                setSettings(*m_algorithm, protocol,
                            {{"ownIp", kLoopback}, {"ownPort", int(m_ownPort)}, {"peerIp", kLoopback},
                             {"peerPort", peerPort}});
                m_algorithm->compute();
                m_ready = m_algorithm->status() == 0 && peerPort > 0;
                return;
            }
            if (kind.toolServes)
            {
                // A port found free may be taken by a test beside this one before the server listens: another.
                uint16_t port = 0;
                for (int attempt = 0; attempt < 5; ++attempt)
                {
                    port = freePort();
                    setSettings(*m_algorithm, protocol, {{"host", kLoopback}, {"hostPort", int(port)}});
                    m_algorithm->compute();
                    if (m_algorithm->status() == 0)
                        break;
                }
                if (m_algorithm->status() != 0)
                    return;
                m_peer = std::make_unique<PeerProcess>(PeerProcess::python(
                    "protocol_flood_peer.py", {transport, std::to_string(port), action, seconds}));
                auto* server = dynamic_cast<Network::ServerConnectionBase<std::string>*>(connection());
                m_ready = server && eventually([&] { return server->connectedClients() > 0; });
                return;
            }
            m_peer = std::make_unique<PeerProcess>(
                PeerProcess::python("protocol_flood_peer.py", {transport, "0", action, seconds}));
            const int port = m_peer->port();
            if (port <= 0)
                return;
            setSettings(*m_algorithm, protocol,
                        {{"host", kLoopback}, {"hostPort", port}, {"connectionTimeout", 5000}});
            m_algorithm->compute();
            auto* client = dynamic_cast<Network::ClientConnectionBase<std::string>*>(connection());
            m_ready = m_algorithm->status() == 0 && client && eventually([&] { return client->isConnected(); });
        }

        ~Session()
        {
            // The peer goes first: a connection whose peer is gone closes at once.
            m_peer.reset();
            m_algorithm.reset();
        }

        bool ready() const { return m_ready; }
        Algorithm& algorithm() { return *m_algorithm; }
        PeerProcess& peer() { return *m_peer; }
        Network::TypedConnectionBase<std::string>* connection() const { return CreatedConnections::instance().last(); }
        uint16_t ownPort() const { return m_ownPort; }

    private:
        std::unique_ptr<Algorithm> m_algorithm;
        std::unique_ptr<PeerProcess> m_peer;
        uint16_t m_ownPort = 0;
        bool m_ready = false;
    };

    class ConnectionLatencyFloodTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { registerTestProtocols(); }
    };

    // A peer that sends "STOP" as fast as it can, with no test running: every word used to end a test that did
    // not exist, with an error line and an answer each.
    TEST_F(ConnectionLatencyFloodTest, AStopFloodGetsNoAnswersAndAHandfulOfLines)
    {
        const double seconds = floodSeconds();
        for (const Kind& kind : kKinds)
        {
            SCOPED_TRACE(kind.name);
            const LogLineBound lineBound;
            LogCapture log(2);
            auto session = std::make_unique<Session>(kind, "flood", std::to_string(seconds));
            ASSERT_TRUE(session->ready());
            if (std::string(kind.transport) == "udp")
            {
                ASSERT_TRUE(session->peer().writeLine(std::to_string(session->ownPort())));
            }
            const auto done = session->peer().waitForLine(
                "DONE", std::chrono::milliseconds(int(seconds * 1000) + (kSanitized ? 60000 : 30000)));
            ASSERT_TRUE(done);
            unsigned long long sent = 0, replies = 0;
            std::istringstream(done->substr(std::string("DONE SENT ").size())) >> sent;
            const size_t at = done->find("REPLIES ");
            ASSERT_NE(at, std::string::npos);
            replies = std::stoull(done->substr(at + 8));
            session.reset();

            const auto records = log.records();
            const auto byShape = LogLineBound::byShape(records);
            const size_t perKind = lineBound.perKey();
            std::cout << "FIGURE latency tool as " << kind.name << ", STOP flood of " << seconds << " s: " << sent
                      << " STOPs sent, " << replies << " answers, " << records.size() << " lines in "
                      << lineBound.seconds() << " s (at most " << perKind << " a kind)" << std::endl;
            for (const auto& [text, count] : byShape)
                std::cout << "    " << count << " x " << text << std::endl;
            EXPECT_GT(sent, 1000u);
            EXPECT_EQ(replies, 0u) << "no test was running";
            // The connection's few lines, then the ignored STOPs: one kind, within what the log's repeat limit
            // lets a kind write in the time the tool took over them (a sanitizer's tool reads the flood for
            // longer than the peer sends it). Before, a line a read.
            EXPECT_LE(records.size(), 7 + perKind);
        }
    }

    // A peer that starts a test and then sends lines that all differ, at info and at debug level: every line a
    // peer's words cause is limited by its kind and source, not its text. Before, at debug level each line was
    // a "Forwarding: <peer text>" line of its own (195,514 in 8 s over TCP, 29,736 over UDP).
    TEST_F(ConnectionLatencyFloodTest, DistinctLinesMakeBoundedLinesAtEveryLevel)
    {
        const double seconds = floodSeconds();
        for (const int level : {2, 1})
            for (const Kind& kind : kKinds)
            {
                SCOPED_TRACE(std::string(kind.name) + " at level " + std::to_string(level));
                const LogLineBound lineBound;
                LogCapture log(level);
                auto session = std::make_unique<Session>(kind, "lines", std::to_string(seconds));
                ASSERT_TRUE(session->ready());
                if (std::string(kind.transport) == "udp")
                {
                    ASSERT_TRUE(session->peer().writeLine(std::to_string(session->ownPort())));
                }
                const auto begin = Clock::now();
                const auto done = session->peer().waitForLine(
                    "DONE", std::chrono::milliseconds(int(seconds * 1000) + (kSanitized ? 60000 : 30000)));
                ASSERT_TRUE(done);
                unsigned long long sent = 0;
                std::istringstream(done->substr(std::string("DONE SENT ").size())) >> sent;
                session.reset();
                const double spent = std::chrono::duration<double>(Clock::now() - begin).count();
                Log::flushHeld();

                const auto records = log.records();
                std::map<std::string, int> byText;
                uint64_t stoodFor = 0;
                size_t longest = 0;
                for (const Log::Record& record : records)
                {
                    ++byText[std::to_string(record.level) + " " + record.category + ": " + record.message.substr(0, 40)];
                    stoodFor += record.count;
                    longest = std::max(longest, record.message.size());
                }
                std::cout << "FIGURE latency tool as " << kind.name << " at level " << level << ", " << sent
                          << " distinct lines in " << seconds << " s: " << records.size() << " log lines ("
                          << records.size() * 8.0 / spent << " per 8 s), standing for " << stoodFor << std::endl;
                for (const auto& [text, count] : byText)
                    std::cout << "    " << count << " x " << text << std::endl;
                EXPECT_GT(sent, 1000u);
                // A handful of kinds (connection, forwarded lines, reads, datagrams), each within what the log's
                // repeat limit lets a kind write in the time it had (the flush wrote the counts still held).
                EXPECT_LE(records.size(), 20 + 8 * lineBound.perKey());
                EXPECT_LE(longest, Log::kMaxMessageBytes + 64);
            }
    }

    // A peer that connects and never reads: the sender fills its backlog and waits for room without looking
    // again and again (UDP has no queue to wait for).
    TEST_F(ConnectionLatencyFloodTest, ASenderPausedByAMutePeerTakesNoCpuTime)
    {
        const auto window = std::chrono::milliseconds(2000);
        for (const Kind& kind : kKinds)
        {
            if (std::string(kind.transport) == "udp")
                continue;
            SCOPED_TRACE(kind.name);
            Session session(kind, "mute", "0");
            ASSERT_TRUE(session.ready());
            ASSERT_TRUE(session.peer().waitForLine("CONNECTED"));
            auto* bounded = dynamic_cast<Network::BoundedOutgoingQueue*>(session.connection());
            ASSERT_NE(bounded, nullptr);
            session.algorithm().p_timeBetweenMessagesMs.setValue(0);
            session.algorithm().start();
            ASSERT_TRUE(eventually([&] { return bounded->outgoingBytes() > 256 * 1024; },
                                   std::chrono::milliseconds(60000)));
            // The kernel's send buffer keeps growing for a while and takes what the loop makes meanwhile; the
            // figure is for the pause that follows, once what waits no longer changes.
            size_t waiting = bounded->outgoingBytes();
            auto unchangedSince = Clock::now();
            ASSERT_TRUE(eventually(
                [&] {
                    const size_t now = bounded->outgoingBytes();
                    if (now != waiting)
                    {
                        waiting = now;
                        unchangedSince = Clock::now();
                    }
                    return Clock::now() - unchangedSince > std::chrono::milliseconds(300);
                },
                std::chrono::milliseconds(60000)));
            // A measurement over a fixed stretch, not a synchronisation: a loop that keeps looking takes its
            // share of it.
            const auto cpuBefore = processCpuTime();
            const auto wallBefore = Clock::now();
            std::this_thread::sleep_for(window);
            const std::chrono::duration<double> wall = Clock::now() - wallBefore;
            const std::chrono::duration<double> cpu = processCpuTime() - cpuBefore;
            std::cout << "FIGURE latency tool as " << kind.name << ", mute peer: " << cpu.count() * 1000.0
                      << " ms of CPU time in " << wall.count() * 1000.0 << " ms, " << bounded->outgoingBytes() / 1024
                      << " KiB waiting" << std::endl;
            EXPECT_LT(cpu.count(), (kSanitized ? 0.08 : 0.03) * wall.count());
            EXPECT_LE(bounded->outgoingBytes(), 512u * 1024u);
            session.algorithm().stop();
        }
    }

    // Over a stub, word by word: a test ends once however often its STOP comes, tests started and stopped in
    // pairs are answered each but logged a handful of times, lines that do not parse are one line an
    // average, and a peer's answer is logged without its line end.
    TEST_F(ConnectionLatencyFloodTest, ATestEndsOnceAndRepeatedWordsMakeAHandfulOfLines)
    {
        const LogLineBound lineBound;
        LogCapture log(2);
        Algorithm algorithm;
        algorithm.p_connectionProtocol.setValue("Loopback Stub");
        algorithm.compute();
        StubConnection* stub = lastStub();
        ASSERT_NE(stub, nullptr);
        std::atomic<int> started{0}, stopped{0};
        algorithm.signalPeerStarted.connect([&] { ++started; });
        algorithm.signalPeerStopped.connect([&] { ++stopped; });
        const auto answers = [&] {
            size_t n = 0;
            for (const std::string& text : stub->sent())
                n += text.rfind("Latency: ", 0) == 0;
            return n;
        };
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();

        stub->deliver("START");
        stub->deliver("START");
        stub->deliver("[TIMESTAMP]:" + std::to_string(now) + "[ID]:0\n");
        for (int i = 0; i < 50; ++i)
            stub->deliver("no time stamp " + std::to_string(i) + "\n");
        for (int i = 0; i < 10000; ++i)
            stub->deliver("STOP");
        EXPECT_EQ(answers(), 1u);
        EXPECT_EQ(started, 1);
        EXPECT_EQ(stopped, 1);
        EXPECT_EQ(log.countContaining("Average Peer Latency: "), 1);
        EXPECT_EQ(log.countContaining("Failed to parse message: 50 of the 51 lines received"), 1);
        // A few single lines, and the ignored STOPs as one kind of the log's repeat limit (a slow machine may
        // take more than a window over them).
        const size_t first = log.records().size();
        EXPECT_LE(first, 6 + lineBound.perKey());

        log.clear();
        for (int i = 0; i < 10000; ++i)
        {
            stub->deliver("START");
            stub->deliver("STOP");
        }
        EXPECT_EQ(answers(), 10001u) << "each test the peer ends is answered";
        EXPECT_EQ(started, 10001);
        EXPECT_EQ(stopped, 10001);
        // A handful of kinds (starts, averages, lost echoes), each limited.
        const size_t pairs = log.records().size();
        EXPECT_LE(pairs, 5 * lineBound.perKey());

        log.clear();
        stub->deliver("START");
        stub->deliver("Latency: 1.500000\r\n");
        EXPECT_EQ(log.count(2, "ConnectionLatencyTestAlgorithm", "Peer Latency: Latency: 1.500000"), 1);
    }
}
