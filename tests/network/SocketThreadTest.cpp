// The TCP and UDP transports under threads: many clients cycling against one server while it broadcasts,
// one client shared by senders while another thread connects and disconnects it, and a UDP socket whose
// destination keeps changing while four threads send. Run under ThreadSanitizer and AddressSanitizer.
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/UDPSocket.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::TCPSocketClient;
using Network::TCPSocketServer;
using Network::UDPSocket;

namespace
{
    // The bytes a text connection delivered, as one stream, with a bounded wait for a token in it.
    class TextStream : public SignalReceiver
    {
    public:
        explicit TextStream(const Network::TypedConnectionBase<std::string>::MessageSignal& signal)
        {
            signal.connect(this, [this](std::shared_ptr<const std::string> message) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_bytes += *message;
                }
                m_changed.notify_all();
            });
        }
        ~TextStream() override { disconnectAll(); }

        bool waitFor(const std::string& token)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWaitBound, [&] { return m_bytes.find(token) != std::string::npos; });
        }
        void clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes.clear();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::string m_bytes;
    };

    std::unique_ptr<TCPSocketServer<std::string>> runningServer(uint16_t& port, int threads)
    {
        std::unique_ptr<TCPSocketServer<std::string>> server;
        withFreePort([&](uint16_t candidate) {
            port = candidate;
            server = std::make_unique<TCPSocketServer<std::string>>("127.0.0.1", candidate, threads);
            return server->isReadyToRun();
        });
        if (!server->run())
            return nullptr;
        return server;
    }

    // Eight clients cycle connect, send, await the echo, disconnect, while the server also broadcasts to
    // whoever is listed. Every accepted client is announced as leaving exactly once.
    TEST(SocketThreadTest, ClientsCycleAgainstOneServerWhileItBroadcasts)
    {
        LogCapture log(2);
        uint16_t port = 0;
        auto server = runningServer(port, 2);
        ASSERT_TRUE(server);
        std::atomic<int> leaving{0};
        server->signalClientStateChanged.connect([&](bool joined) {
            if (!joined)
                ++leaving;
        });
        server->signalReceived.connect([&](std::shared_ptr<const std::string> message) {
            server->sendMessage(*message);
        });

        constexpr int kThreads = 8;
        constexpr int kCycles = 100;
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::thread broadcaster([&] {
            while (!done)
            {
                server->sendMessage("~");
                // Paces the broadcast; nothing waits on it.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                TCPSocketClient<std::string> client("127.0.0.1", port);
                TextStream stream(client.signalReceived);
                for (int c = 0; c < kCycles; ++c)
                {
                    const std::string token = "<" + std::to_string(t) + ":" + std::to_string(c) + ">";
                    stream.clear();
                    if (!client.connect(5000))
                    {
                        ++failures;
                        continue;
                    }
                    client.sendMessage(token);
                    if (!stream.waitFor(token))
                        ++failures;
                    client.disconnect();
                }
            });
        for (auto& worker : workers)
            worker.join();
        done = true;
        broadcaster.join();

        EXPECT_EQ(failures, 0);
        EXPECT_TRUE(eventually([&] { return server->connectedClients() == 0; }));
        EXPECT_TRUE(eventually([&] { return leaving == kThreads * kCycles; }));
        // The connection lines are limited: a count ("<n> lines about <m> clients held back (<who>), the last: <line>")
        // stands for n of them, and the last comes a second after the last connection. Each connection's arrival
        // and leave is out or counted.
        const std::string summary = ", the last: ";
        const auto stoodFor = [&] {
            uint64_t lines = 0;
            for (const auto& record : log.records())
                if (record.category == "TCPSocketServer")
                    lines += record.count;
            return lines;
        };
        EXPECT_TRUE(eventually([&] { return stoodFor() >= uint64_t(2 * kThreads * kCycles); })) << stoodFor();
        // A broadcast may meet a client that has just left: that write fails and is logged, nothing else.
        for (const auto& record : log.recordsAtLeast(3))
        {
            EXPECT_EQ(record.category, "TCPSocketServer");
            const size_t last = record.message.find(summary);
            const std::string line =
                last == std::string::npos ? record.message : record.message.substr(last + summary.size());
            EXPECT_TRUE(line.rfind("Connection error 104: ", 0) == 0 || line.rfind("Connection error 32: ", 0) == 0 ||
                        line.rfind("Connection established from client ", 0) == 0 ||
                        line.find(" left: ") != std::string::npos)
                << record.message;
        }
    }

    // Before the fix, sendMessage read the session pointer that disconnect reset on another thread.
    TEST(SocketThreadTest, SharedClientSendsWhileAnotherThreadConnectsAndDisconnects)
    {
        LogCapture log(2);
        // What the server received; each cycle awaits new bytes before it disconnects, so that the senders
        // are seen to overlap a live connection on any schedule, not only when one happens to be quick.
        // Declared before the server, whose I/O thread updates them until it is gone.
        std::mutex bytesMutex;
        std::condition_variable bytesChanged;
        size_t bytes = 0; // guarded by bytesMutex
        uint16_t port = 0;
        auto server = runningServer(port, 2);
        ASSERT_TRUE(server);
        server->signalReceived.connect([&](std::shared_ptr<const std::string> message) {
            {
                std::lock_guard<std::mutex> lock(bytesMutex);
                bytes += message->size();
            }
            bytesChanged.notify_all();
        });
        auto received = [&] {
            std::lock_guard<std::mutex> lock(bytesMutex);
            return bytes;
        };
        TCPSocketClient<std::string> client("127.0.0.1", port);
        std::atomic<bool> done{false};
        std::atomic<int> connectedSeen{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&] {
                while (!done)
                {
                    client.sendMessage("x");
                    if (client.isConnected())
                        ++connectedSeen;
                    std::this_thread::yield();
                }
            });
        runWithWatchdog("connect and disconnect cycles", [&] {
            for (int c = 0; c < 30; ++c)
            {
                const size_t before = received();
                EXPECT_TRUE(client.connect(5000));
                {
                    std::unique_lock<std::mutex> lock(bytesMutex);
                    EXPECT_TRUE(bytesChanged.wait_for(lock, kWaitBound, [&] { return bytes > before; }))
                        << "cycle " << c;
                }
                client.disconnect();
            }
        });
        done = true;
        for (auto& sender : senders)
            sender.join();
        EXPECT_FALSE(client.isConnected());
        EXPECT_GT(connectedSeen, 0);
        EXPECT_TRUE(eventually([&] { return server->connectedClients() == 0; }));
        EXPECT_GT(received(), 0u);
    }

    // Two Python senders make the destination change with every datagram while four threads send.
    TEST(SocketThreadTest, UdpDestinationChangesWhileFourThreadsSend)
    {
        LogCapture log(2);
        PeerProcess first(PeerProcess::python("udp_peer.py"));
        PeerProcess second(PeerProcess::python("udp_peer.py"));
        const int firstPort = first.port();
        const int secondPort = second.port();
        ASSERT_GT(firstPort, 0);
        ASSERT_GT(secondPort, 0);
        std::unique_ptr<UDPSocket<std::string>> socket;
        uint16_t ownPort = 0;
        withFreePort(
            [&](uint16_t port) {
                try
                {
                    socket = std::make_unique<UDPSocket<std::string>>("127.0.0.1", uint16_t(firstPort),
                                                                      "127.0.0.1", port);
                    ownPort = port;
                }
                catch (const std::exception&)
                {
                }
                return socket != nullptr;
            },
            PortKind::Udp);
        ASSERT_TRUE(socket);
        std::mutex mutex;
        std::map<std::string, std::vector<int>> sequences;  // sender port -> numbers in arrival order
        socket->signalReceived.connect([&](std::shared_ptr<const std::string> message) {
            const size_t colon = message->find(':');
            if (colon == std::string::npos)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            sequences[message->substr(0, colon)].push_back(std::stoi(message->substr(colon + 1)));
        });
        ASSERT_TRUE(socket->run());

        std::atomic<bool> done{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&] {
                for (int i = 0; i < 500 && !done; ++i)
                    socket->sendMessage("reply");
            });
        const std::string spam = "spam " + std::to_string(ownPort) + " 2000";
        ASSERT_TRUE(first.writeLine(spam));
        ASSERT_TRUE(second.writeLine(spam));
        EXPECT_TRUE(first.waitForLine("SENT"));
        EXPECT_TRUE(second.waitForLine("SENT"));
        for (auto& sender : senders)
            sender.join();
        // A marker from each sender after its burst: once both arrived, everything before them has. A full
        // receive buffer drops datagrams, the marker too, so it is repeated until it is seen.
        const auto markersSeen = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            for (int port : {firstPort, secondPort})
            {
                const auto& numbers = sequences[std::to_string(port)];
                if (numbers.empty() || numbers.back() != 1000000)
                    return false;
            }
            return true;
        };
        bool seen = false;
        for (int attempt = 0; attempt < 20 && !seen; ++attempt)
        {
            ASSERT_TRUE(first.writeLine("send " + std::to_string(ownPort) + " " + std::to_string(firstPort) + ":1000000"));
            ASSERT_TRUE(second.writeLine("send " + std::to_string(ownPort) + " " + std::to_string(secondPort) +
                                         ":1000000"));
            seen = eventually(markersSeen, std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(seen);
        EXPECT_TRUE(socket->stop());
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [sender, numbers] : sequences)
        {
            SCOPED_TRACE(sender);
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        }
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }
}
