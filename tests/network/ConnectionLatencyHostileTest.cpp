// The latency test's sender against peers that misbehave: one that reads but never echoes, one that reads
// slowly, one that echoes every line twice and one that echoes other lines' ids. Each row holds the tool to
// its bounds: memory, figures that are never negative, a prompt destruction. The exact counting of repeated
// and impossible echoes is checked against a stub connection; a sender without a peer (nothing listens, no
// client came) against its CPU time and the ids its peer gets once it comes.
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ServerConnectionBase.h"
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/WebsocketClient.h"

#include "FreePort.h"

#include "LatencyTestSupport.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/testing/LogLineBound.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::ConnectionLatencyMeasuringAlgorithm;

namespace
{
    using Algorithm = ConnectionLatencyMeasuringAlgorithm;
    using Clock = std::chrono::steady_clock;
    using Text = std::shared_ptr<const std::string>;
    constexpr long long kMiB = 1024 * 1024;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr bool kSanitized = true;
    constexpr auto kDestroyBound = std::chrono::milliseconds(500);
#else
    constexpr bool kSanitized = false;
    constexpr auto kDestroyBound = std::chrono::milliseconds(100);
#endif

    // Counts what a text signal carries, in lines ("\n"), without keeping it: a sender at full speed passes
    // millions of them.
    class LineCounter : public SignalReceiver
    {
    public:
        explicit LineCounter(const Network::TypedConnectionBase<std::string>::MessageSignal& signal)
        {
            signal.connect(this, [this](Text message) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_lines += size_t(std::count(message->begin(), message->end(), '\n'));
                }
                m_changed.notify_all();
            });
        }
        ~LineCounter() override { disconnectAll(); }

        bool waitFor(size_t lines, std::chrono::milliseconds bound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_lines >= lines; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        size_t m_lines = 0;
    };

    std::string line(int64_t time, int32_t id)
    {
        return "[TIMESTAMP]:" + std::to_string(time) + "[ID]:" + std::to_string(id) + "\n";
    }

    size_t timestampLines(const std::vector<std::string>& sent)
    {
        return size_t(std::count_if(sent.begin(), sent.end(),
                                    [](const std::string& text) { return text.rfind("[TIMESTAMP]:", 0) == 0; }));
    }

    // Wakes every 2 ms for as long as it lives and keeps how late it woke at worst: how long this machine made a
    // thread that was due wait meanwhile. A destruction hands over to its connection's thread and back; a busy
    // machine stretches each of those hand-overs as much (on two cores beside a busy process per core, a prompt
    // destruction once took 209 ms).
    class LatenessWitness
    {
    public:
        LatenessWitness()
            : m_thread([this] {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  auto due = Clock::now();
                  for (;;)
                  {
                      due += std::chrono::milliseconds(2);
                      if (m_stopped.wait_until(lock, due, [this] { return m_stop; }))
                          return;
                      const auto now = Clock::now();
                      m_worst = std::max(m_worst, now - due);
                      // A late wake-up starts a new grid: one wait counts once.
                      due = std::max(due, now);
                  }
              })
        {
        }
        ~LatenessWitness() { worst(); }

        // Ends the witness; the worst lateness it saw.
        Clock::duration worst()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_stopped.notify_all();
            if (m_thread.joinable())
                m_thread.join();
            return m_worst;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_stopped;
        bool m_stop = false;
        Clock::duration m_worst{};  // the witness thread's until it is joined
        std::thread m_thread;
    };

    class ConnectionLatencyHostileTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { registerTestProtocols(); }
    };

    // Every row runs the sender over our TCP client against the Python peer, then stops and destroys it.
    TEST_F(ConnectionLatencyHostileTest, HostilePeersKeepTheSenderBounded)
    {
        enum class Until
        {
            LinesWritten,  // our client wrote this many lines
            PeerRead,      // the peer read this many times 256 KiB
            EchoLines,     // this many lines came back
        };
        struct Row
        {
            const char* name;
            const char* protocol;
            std::vector<std::string> peer;
            uint64_t intervalMs;
            Until until;
            size_t lines;
        };
        // Without the bounds the first two rows grew the process by hundreds of MiB (every send time kept,
        // the queue unbounded) and took up to seconds to destroy; the last two logged a negative lost count and
        // a negative average.
        const Row rows[] = {
            {"reads but never echoes, 0 ms", "TCP Socket Client", {"sink"}, 0, Until::LinesWritten,
             kSanitized ? 200000 : 2000000},
            // About 400 KB/s, some 10,000 lines a second, while the loop could make a million.
            {"reads slowly, 0 ms", "TCP Socket Client", {"slow"}, 0, Until::LinesWritten, kSanitized ? 5000 : 20000},
            // The WebSocket client emits no signalSent: the row waits for the peer's progress, as long as the
            // TCP row's lines take to trickle through. Its destruction waits for the closing handshake, which
            // the peer does not answer in time: the client's own 5 s limit bounds it.
            {"WebSocket, reads slowly, 0 ms", "Websocket Client", {"ws-slow"}, 0, Until::PeerRead, 3},
            {"echoes every line twice", "TCP Socket Client", {"double"}, 20, Until::EchoLines, 100},
            {"echoes with ids five lines ahead", "TCP Socket Client", {"shift", "5"}, 20, Until::EchoLines, 60},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LatenessWitness witness;
            LogCapture log(2);
            PeerProcess peer(PeerProcess::python("latency_peer.py", row.peer));
            const int port = peer.port();
            ASSERT_GT(port, 0);
            ResidentPeak resident;
            auto algorithm = std::make_unique<Algorithm>();
            setSettings(*algorithm, std::string("Recorded ") + row.protocol,
                        {{"host", std::string("127.0.0.1")}, {"hostPort", port}});
            algorithm->compute();
            ASSERT_EQ(algorithm->status(), 0);
            auto* client = dynamic_cast<Network::ClientConnectionBase<std::string>*>(CreatedConnections::instance().last());
            ASSERT_NE(client, nullptr);
            ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
            auto* bounded = dynamic_cast<Network::BoundedOutgoingQueue*>(client);
            ASSERT_NE(bounded, nullptr);
            LineCounter written(client->signalSent);
            LineCounter echoed(client->signalReceived);

            algorithm->p_timeBetweenMessagesMs.setValue(row.intervalMs);
            algorithm->start();
            ASSERT_TRUE(peer.waitForLine("SEEN 50", std::chrono::milliseconds(30000)));
            switch (row.until)
            {
            case Until::LinesWritten:
                ASSERT_TRUE(written.waitFor(row.lines, std::chrono::milliseconds(60000)));
                break;
            case Until::PeerRead:
                ASSERT_TRUE(peer.waitForLine("READ " + std::to_string(row.lines), std::chrono::milliseconds(60000)));
                break;
            case Until::EchoLines:
                ASSERT_TRUE(echoed.waitFor(row.lines, std::chrono::milliseconds(30000)));
                break;
            }
            // Without the loop's wait the queue would have run past its cap and the connection been closed.
            EXPECT_TRUE(client->isConnected());
            EXPECT_LE(bounded->outgoingBytes(), 512u * 1024u) << "the loop keeps its own backlog short";
            algorithm->stop();
            EXPECT_EQ(log.countContaining("bytes would wait for the server"), 0) << "the loop waited for room";

            const auto start = Clock::now();
            algorithm.reset();
            const auto destroyed = Clock::now() - start;
            const Clock::duration late = witness.worst();
            // A destruction that waited for the peer to take the backlog would take seconds: the bound is the
            // destruction's own figure on an idle machine, plus two of the longest waits the machine imposed on a
            // thread during the row (the hand-over to the connection's thread and back).
            const bool websocket = std::string(row.protocol) == "Websocket Client";
            const auto ms = [](Clock::duration d) {
                return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
            };
            std::printf("[ destroy ] %s: %lld ms (a thread waited up to %lld ms meanwhile)\n", row.name, ms(destroyed),
                        ms(late));
            EXPECT_LT(destroyed, (websocket ? std::chrono::milliseconds(5000) + kDestroyBound : kDestroyBound) + 2 * late)
                << ms(destroyed) << " ms; a thread waited up to " << ms(late) << " ms";
            // The shadow memory of a sanitizer grows with every byte touched: only the plain build's figure
            // says what the tool holds: 8 MiB of send times, a short queue and the allocator's slack.
            if (!kSanitized)
            {
                EXPECT_LT(resident.growth(), 64 * kMiB) << resident.growth() / kMiB << " MiB";
            }

            for (const std::string& message : log.messages())
            {
                EXPECT_EQ(message.find("Lost Echo Messages: -"), std::string::npos) << message;
                EXPECT_EQ(message.find("Latency: -"), std::string::npos) << message;
            }
            EXPECT_LE(log.countContaining("Echoes not counted: "), 1);
            if (row.until == Until::EchoLines)
            {
                // Every line in flight counts as lost, but no more than were sent.
                const auto lost = loggedNumber(log, "Lost Echo Messages: ");
                if (lost)
                {
                    EXPECT_GE(*lost, 0.0);
                }
            }
            if (row.peer.front() == "shift")
            {
                EXPECT_EQ(log.countContaining("Echoes not counted: "), 1);
            }
            if (row.peer.front() == "double")
            {
                ASSERT_TRUE(loggedNumber(log, "Lost Echo Messages: "));
                const auto average = loggedNumber(log, "Average Echo Latency: ");
                ASSERT_TRUE(average);
                EXPECT_GE(*average, 0.0);
            }
            peer.writeLine("");
        }
    }

    // Exact counts against a stub: of 40 lines sent, the first 20 come back twice each and one echo names a
    // line that was sent only after the echo arrived. The 20 count once each, the impossible one not at all
    // (one warning), and the lost count is what was sent less what counted.
    TEST_F(ConnectionLatencyHostileTest, AnEchoCountsOnceAndOneBeforeItsLineNotAtAll)
    {
        LogCapture log(2);
        auto algorithm = std::make_unique<Algorithm>();
        algorithm->p_connectionProtocol.setValue("Loopback Stub");
        algorithm->compute();
        StubConnection* stub = lastStub();
        ASSERT_NE(stub, nullptr);
        algorithm->p_timeBetweenMessagesMs.setValue(1);
        algorithm->start();
        ASSERT_TRUE(stub->waitForSent([](const auto& sent) { return timestampLines(sent) >= 20; }));
        std::vector<std::string> first;
        for (const std::string& text : stub->sent())
            if (text.rfind("[TIMESTAMP]:", 0) == 0 && first.size() < 20)
                first.push_back(text);
        for (const std::string& text : first)
        {
            stub->deliver(text);
            stub->deliver(text);
        }
        // An id at least 15 lines ahead: sent some milliseconds after this echo arrives.
        const size_t ahead = timestampLines(stub->sent()) + 15;
        stub->deliver(line(0, int32_t(ahead)));
        ASSERT_TRUE(stub->waitForSent([&](const auto& sent) { return timestampLines(sent) >= ahead + 5; }));
        algorithm->stop();
        const size_t sent = timestampLines(stub->sent());

        const auto lost = loggedNumber(log, "Lost Echo Messages: ");
        ASSERT_TRUE(lost);
        EXPECT_EQ(*lost, double(sent - 20));
        const auto average = loggedNumber(log, "Average Echo Latency: ");
        ASSERT_TRUE(average);
        EXPECT_GE(*average, 0.0);
        EXPECT_EQ(log.count(3, "", "Echoes not counted: 1 came back before their line was sent"), 1);
        // Averaging again finds nothing left to count twice.
        EXPECT_EQ(algorithm->averageLatency(), -1);
    }

    // The first whole line a text signal carries, and how many lines came in all.
    class FirstLine : public SignalReceiver
    {
    public:
        explicit FirstLine(const Network::TypedConnectionBase<std::string>::MessageSignal& signal)
        {
            signal.connect(this, [this](Text message) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_first.empty())
                    {
                        m_pending += *message;
                        const size_t end = m_pending.find('\n');
                        if (end != std::string::npos)
                            m_first = m_pending.substr(0, end + 1);
                    }
                    m_lines += size_t(std::count(message->begin(), message->end(), '\n'));
                }
                m_changed.notify_all();
            });
        }
        ~FirstLine() override { disconnectAll(); }

        bool waitFor(size_t lines)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWaitBound, [&] { return m_lines >= lines; });
        }
        std::string first() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_first;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::string m_pending;
        std::string m_first;
        size_t m_lines = 0;
    };

    // At 0 ms, a sender whose client found nothing listening, or whose server no client has joined, spun a
    // whole core for the whole test and numbered lines that went nowhere. It waits instead, with next to no
    // CPU time, and once its peer comes the lines flow as fast as asked, starting from id 0: none was made
    // while nobody could get it.
    TEST_F(ConnectionLatencyHostileTest, WithoutAPeerTheSenderWaitsAndSendsOnceOneComes)
    {
        struct Row
        {
            const char* name;
            const char* sender;
            const char* peer;
        };
        const Row rows[] = {
            {"TCP client, nothing listens", "TCP Socket Client", "TCP Socket Server"},
            {"TCP server, no client", "TCP Socket Server", "TCP Socket Client"},
            {"WebSocket server, no client", "Websocket Server", "Websocket Client"},
        };
        const auto window = std::chrono::milliseconds(400);
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            const uint16_t port = freePort();
            const std::vector<std::pair<std::string, Properties::Value>> settings = {
                {"host", std::string("127.0.0.1")}, {"hostPort", int(port)}};
            auto algorithm = std::make_unique<Algorithm>();
            setSettings(*algorithm, std::string("Recorded ") + row.sender, settings);
            algorithm->compute();
            ASSERT_EQ(algorithm->status(), 0);
            auto* client = dynamic_cast<Network::ClientConnectionBase<std::string>*>(CreatedConnections::instance().last());
            auto* server = dynamic_cast<Network::ServerConnectionBase<std::string>*>(CreatedConnections::instance().last());
            ASSERT_TRUE(client || server);
            ASSERT_FALSE(client && client->isConnected());
            ASSERT_FALSE(server && server->connectedClients() > 0);

            algorithm->p_timeBetweenMessagesMs.setValue(0);
            algorithm->start();
            // A measurement over a fixed stretch, not a synchronisation: a spinning loop takes it all.
            const auto cpuBefore = processCpuTime();
            const auto wallBefore = Clock::now();
            std::this_thread::sleep_for(window);
            const std::chrono::duration<double> wall = Clock::now() - wallBefore;
            const std::chrono::duration<double> cpu = processCpuTime() - cpuBefore;
            std::cout << row.name << ": " << cpu.count() * 1000.0 << " ms of CPU time in " << wall.count() * 1000.0
                      << " ms without a peer\n";
            EXPECT_LT(cpu.count(), 0.5 * wall.count());

            // The peer: a server on the port the client tried (which then connects anew), or a client of the
            // server, made unconnected so that nothing it gets comes before the line watcher.
            std::unique_ptr<Network::TypedConnectionBase<std::string>> peer;
            const std::string peerKind = row.peer;
            if (peerKind == "TCP Socket Client")
                peer = std::make_unique<Network::TCPSocketClient<std::string>>("127.0.0.1", port);
            else if (peerKind == "Websocket Client")
                peer = std::make_unique<Network::WebsocketClient<std::string>>("127.0.0.1", port);
            else
            {
                Properties peerSettings = *Network::ConnectionFactory<std::string>::instance().connectionProperties(peerKind);
                for (const auto& [key, value] : settings)
                    peerSettings.setValue(key, value);
                peer = Network::ConnectionFactory<std::string>::instance().createConnection(peerKind, peerSettings);
            }
            ASSERT_NE(peer, nullptr);
            FirstLine received(peer->signalReceived);
            if (client)
            {
                ASSERT_TRUE(client->connect(5000));
            }
            else
            {
                ASSERT_TRUE(dynamic_cast<Network::ClientConnectionBase<std::string>&>(*peer).connect(5000));
            }
            ASSERT_TRUE(received.waitFor(kSanitized ? 2000 : 20000));
            EXPECT_EQ(algorithm->processStringMessage(received.first()).first, 0) << received.first();
            algorithm.reset();
            peer.reset();
        }
    }

    // A listening socket on 127.0.0.1 that holds a port for the test.
    class TakenPort
    {
    public:
        TakenPort()
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(m_fd, 4) == 0 &&
                ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                m_port = ntohs(address.sin_port);
        }
        ~TakenPort() { ::close(m_fd); }
        TakenPort(const TakenPort&) = delete;
        TakenPort& operator=(const TakenPort&) = delete;
        int port() const { return m_port; }

    private:
        int m_fd = -1;
        int m_port = 0;
    };

    // A sender that serves on a port it cannot bind has no test to run: compute fails and says why. Before,
    // it returned 0 and waited for a client that could never come.
    TEST_F(ConnectionLatencyHostileTest, AServerWhosePortIsTakenFailsCompute)
    {
        for (const char* protocol : {"TCP Socket Server", "Websocket Server"})
        {
            SCOPED_TRACE(protocol);
            TakenPort taken;
            ASSERT_GT(taken.port(), 0);
            LogCapture log(2);
            Algorithm algorithm;
            setSettings(algorithm, protocol, {{"host", std::string("127.0.0.1")}, {"hostPort", taken.port()}});
            algorithm.compute();
            EXPECT_NE(algorithm.status(), 0);
            bool named = false;
            for (const Log::Record& record : log.records())
                named = named || (record.level == 4 && record.category == "ConnectionLatencyTestAlgorithm" &&
                                  record.message.find("Address already in use") != std::string::npos);
            EXPECT_TRUE(named) << "compute's error line names the reason";
        }
    }

    // The churn's length: VELTRANO_CHURN_SECONDS, 20 s by default.
    double churnSeconds()
    {
        const char* text = std::getenv("VELTRANO_CHURN_SECONDS");
        const double seconds = text ? std::atof(text) : 0.0;
        return seconds > 0 ? seconds : 20.0;
    }

    // The sender as "TCP Socket Server" at 0 ms, against a client that connects, echoes for 100 ms and leaves,
    // again and again, and against one that never reads. Before, the churn grew the process by some 700 MB in
    // 20 s (each leaving client's queue of up to 64 MiB of lines, at three times that in memory, went on being
    // written and failing, a "Broken pipe" line a write) and destroying the tool took 2.7 s; the mute client
    // cost 205 MB before the server's cap closed it. Now the loop waits while the server's queue is over its
    // backlog bound, a leaving client's queue goes with it, and the tool goes at once.
    TEST_F(ConnectionLatencyHostileTest, AServingSenderStaysBoundedUnderChurnAndAgainstAMuteClient)
    {
        const double seconds = churnSeconds();
        for (const char* role : {"mute", "churn"})
        {
            SCOPED_TRACE(role);
            const LogLineBound lineBound;
            LogCapture log(2);
            ResidentPeak resident;
            const long long residentBefore = ResidentPeak::residentBytes();
            auto algorithm = std::make_unique<Algorithm>();
            const uint16_t port = freePort();
            setSettings(*algorithm, "Recorded TCP Socket Server",
                        {{"host", std::string("127.0.0.1")}, {"hostPort", int(port)}});
            algorithm->compute();
            ASSERT_EQ(algorithm->status(), 0);
            auto* server =
                dynamic_cast<Network::ServerConnectionBase<std::string>*>(CreatedConnections::instance().last());
            ASSERT_NE(server, nullptr);
            auto* bounded = dynamic_cast<Network::BoundedOutgoingQueue*>(server);
            EXPECT_NE(bounded, nullptr) << "the server tells the loop how much waits";
            algorithm->p_timeBetweenMessagesMs.setValue(0);
            algorithm->start();

            const std::string portText = std::to_string(port);
            const bool churn = std::string(role) == "churn";
            PeerProcess peer(PeerProcess::python(
                "latency_peer.py", churn ? std::vector<std::string>{"churn", portText, std::to_string(seconds)}
                                         : std::vector<std::string>{"mute", portText}));
            if (churn)
            {
                EXPECT_TRUE(peer.waitForLine("SEEN 50", std::chrono::milliseconds(30000)));
                const auto rounds =
                    peer.waitForLine("ROUNDS", std::chrono::milliseconds(int(seconds * 1000) + 30000));
                ASSERT_TRUE(rounds);
                std::cout << "churn: " << *rounds << " in " << seconds << " s" << std::endl;
            }
            else
            {
                ASSERT_TRUE(peer.waitForLine("CONNECTED"));
                // The loop stops at its backlog bound; without the wait the server's cap would close the client
                // after 64 MiB of lines.
                EXPECT_TRUE(eventually(
                    [&] {
                        return (bounded && bounded->outgoingBytes() > 256 * 1024) ||
                               log.countContaining("bytes would wait for it") > 0;
                    },
                    std::chrono::milliseconds(60000)));
                EXPECT_EQ(log.countContaining("bytes would wait for it"), 0);
                EXPECT_EQ(server->connectedClients(), 1u);
            }
            const long long residentAfter = ResidentPeak::residentBytes();
            algorithm->stop();
            const auto start = Clock::now();
            algorithm.reset();
            const auto destroyed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            peer.writeLine("");
            // Warnings and errors by kind: the text without its numbers, a count standing for its last line.
            const std::vector<Log::Record> errors = log.recordsAtLeast(3);
            const auto kinds = LogLineBound::byShape(errors);
            const size_t perKind = lineBound.perKey();
            std::cout << "FIGURE latency tool as TCP server, " << role << ": resident " << residentBefore / kMiB
                      << " MiB before, " << residentAfter / kMiB << " MiB at the end, peak growth "
                      << resident.growth() / kMiB << " MiB; destroyed in " << destroyed.count() << " ms; "
                      << errors.size() << " warning and error lines in " << lineBound.seconds()
                      << " s (at most " << perKind << " a kind)" << std::endl;
            for (const auto& [kind, count] : kinds)
                std::cout << "    " << count << " x " << kind << std::endl;
            EXPECT_LT(destroyed, std::chrono::milliseconds(kSanitized ? 1500 : 500));
            if (!kSanitized)
            {
                // The send times (8 MiB), short queues and the allocator's slack; the cap's real cost is some
                // 200 MiB.
                EXPECT_LT(resident.growth(), 64 * kMiB) << resident.growth() / kMiB << " MiB";
            }
            // Each kind within what the log's repeat limit lets one kind write in the time it had: without the
            // limit, a line a failed write.
            for (const auto& [kind, count] : kinds)
                EXPECT_LE(count, perKind) << kind;
        }
    }
}
