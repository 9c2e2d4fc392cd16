// Our TCP server against independent Python clients, and against our own client: broadcast and
// signalSent, clients leaving by FIN and by reset, a burst in several reads, the soft stop, set-up
// failures, a broadcast one client stops reading and resets, destruction and the reported address; and
// clients that connect and reset at once, thousands of them, which leave the log at a line a second.
#include "Stream/network/TCPSocketServer.h"

#include "Stream/network/TCPSocketClient.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/testing/LogLineBound.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <string>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::TCPSocketClient;
using Network::TCPSocketServer;

namespace
{
    // Records the leaving announcements and what connectedClients said inside their slot.
    class StateCollector : public SignalReceiver
    {
    public:
        template <typename Server>
        explicit StateCollector(Server& server)
        {
            server.signalClientStateChanged.connect(this, [this, &server](bool joined) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_states.push_back(joined);
                    m_countsInSlot.push_back(server.connectedClients());
                }
                m_changed.notify_all();
            });
        }
        ~StateCollector() override { disconnectAll(); }

        bool waitFor(size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWaitBound, [&] { return m_states.size() >= count; });
        }
        std::vector<bool> states() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_states;
        }
        std::vector<size_t> countsInSlot() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_countsInSlot;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<bool> m_states;
        std::vector<size_t> m_countsInSlot;
    };

    // The threads of this process, as the system lists them.
    size_t threadCount()
    {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
            ++count;
        return count;
    }

    template <typename T>
    class TCPSocketServerTest : public ::testing::Test
    {
    protected:
        // A running server on a free port, or null.
        std::unique_ptr<TCPSocketServer<T>> startServer(int threads = 1, const std::string& host = "127.0.0.1")
        {
            std::unique_ptr<TCPSocketServer<T>> server;
            withFreePort([&](uint16_t port) {
                m_port = port;
                server = std::make_unique<TCPSocketServer<T>>(host, port, threads);
                return server->isReadyToRun();
            });
            if (!server->isReadyToRun() || !server->run())
                return nullptr;
            return server;
        }

        // A Python client connected to the server, which lists it once this returns true.
        std::unique_ptr<PeerProcess> startClient(TCPSocketServer<T>& server, size_t listedAfter)
        {
            auto client = std::make_unique<PeerProcess>(
                PeerProcess::python("tcp_client_peer.py", {std::to_string(m_port)}));
            if (!client->waitForLine("CONNECTED") ||
                !eventually([&] { return server.connectedClients() >= listedAfter; }))
                return nullptr;
            return client;
        }

        LogCapture m_log;
        uint16_t m_port = 0;
    };

    using Payloads = ::testing::Types<std::string, ByteBuffer>;
    TYPED_TEST_SUITE(TCPSocketServerTest, Payloads);

    TYPED_TEST(TCPSocketServerTest, BroadcastReachesEveryClientAndSignalSentFiresPerClient)
    {
        using T = TypeParam;
        auto server = this->startServer();
        ASSERT_TRUE(server);
        Collector<T> sent(server->signalSent);
        auto first = this->startClient(*server, 1);
        auto second = this->startClient(*server, 2);
        ASSERT_TRUE(first && second);
        server->sendMessage(payloadOf<T>("to all"));
        for (PeerProcess* client : {first.get(), second.get()})
        {
            ASSERT_TRUE(client->writeLine("expect 6"));
            const auto line = client->waitForLine("GOT");
            ASSERT_TRUE(line);
            EXPECT_EQ(fromHex(field(*line, 1)), "to all");
        }
        ASSERT_TRUE(sent.waitFor(2));
        EXPECT_EQ(sent.texts(), (std::vector<std::string>{"to all", "to all"}));
        EXPECT_EQ(this->m_log.countContaining("Connection established from client 127.0.0.1:"), 2);
        EXPECT_TRUE(this->m_log.recordsAtLeast(3).empty());
    }

    // Both ways of leaving give exactly one false; inside its slot the client is still counted, right
    // after it is not. True is never announced.
    TYPED_TEST(TCPSocketServerTest, ClientsLeavingByFinAndByResetAreAnnouncedOnce)
    {
        for (const char* how : {"fin", "rst"})
        {
            SCOPED_TRACE(how);
            LogCapture log;
            auto server = this->startServer();
            ASSERT_TRUE(server);
            StateCollector states(*server);
            auto staying = this->startClient(*server, 1);
            auto leaving = this->startClient(*server, 2);
            ASSERT_TRUE(staying && leaving);
            ASSERT_TRUE(leaving->writeLine(how));
            ASSERT_TRUE(states.waitFor(1));
            EXPECT_TRUE(eventually([&] { return server->connectedClients() == 1; }));
            EXPECT_EQ(states.states(), std::vector<bool>{false});
            EXPECT_EQ(states.countsInSlot(), std::vector<size_t>{2});
            EXPECT_EQ(log.countContaining(" left: "), 1);
            EXPECT_TRUE(log.recordsAtLeast(3).empty());
        }
    }

    TYPED_TEST(TCPSocketServerTest, BurstFromAClientArrivesAsReadsOfAtMost8192Bytes)
    {
        using T = TypeParam;
        auto server = this->startServer();
        ASSERT_TRUE(server);
        Collector<T> received(server->signalReceived);
        auto client = this->startClient(*server, 1);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->writeLine("burst 20000"));
        ASSERT_TRUE(waitForBytes(received, 20000));
        EXPECT_GE(received.size(), 3u);
        for (const auto& item : received.items())
            EXPECT_LE(item->size(), 8192u);
        EXPECT_EQ(concatenated(received), peerPattern(20000));
    }

    // The stop is soft: not running, but accepting and counting goes on.
    TYPED_TEST(TCPSocketServerTest, AfterStopNewClientsAreStillAcceptedAndCounted)
    {
        auto server = this->startServer();
        ASSERT_TRUE(server);
        auto before = this->startClient(*server, 1);
        ASSERT_TRUE(before);
        EXPECT_TRUE(server->stop());
        EXPECT_FALSE(server->isRunning());
        auto after = this->startClient(*server, 2);
        ASSERT_TRUE(after);
        EXPECT_EQ(server->connectedClients(), 2u);
        EXPECT_EQ(this->m_log.count(1, "TCPSocketServer", "Stopping"), 1);
    }

    // Before the fix, a server whose bind had failed answered isReadyToRun and run true, and a server
    // without I/O threads answered run true; neither ever accepted a client.
    TYPED_TEST(TCPSocketServerTest, SetUpFailuresAndZeroThreadsDoNotRun)
    {
        using T = TypeParam;
        auto holder = this->startServer();
        ASSERT_TRUE(holder);
        {
            LogCapture log;
            TCPSocketServer<T> clash("127.0.0.1", this->m_port, 1);
            EXPECT_FALSE(clash.isReadyToRun());
            const size_t threadsBefore = threadCount();
            EXPECT_FALSE(clash.run());
            EXPECT_EQ(threadCount(), threadsBefore);
            EXPECT_FALSE(clash.isRunning());
            const auto errors = log.recordsAtLeast(3);
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(errors[0].level, 4);
            EXPECT_EQ(errors[0].category, "TCPSocketServer");
            EXPECT_NE(errors[0].message.find(" : bind: "), std::string::npos) << errors[0].message;
            EXPECT_EQ(errors[1].level, 4);
        }
        {
            LogCapture log;
            TCPSocketServer<T> idle("127.0.0.1", freePort(), 0);
            EXPECT_TRUE(idle.isReadyToRun());
            const size_t threadsBefore = threadCount();
            EXPECT_FALSE(idle.run());
            EXPECT_EQ(threadCount(), threadsBefore);
            EXPECT_FALSE(idle.isRunning());
            EXPECT_EQ(log.recordsAtLeast(4).size(), 1u);
        }
    }

    // Before the fix, signalSent fired for a failed write too. One client takes all 64 MiB, the other
    // stops reading and resets: signalSent fires once.
    TYPED_TEST(TCPSocketServerTest, FailedWriteIsNotReportedAsSent)
    {
        using T = TypeParam;
        auto server = this->startServer();
        ASSERT_TRUE(server);
        Collector<T> sent(server->signalSent);
        auto reading = this->startClient(*server, 1);
        auto stalling = this->startClient(*server, 2);
        ASSERT_TRUE(reading && stalling);
        const size_t size = 64u << 20;
        server->sendMessage(payloadOf<T>(std::string(size, 'b')));
        ASSERT_TRUE(reading->writeLine("drain " + std::to_string(size)));
        ASSERT_TRUE(reading->waitForLine("DRAINED", std::chrono::milliseconds(30000)));
        ASSERT_TRUE(sent.waitFor(1));
        ASSERT_TRUE(stalling->writeLine("rst"));
        ASSERT_TRUE(stalling->waitForLine("CLOSED"));
        ASSERT_TRUE(eventually([&] { return server->connectedClients() == 1; }));
        ASSERT_TRUE(eventually([&] { return this->m_log.countContaining("Connection error ") >= 1; }));
        EXPECT_EQ(sent.size(), 1u);
    }

    TYPED_TEST(TCPSocketServerTest, NeverRunServerIsDestroyedWithoutJoining)
    {
        using T = TypeParam;
        LogCapture log;
        {
            const uint16_t port = freePort();
            TCPSocketServer<T> server("localhost", port, 2);
            EXPECT_TRUE(server.isReadyToRun());
            EXPECT_FALSE(server.isRunning());
            EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(port));
        }
        EXPECT_EQ(log.count(1, "TCPSocketServer", "TCPSocketServer deconstructed"), 1);
        EXPECT_EQ(log.count(1, "TCPSocketServer", "Listener deconstructed"), 1);
    }

    TYPED_TEST(TCPSocketServerTest, LoopbackHostNameIsReportedAsTheLoopbackAddress)
    {
        auto server = this->startServer(1, "localhost");
        ASSERT_TRUE(server);
        EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(this->m_port));
        EXPECT_EQ(this->m_log.count(4, "", "Invalid IP address"), 0);
    }

    // Our client against our server, both ways, with an echo slot on the server.
    TYPED_TEST(TCPSocketServerTest, OurClientAgainstOurServer)
    {
        using T = TypeParam;
        auto server = this->startServer(2);
        ASSERT_TRUE(server);
        server->signalReceived.connect([&](std::shared_ptr<const T> message) { server->sendMessage(*message); });
        TCPSocketClient<T> client("127.0.0.1", this->m_port);
        Collector<T> received(client.signalReceived);
        ASSERT_TRUE(client.connect(5000));
        ASSERT_TRUE(eventually([&] { return server->connectedClients() == 1; }));
        StateCollector states(*server);
        client.sendMessage(payloadOf<T>("round"));
        client.sendMessage(payloadOf<T>(" trip"));
        ASSERT_TRUE(waitForBytes(received, 10));
        EXPECT_EQ(concatenated(received), "round trip");
        client.disconnect();
        ASSERT_TRUE(states.waitFor(1));
        EXPECT_TRUE(eventually([&] { return server->connectedClients() == 0; }));
    }

    // Connects to the port and closes with a reset at once (SO_LINGER of 0); false when the connect failed.
    bool connectAndReset(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        return connected;
    }

    // The count a summary line stands for ("<n> ... similar lines held back, the last: ..."); 1 for any other line.
    uint64_t linesStoodFor(const std::string& text)
    {
        if (text.find(" similar lines held back, the last: ") == std::string::npos)
            return 1;
        return std::stoull(text.substr(0, text.find(' ')));
    }

    using TCPSocketServerChurnTest = TCPSocketServerTest<std::string>;

    // Clients that connect and reset at once, for 3 s: many are gone before their address is read at the accept.
    // Before the fix each of those was a warning (thousands a second); now that kind goes out the first few times
    // and then once a second at most, the held-back ones counted in the next line, or a second after the churn
    // ends without any stop.
    TEST_F(TCPSocketServerChurnTest, ClientsThatResetAtOnceAreLoggedOnceASecondWithACount)
    {
        const std::string kUnreadable = "address could not be read";
        const LogLineBound lineBound;
        LogCapture log(2);
        auto server = startServer();
        ASSERT_TRUE(server);
        int connections = 0;
        auto churn = [&](int count) {
            for (int i = 0; i < count; ++i)
                connections += connectAndReset(m_port) ? 1 : 0;
        };
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(3) && connections < 50000)
            churn(50);
        const double churnSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

        // The count held back comes a second later, with no line after it. How many clients are gone before
        // their address is read depends on the machine's pace: while too few were to be held back, the churn goes
        // on a while.
        const auto counted = [&] {
            for (const Log::Record& record : log.records())
                if (record.message.find(kUnreadable) != std::string::npos && linesStoodFor(record.message) > 1)
                    return true;
            return false;
        };
        bool trailing = false;
        for (int round = 0; round < 5 && !trailing; ++round)
        {
            trailing = eventually(counted, std::chrono::milliseconds(3000));
            if (!trailing)
                churn(2000);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        server.reset();

        size_t lines = 0;
        int summaries = 0, established = 0, leaving = 0;
        uint64_t stoodFor = 0;
        const std::vector<Log::Record> records = log.records();
        const size_t bound = lineBound.perKey();
        for (const Log::Record& record : records)
        {
            if (record.message.find("Connection established from client") != std::string::npos)
                ++established;
            if (record.category == "TCPSocketServer" && record.message.find(" left: ") != std::string::npos)
                ++leaving;
            if (record.message.find(kUnreadable) == std::string::npos)
                continue;
            EXPECT_EQ(record.level, 3);
            ++lines;
            stoodFor += linesStoodFor(record.message);
            summaries += linesStoodFor(record.message) > 1 ? 1 : 0;
        }
        std::cout << "FIGURE " << connections << " connect-and-reset clients in " << churnSeconds << " s: "
                  << lines << " unreadable-address lines standing for " << stoodFor << " drops (" << summaries
                  << " summaries) over " << seconds << " s; " << established << " established and " << leaving
                  << " leaving lines" << std::endl;
        EXPECT_TRUE(trailing) << "no count came after the churn";
        EXPECT_GE(summaries, 1);
        // Within what the log's repeat limit lets one kind write in the time it had (the waits for the count
        // may make the churn's last rounds start afresh).
        EXPECT_LE(lines, bound);
        EXPECT_LE(stoodFor, static_cast<uint64_t>(connections));
    }
}
