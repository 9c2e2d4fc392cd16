// The peers of the latency tool's TCP server in its log: the peers of ordinary use, ten from ten addresses within
// a second, are each named as they come and as they leave; a flood of connections from many addresses writes
// fewer than 100 lines in 8 s, and its counts say how many peers they stood for. Before, five of the ten were
// never named: the connection lines were limited per kind for the whole server, five a second.
// A peer's line of 100 kB of control bytes is one line of the log, cut after escaping at the log's bound and
// saying its size; before, it made some twelve lines of 16 kB (one for each read, cut before escaping).
// Peers connect from 127.0.0.2 to 127.0.0.254 (all loopback). VELTRANO_FLOOD_SECONDS sets the flood's length
// (8 s by default).
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"
#include "Stream/network/ServerConnectionBase.h"

#include "FreePort.h"
#include "LatencyTestSupport.h"
#include "NetworkTestSupport.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/core/LogRepeatLimit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    using Algorithm = Network::ConnectionLatencyMeasuringAlgorithm;
    using Clock = std::chrono::steady_clock;

    double floodSeconds()
    {
        const char* text = std::getenv("VELTRANO_FLOOD_SECONDS");
        const double seconds = text ? std::atof(text) : 0.0;
        return seconds > 0 ? seconds : 8.0;
    }

    // Connects from `from` (a loopback address) to the port and closes at once, with a reset when `reset`; the
    // connection's local "address:port", empty when it did not come up.
    std::string connectAndClose(const std::string& from, uint16_t port, bool reset)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {};
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        std::string name;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
        {
            socklen_t size = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
            name = from + ":" + std::to_string(ntohs(local.sin_port));
            if (reset)
            {
                const linger abortive{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            }
        }
        ::close(fd);
        return name;
    }

    class PeerNamingTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { registerTestProtocols(); }

        // The latency tool serving on a fresh port; its port, 0 when it does not serve.
        // A port found free may be taken before the server listens: another is tried then.
        uint16_t serve()
        {
            return withFreePort([this](uint16_t port) -> uint16_t {
                m_algorithm = std::make_unique<Algorithm>();
                setSettings(*m_algorithm, "Recorded TCP Socket Server",
                            {{"host", std::string("127.0.0.1")}, {"hostPort", int(port)}});
                m_algorithm->compute();
                return m_algorithm->status() == 0 ? port : 0;
            });
        }

        void TearDown() override { m_algorithm.reset(); }

        std::unique_ptr<Algorithm> m_algorithm;
    };

    TEST_F(PeerNamingTest, TenPeersFromTenAddressesWithinASecondAreEachNamed)
    {
        LogCapture log(2);
        const uint16_t port = serve();
        ASSERT_NE(port, 0);
        LogWaiter left(" left: ");
        std::vector<std::string> peers;
        for (int i = 20; i < 30; ++i)
        {
            peers.push_back(connectAndClose("127.0.0." + std::to_string(i), port, false));
            ASSERT_FALSE(peers.back().empty()) << i;
        }
        ASSERT_TRUE(left.wait(10));
        Log::flushHeld();
        for (const std::string& peer : peers)
        {
            SCOPED_TRACE(peer);
            EXPECT_EQ(log.count(2, "TCPSocketServer", "Connection established from client " + peer), 1);
            EXPECT_EQ(log.count(2, "TCPSocketServer", "Client " + peer + " left: End of file"), 1);
        }
        EXPECT_EQ(log.countContaining("held back"), 0);
    }

    TEST_F(PeerNamingTest, APeersLongLineOfControlBytesIsOneCutLine)
    {
        LogCapture log(0);
        const uint16_t port = serve();
        ASSERT_NE(port, 0);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
        std::string line;
        for (int i = 0; i < 100000; ++i)
            line += char(i % 31 + 1 == '\n' ? 0x1b : i % 31 + 1);
        LogWaiter end("Forwarding: END");
        const std::string sent = "START\n" + line + "\nEND\n";
        size_t written = 0;
        while (written < sent.size())
        {
            const ssize_t n = ::send(fd, sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            written += size_t(n);
        }
        EXPECT_TRUE(end.wait());
        ::close(fd);
        std::vector<Log::Record> forwarded;
        for (const Log::Record& record : log.records())
            if (record.message.rfind("Forwarding: ", 0) == 0)
                forwarded.push_back(record);
        ASSERT_EQ(forwarded.size(), 2u) << "one line sent is one line";
        const std::string& text = forwarded[0].message;
        std::cout << "FIGURE a peer's line of 100 kB of control bytes: " << forwarded.size() - 1 << " line of "
                  << text.size() << " bytes" << std::endl;
        // The line is logged as its first read brought it, and says that read's size.
        const std::smatch size = [&] {
            std::smatch match;
            std::regex_search(text, match, std::regex(R"( \.\.\. \((\d+) bytes in all\)$)"));
            return match;
        }();
        ASSERT_FALSE(size.empty()) << text.substr(text.size() - 64);
        EXPECT_LE(text.size() - size.length(0), Log::kMaxMessageBytes);
        EXPECT_GT(std::stoul(size[1]), Log::kMaxMessageBytes / 4) << "more bytes than the escaped text shows";
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escaped";
    }

    TEST_F(PeerNamingTest, AConnectionFloodFromManyAddressesWritesFewLinesAndCountsItsPeers)
    {
        const double seconds = floodSeconds();
        LogCapture log(2);
        const uint16_t port = serve();
        ASSERT_NE(port, 0);
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        size_t connections = 0;
        while (Clock::now() < end)
        {
            const std::string from = "127.0.0." + std::to_string(2 + connections % 253);
            if (!connectAndClose(from, port, connections % 2 == 1).empty())
                ++connections;
        }
        auto* server = dynamic_cast<Network::ServerConnectionBase<std::string>*>(CreatedConnections::instance().last());
        ASSERT_NE(server, nullptr);
        // The server has seen every connection go; what it holds then is written at once.
        EXPECT_TRUE(eventually([&] { return server->connectedClients() == 0; }, std::chrono::milliseconds(30000)));
        Log::flushHeld();

        // Beyond the peers a count tells apart, it says "at least".
        const std::regex countLine(R"(^(\d+) lines? (?:about|held back, \d+ of them about) (?:at least )?(\d+) clients)");
        size_t lines = 0;
        size_t peersCounted = 0;
        uint64_t linesCounted = 0;
        for (const Log::Record& record : log.records())
        {
            if (record.category != "TCPSocketServer")
                continue;
            ++lines;
            std::smatch match;
            if (std::regex_search(record.message, match, countLine))
            {
                linesCounted += record.count;
                peersCounted += std::stoul(match[2]);
            }
        }
        std::cout << "FIGURE " << connections << " connections from 253 addresses in " << seconds << " s: " << lines
                  << " lines, counting " << linesCounted << " lines about " << peersCounted << " peers" << std::endl;
        ASSERT_GT(connections, 100u) << "a flood";
        EXPECT_LE(double(lines), 100.0 * std::max(1.0, seconds / 8.0));
        // A client reset before its accept could not be named at all (its address is gone): half are reset. A
        // count tells apart up to kCountedSubjects peers and says "at least" beyond, so a fast flood's peers show
        // as that many a count.
        EXPECT_GT(linesCounted, uint64_t(connections / 4)) << "the counts stand for the lines held back";
        EXPECT_GT(peersCounted, std::min(connections / 4, LogRepeatLimit::kCountedSubjects))
            << "the counts say how many peers they stood for";
    }
}
