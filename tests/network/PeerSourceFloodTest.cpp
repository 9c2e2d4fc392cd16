// Each peer-facing source flooded by one address (127.0.0.2, coming and going in a loop with junk) while a client
// from another address (127.0.0.1) connects, works and leaves: the source's lines stay under the 100 in any 8 s
// the README states, and the client's connect and leave are named. The sources: the TCP, WebSocket and
// OpenIGTLink servers, a UDP socket, the live video server on its two ports and the latency tool serving over
// TCP (its own lines and its server's pass one gate). Then two sources flooded at once: each keeps its own
// bound, two latency tools in one job included. Then the client roles (TCP, WebSocket, OpenIGTLink and the remote
// video stream), each flooded by its server at 127.0.0.2 while it connects again and again: the client's lines
// keep the same bound, and its connect to a server at 127.0.0.1 and its leave are named.
#include "Stream/igtl/Connection.h"
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/UDPSocket.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"

#include "FreePort.h"
#include "Host/core/Log.h"
#include "Host/testing/LogLineBound.h"
#include "Host/testing/TimedLog.h"
#include "LatencyTestSupport.h"
#include "LiveVideoTestSupport.h"
#include "RawListeningPeer.h"
#include "RawSocketPeer.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>
#include <igtlTransformMessage.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Network;
using namespace Veltrano::Testing;
using Clock = std::chrono::steady_clock;

namespace
{
    constexpr const char* kFlooder = "127.0.0.2";
    constexpr const char* kClient = "127.0.0.1";
    // The longest any awaited line or state may take, on a loaded machine under a sanitizer too.
    constexpr std::chrono::seconds kBound{30};

    bool resolved(const std::shared_future<bool>& future)
    {
        return future.valid() && future.wait_for(kBound) == std::future_status::ready && future.get();
    }

    // A source serving on its port (or two): what a row makes and its peers talk to.
    struct Served
    {
        virtual ~Served() = default;
        int port = 0;
        int secondPort = 0;
        // Set when a message of the client reached the source, for a source that takes one client at a time.
        std::atomic<bool> clientServed{false};
    };

    // One peer-facing source: how to make it, the categories its lines go under, how a peer floods it and what a
    // client does, and what the client's connect and leave lines say.
    struct SourceRow
    {
        const char* name;
        std::set<std::string> categories;
        // The log level of the run: a UDP datagram is named at debug only, the latency tool's busiest lines too.
        int level;
        std::function<std::unique_ptr<Served>()> serve;
        // One round of the flood from `from`, the `round`th.
        std::function<void(Served&, const char* from, uint64_t round)> junk;
        // The client from 127.0.0.1: connects, works and leaves. Whether it was served.
        std::function<bool(Served&)> client;
        // Any of these names the client's connect; any of those its leave (none: it has no leave).
        std::vector<std::string> connected;
        std::vector<std::string> left;
    };

    template <typename Server>
    struct ServedConnection : Served
    {
        std::unique_ptr<Server> server;
    };

    int portOf(const std::string& address)
    {
        return std::stoi(address.substr(address.rfind(':') + 1));
    }

    template <template <typename> class Server>
    std::unique_ptr<Served> runningServer()
    {
        auto made = std::make_unique<ServedConnection<Server<std::string>>>();
        made->server = withFreePort(
            [](uint16_t port)
            {
                auto server = std::make_unique<Server<std::string>>(kClient, port, 1);
                if (!server->isReadyToRun() || !server->run())
                    server.reset();
                return server;
            });
        if (!made->server)
            return nullptr;
        made->port = portOf(made->server->address());
        return made;
    }

    // Junk that the text servers and the latency tool take: a connect, a few lines, gone with a reset.
    void tcpJunk(Served& served, const char* from, uint64_t)
    {
        RawSocketPeer peer(served.port, from);
        peer.send("junk\n");
        peer.reset();
    }

    bool tcpClient(Served& served)
    {
        RawSocketPeer client(served.port, kClient);
        return client.connected() && client.send("hello\n");
    }

    void websocketJunk(Served& served, const char* from, uint64_t)
    {
        RawSocketPeer peer(served.port, from);
        if (peer.upgrade())
            peer.sendUnmasked("not masked");
        peer.reset();
    }

    bool websocketClient(int port)
    {
        RawSocketPeer client(port, kClient);
        return client.connected() && client.upgrade() && client.sendMasked("hello");
    }

    // A UDP socket serving on its port; the flood and the client send it datagrams.
    struct ServedUdp : Served
    {
        std::unique_ptr<UDPSocket<std::string>> socket;
        std::shared_ptr<SignalConnection> slot;
    };

    std::unique_ptr<Served> runningUdp()
    {
        auto made = std::make_unique<ServedUdp>();
        for (int attempt = 0; attempt < 2 && !made->socket; ++attempt)
        {
            const uint16_t port = freePort(PortKind::Udp);
            try
            {
                made->socket = std::make_unique<UDPSocket<std::string>>(kClient, 9, kClient, port);
                made->port = port;
            }
            catch (const std::exception&)
            {
            }
        }
        if (!made->socket)
            return nullptr;
        Served* served = made.get();
        made->slot = made->socket->signalReceivedFrom.connect(
            [served](const UDPSocket<std::string>::SenderAndPayload& datagram)
            {
                if (datagram.first == kClient)
                    served->clientServed = true;
            });
        if (!made->socket->run())
            return nullptr;
        return made;
    }

    bool sendDatagram(int port, const char* from, const std::string& text)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &own.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, kClient, &to.sin_addr);
        const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
                          ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                              ssize_t(text.size());
        ::close(fd);
        return sent;
    }

    // A flood fills the socket's receive buffer, and the kernel drops what does not fit: the client sends until
    // a datagram of its own arrives.
    bool udpClient(Served& served)
    {
        const auto deadline = Clock::now() + kBound;
        while (!served.clientServed && Clock::now() < deadline)
        {
            sendDatagram(served.port, kClient, "hello");
            const auto patience = Clock::now() + std::chrono::milliseconds(100);
            while (!served.clientServed && Clock::now() < patience)
                std::this_thread::yield();
        }
        return served.clientServed;
    }

    // The OpenIGTLink server, taking one client at a time and listening again when it leaves. A TRANSFORM of
    // the device "LEGIT" is the client's.
    struct ServedIgtl : Served
    {
        std::unique_ptr<IGTL::Connection> connection;
        std::shared_ptr<SignalConnection> slot;
        ~ServedIgtl() override
        {
            if (connection)
                resolved(connection->closeAsync());
            if (slot)
                slot->disconnect();
        }
    };

    std::unique_ptr<Served> runningIgtl()
    {
        auto made = std::make_unique<ServedIgtl>();
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            const int port = freePort();
            made->connection = std::make_unique<IGTL::Connection>("Flooded", kClient, port, true, true, true);
            Served* served = made.get();
            made->slot = made->connection->signalMessageReceived.connect(
                [served](const IGTL::ParsedMessage& parsed)
                {
                    if (parsed.deviceName == "LEGIT")
                        served->clientServed = true;
                });
            if (resolved(made->connection->openAsync()))
            {
                made->port = port;
                return made;
            }
            made->slot->disconnect();
            made->slot.reset();
            made->connection.reset();
        }
        return nullptr;
    }

    // A TRANSFORM message of the device, as it goes over the wire.
    std::string transformFrame(const std::string& device)
    {
        igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
        message->SetDeviceName(device.c_str());
        igtl::Matrix4x4 matrix;
        igtl::IdentityMatrix(matrix);
        message->SetMatrix(matrix);
        message->Pack();
        return std::string(static_cast<const char*>(message->GetPackPointer()), message->GetPackSize());
    }

    // A TRANSFORM whose CRC does not match its body (a byte of the body flipped after the 58-byte header), of a
    // device name of its own each round.
    void igtlJunk(Served& served, const char* from, uint64_t round)
    {
        RawSocketPeer peer(served.port, from);
        if (!peer.connected())
            return;
        std::string badCrc = transformFrame("D" + std::to_string(round % 1000));
        badCrc[58 + 9] = char(badCrc[58 + 9] ^ 0x10);
        peer.send(badCrc);
    }

    // The server takes one client at a time and listens only while it has none: the client tries until its
    // message arrives.
    bool igtlClient(Served& served)
    {
        const auto deadline = Clock::now() + kBound;
        while (Clock::now() < deadline)
        {
            RawSocketPeer client(served.port, kClient);
            if (!client.connected() || !client.send(transformFrame("LEGIT")))
                continue;
            const auto patience = Clock::now() + std::chrono::seconds(2);
            while (!served.clientServed && Clock::now() < patience)
                std::this_thread::yield();
            if (served.clientServed)
                return true;
        }
        return false;
    }

    // The live video server on its two ports, fed frames.
    struct ServedLive : Served
    {
        ManualImageStream input;
        std::unique_ptr<LiveStreamingAlgorithm> server;
        std::unique_ptr<FrameFeeder> feeder;
        ~ServedLive() override
        {
            feeder.reset();
            if (server)
                server->stopServers();
        }
    };

    std::unique_ptr<Served> runningLive()
    {
        auto made = std::make_unique<ServedLive>();
        made->input.openAsync().wait();
        made->input.startAsync().wait();
        made->server = std::make_unique<LiveStreamingAlgorithm>(made->input);
        const std::pair<int, int> ports = serveOnFreePorts(*made->server);
        made->server->setEncoderId(VideoEncoder::MPEG4);
        if (made->server->status() != 0)
            return nullptr;
        made->port = ports.first;
        made->secondPort = ports.second;
        made->feeder = std::make_unique<FrameFeeder>(
            made->input, [](int counter) { return makeFrame(160, 120, 3, counter); }, std::chrono::milliseconds(40));
        return made;
    }

    // Both ports in turn: plain requests, upgrades followed by a frame no client may send, upgrades then a reset.
    void liveJunk(Served& served, const char* from, uint64_t round)
    {
        RawSocketPeer peer(round % 2 == 0 ? served.port : served.secondPort, from);
        switch (round / 2 % 3)
        {
        case 0:
            peer.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            break;
        case 1:
            if (peer.upgrade())
                peer.sendUnmasked("hello");
            break;
        default:
            peer.upgrade();
            break;
        }
        peer.reset();
    }

    // A viewer that asks the control port for the configuration and leaves. The port takes one client at a time
    // and the flood's upgrades hold it by turns: the viewer tries again, as a viewer would, at a pace that keeps
    // its own lines (a connect and a refusal a try) within its address's share, so that its leave is still named.
    bool liveClient(Served& served)
    {
        for (int attempt = 0; attempt < 8; ++attempt)
        {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (websocketClient(served.secondPort))
                return true;
        }
        return false;
    }

    // The latency tool serving over TCP, as a receiver that forwards what it gets.
    struct ServedLatency : Served
    {
        std::unique_ptr<ConnectionLatencyMeasuringAlgorithm> tool;
    };

    std::unique_ptr<Served> runningLatency(const char* protocol)
    {
        auto made = std::make_unique<ServedLatency>();
        made->port = withFreePort(
            [&](uint16_t port) -> uint16_t
            {
                made->tool = std::make_unique<ConnectionLatencyMeasuringAlgorithm>();
                setSettings(*made->tool, protocol, {{"host", std::string(kClient)}, {"hostPort", int(port)}});
                made->tool->compute();
                return made->tool->status() == 0 ? port : 0;
            });
        if (made->port == 0)
            return nullptr;
        return made;
    }

    // A test of its own each round: its start, a line to forward, one that is no time stamp, its stop and a
    // stop too many.
    const std::string kLatencyJunk = "START\n[TIMESTAMP]:1000[ID]:1\njunk\nSTOP\nSTOP\n";

    void latencyJunk(Served& served, const char* from, uint64_t)
    {
        RawSocketPeer peer(served.port, from);
        peer.send(kLatencyJunk);
        peer.reset();
    }

    void websocketLatencyJunk(Served& served, const char* from, uint64_t)
    {
        RawSocketPeer peer(served.port, from);
        if (peer.upgrade())
            peer.sendMasked(kLatencyJunk);
        peer.reset();
    }

    const std::vector<std::string> kTcpConnected = {"Connection established from client 127.0.0.1:"};
    const std::vector<std::string> kTcpLeft = {"Client 127.0.0.1:"};
    const std::vector<std::string> kWebsocketConnected = {"Connection established from client 127.0.0.1:"};
    // A client leaves (by a reset when it left unread what the server sent), or the server ends it (a live
    // server's port that has a client already refuses another).
    const std::vector<std::string> kWebsocketLeft = {"Connection closed from client 127.0.0.1:",
                                                     "Closing the connection of client 127.0.0.1:",
                                                     "Connection reset by peer (client 127.0.0.1:"};

    const SourceRow kRows[] = {
        {"TCP server", {"TCPSocketServer"}, 2, [] { return runningServer<TCPSocketServer>(); }, tcpJunk, tcpClient,
         kTcpConnected, kTcpLeft},
        {"WebSocket server", {"WebsocketServer"}, 2, [] { return runningServer<WebsocketServer>(); }, websocketJunk,
         [](Served& served) { return websocketClient(served.port); }, kWebsocketConnected, kWebsocketLeft},
        {"UDP socket", {"UDPSession"}, 1, runningUdp,
         [](Served& served, const char* from, uint64_t round)
         { sendDatagram(served.port, from, "junk " + std::to_string(round)); },
         udpClient,
         {"message received from 127.0.0.1:"}, {}},
        {"OpenIGTLink server", {"IGTL.Connection", "OpenIGTLinkImageStream"}, 2, runningIgtl, igtlJunk, igtlClient,
         {"Flooded is connected now. Client: 127.0.0.1:"}, {"Flooded: Connection is terminated (peer 127.0.0.1:"}},
        {"live video server", {"Stream.LiveStreamingAlgorithm", "WebsocketServer"}, 2, runningLive, liveJunk,
         liveClient, kWebsocketConnected, kWebsocketLeft},
        {"latency tool over TCP", {"ConnectionLatencyTestAlgorithm", "TCPSocketServer"}, 1,
         [] { return runningLatency("TCP Socket Server"); }, latencyJunk, tcpClient, kTcpConnected, kTcpLeft},
    };

    struct Flood
    {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> rounds{0};
        std::vector<std::thread> threads;

        void start(const SourceRow& row, Served& served)
        {
            for (int t = 0; t < 2; ++t)
                threads.emplace_back(
                    [this, &row, &served]
                    {
                        while (!stop.load())
                            row.junk(served, kFlooder, rounds++);
                    });
        }
        void end()
        {
            stop = true;
            for (std::thread& thread : threads)
                thread.join();
            threads.clear();
        }
        ~Flood() { end(); }
    };

    bool holds(const TimedLog::Line& line, const std::set<std::string>& categories, const std::string& text)
    {
        return categories.count(line.record.category) && line.record.message.find(text) != std::string::npos;
    }

    // What a failed wait for a line saw: the lines of `categories` from the first that holds `from` on (sixty at
    // most).
    void showLinesFrom(const TimedLog& log, const std::set<std::string>& categories, const std::string& from)
    {
        bool after = false;
        int shown = 0;
        for (const TimedLog::Line& line : log.lines())
        {
            after = after || line.record.message.find(from) != std::string::npos;
            if (after && categories.count(line.record.category) && shown++ < 60)
                std::cout << "  " << line.record.category << ": " << line.record.message << "\n";
        }
    }

    // Whether a line of one of `categories` holding one of `texts` has been written.
    bool logged(const TimedLog& log, const std::set<std::string>& categories, const std::vector<std::string>& texts)
    {
        for (const TimedLog::Line& line : log.lines())
            for (const std::string& text : texts)
                if (holds(line, categories, text))
                    return true;
        return false;
    }

    // Waits (bounded) until such a line was written; whether one was.
    bool awaitLine(const TimedLog& log, const std::set<std::string>& categories, const std::vector<std::string>& texts,
                   Clock::duration within = kBound)
    {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline)
        {
            if (logged(log, categories, texts))
                return true;
            std::this_thread::yield();
        }
        return false;
    }

    size_t mostIn8s(const std::vector<TimedLog::Line>& lines, const std::set<std::string>& categories)
    {
        std::vector<Clock::time_point> times;
        for (const TimedLog::Line& line : lines)
            if (categories.count(line.record.category))
                times.push_back(line.at);
        return LogLineBound::mostWithin(times, LogLineBound::kSourceSpan);
    }

    // The source's lines are held back: it has been flooded past its share.
    bool awaitHeldBack(const TimedLog& log, const SourceRow& row)
    {
        return awaitLine(log, row.categories, {"held back"});
    }

    // This thread floods too, until `end`.
    void floodOnUntil(const SourceRow& row, Served& served, Clock::time_point end)
    {
        for (uint64_t round = 0; Clock::now() < end; ++round)
            row.junk(served, kFlooder, round);
    }
} // namespace

TEST(PeerSourceFlood, OneAddressFloodsAndAClientFromAnotherIsNamed)
{
    registerTestProtocols();
    for (const SourceRow& row : kRows)
    {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Served> served = row.serve();
        ASSERT_TRUE(served);
        std::vector<TimedLog::Line> lines;
        Flood flood;
        {
            TimedLog log(row.level);
            const auto start = Clock::now();
            flood.start(row, *served);
            // The client comes once the flood is being held back: that it outran its share is what shows the
            // flood flowed, however few rounds a busy machine gave it.
            EXPECT_TRUE(awaitHeldBack(log, row)) << "the flood did not flow";
            EXPECT_TRUE(row.client(*served)) << "the client was not served";
            EXPECT_TRUE(awaitLine(log, row.categories, row.connected)) << "the client's connect is named";
            // The flood goes on for a whole span at least.
            floodOnUntil(row, *served, start + LogLineBound::kSourceSpan + std::chrono::seconds(1));
            flood.end();
            // The leave is awaited once the flood ended: on a starved machine the server may take its flood's
            // backlog first, but the leave is then named, not hidden.
            if (!row.left.empty())
            {
                const bool left = awaitLine(log, row.categories, row.left);
                EXPECT_TRUE(left) << "the client's leave is named";
                if (!left)
                    showLinesFrom(log, row.categories, row.connected.front());
            }
            served.reset();
            Log::flushHeld();
            lines = log.lines();
        }
        const size_t most = mostIn8s(lines, row.categories);
        std::cout << "FIGURE " << row.name << " flooded by " << kFlooder << " (" << flood.rounds.load()
                  << " rounds): " << most << " lines at most in 8 s, the client from " << kClient << " named"
                  << std::endl;
        EXPECT_LT(most, LogLineBound::kSourceLinesPerSpan);
    }
}

namespace
{
    // Floods each of `rows` at once for a span and more; the lines of the run.
    std::vector<TimedLog::Line> floodAtOnce(const std::vector<const SourceRow*>& rows, int level)
    {
        std::vector<std::unique_ptr<Served>> served;
        for (const SourceRow* row : rows)
        {
            served.push_back(row->serve());
            EXPECT_TRUE(served.back()) << row->name;
            if (!served.back())
                return {};
        }
        std::vector<std::unique_ptr<Flood>> floods;
        TimedLog log(level);
        const auto end = Clock::now() + LogLineBound::kSourceSpan + std::chrono::seconds(1);
        for (size_t i = 0; i < rows.size(); ++i)
        {
            floods.push_back(std::make_unique<Flood>());
            floods.back()->start(*rows[i], *served[i]);
        }
        // Each flood is held back (it flowed), then goes on for a whole span at least.
        for (const SourceRow* row : rows)
            EXPECT_TRUE(awaitHeldBack(log, *row)) << row->name << ": the flood did not flow";
        floodOnUntil(*rows[0], *served[0], end);
        for (const std::unique_ptr<Flood>& flood : floods)
            flood->end();
        served.clear();
        Log::flushHeld();
        return log.lines();
    }
} // namespace

TEST(PeerSourceFlood, TwoServersFloodedAtOnceEachKeepTheirBound)
{
    const std::vector<TimedLog::Line> lines = floodAtOnce({&kRows[0], &kRows[1]}, 2);
    for (const SourceRow* row : {&kRows[0], &kRows[1]})
    {
        const size_t most = mostIn8s(lines, row->categories);
        std::cout << "FIGURE two servers flooded at once, " << row->name << ": " << most << " lines at most in 8 s"
                  << std::endl;
        EXPECT_LT(most, LogLineBound::kSourceLinesPerSpan) << row->name;
    }
}

// The latency tool over TCP and over WebSocket in one job, both flooded at debug level: each transport's lines
// keep the bound, and the two tools together (whose own lines share a category) keep two.
TEST(PeerSourceFlood, TwoLatencyToolsInOneJobEachKeepTheirBound)
{
    registerTestProtocols();
    const SourceRow websocketTool{"latency tool over WebSocket",
                                  {"ConnectionLatencyTestAlgorithm", "WebsocketServer"},
                                  1,
                                  [] { return runningLatency("Websocket Server"); },
                                  websocketLatencyJunk,
                                  nullptr,
                                  {},
                                  {}};
    const SourceRow& tcpTool = kRows[5];
    const std::vector<TimedLog::Line> lines = floodAtOnce({&tcpTool, &websocketTool}, 1);
    const size_t tcp = mostIn8s(lines, {"TCPSocketServer"});
    const size_t websocket = mostIn8s(lines, {"WebsocketServer"});
    const size_t both = mostIn8s(lines, {"ConnectionLatencyTestAlgorithm", "TCPSocketServer", "WebsocketServer"});
    std::cout << "FIGURE two latency tools flooded at once: " << both << " lines at most in 8 s (TCP server " << tcp
              << ", WebSocket server " << websocket << ")" << std::endl;
    EXPECT_LT(tcp, LogLineBound::kSourceLinesPerSpan);
    EXPECT_LT(websocket, LogLineBound::kSourceLinesPerSpan);
    EXPECT_LT(both, 2 * LogLineBound::kSourceLinesPerSpan);
}

namespace
{
    constexpr int kBoundMs = int(std::chrono::milliseconds(kBound).count());

    // A client of one server as its owner drives it: a connect that answers once the connection came up or the
    // attempt failed, a connection that the server or a leave ends.
    struct Dialer
    {
        virtual ~Dialer() = default;
        // Whether the connection came up.
        virtual bool connect() = 0;
        virtual bool connected() const = 0;
        virtual void leave() = 0;
    };

    // A TCP or WebSocket client; one made for an owner passes the owner's gate, as the clients of one thing do.
    template <typename Client>
    struct NetworkDialer : Dialer
    {
        Client client;
        NetworkDialer(const char* host, int port, const Dialer* owner) : client(host, port)
        {
            if (const auto* of = dynamic_cast<const NetworkDialer*>(owner))
                client.setLogOwner(of->client.logSource());
        }
        bool connect() override { return client.connect(kBoundMs); }
        bool connected() const override { return client.isConnected(); }
        void leave() override { client.disconnect(); }
    };

    // An OpenIGTLink link in client mode. It has no owner to follow: a second link has a gate of its own, and the
    // client of the good server is one of its own.
    struct IgtlDialer : Dialer
    {
        IGTL::Connection link;
        IgtlDialer(const char* host, int port) : link("Linked", host, port, false, true, false) {}
        ~IgtlDialer() override { link.closeConnection(); }
        bool connect() override { return link.openConnection(); }
        bool connected() const override { return link.isConnected(); }
        void leave() override { link.closeConnection(); }
    };

    // One client role: its categories, what its hostile server does with its `round`th connection (each round
    // ends the connection one way or another), what a good server does with it (holds it until it leaves), a
    // client of a server (one whose lines pass `owner`'s gate when it is given; null when the client cannot
    // follow an owner), and what the client's connect to the good server and its leave say.
    struct ClientRow
    {
        const char* name;
        std::set<std::string> categories;
        RawListeningPeer::Serve hostile;
        RawListeningPeer::Serve good;
        std::function<std::unique_ptr<Dialer>(const char* host, int port, const Dialer* owner)> make;
        std::vector<std::string> connected;
        std::vector<std::string> left;
    };

    void holdUntilGone(RawListeningPeer::Link& link, uint64_t)
    {
        link.awaitClose(std::chrono::milliseconds(kBound));
    }

    void tcpServerJunk(RawListeningPeer::Link& link, uint64_t round)
    {
        switch (round % 3)
        {
        case 0:
            link.reset();
            break;
        case 1:
            link.send("junk " + std::to_string(round) + "\n");
            break;
        default:
            // A close as the connection comes up.
            break;
        }
    }

    // A reset, an answer that is no upgrade, an upgrade followed by a frame with an opcode no one defined, and
    // one followed by a text frame and a close without the closing handshake.
    void websocketServerJunk(RawListeningPeer::Link& link, uint64_t round)
    {
        if (round % 4 == 0)
            return link.reset();
        const std::string head = link.readHead();
        if (head.empty())
            return;
        if (round % 4 == 1)
        {
            link.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\njunk");
            return;
        }
        if (!link.acceptUpgrade(head))
            return;
        if (round % 4 == 2)
            link.send(std::string{char(0x83), char(0x00)});
        else
            link.send(std::string{char(0x81), char(0x04)} + "junk");
    }

    // Holds the client until it closes, answering its closing handshake.
    void websocketServerGood(RawListeningPeer::Link& link, uint64_t)
    {
        if (!link.acceptUpgrade(link.readHead()))
            return;
        // The client sends nothing but its close.
        const std::string received = link.receive(std::chrono::milliseconds(kBound));
        // Answered, the server closes the connection first, as a WebSocket server does.
        if (!received.empty() && (uint8_t(received[0]) & 0x0F) == 0x08)
            link.send(std::string{char(0x88), char(0x02), char(0x03), char(0xE8)});
    }

    // A reset, a TRANSFORM whose CRC does not match of a device name of its own, a header of junk and a header
    // announcing a body far above any limit.
    void igtlServerJunk(RawListeningPeer::Link& link, uint64_t round)
    {
        switch (round % 4)
        {
        case 0:
            link.reset();
            break;
        case 1:
        {
            std::string badCrc = transformFrame("D" + std::to_string(round % 1000));
            badCrc[58 + 9] = char(badCrc[58 + 9] ^ 0x10);
            link.send(badCrc);
            break;
        }
        case 2:
            link.send(std::string(58, char(0xA5)));
            break;
        default:
        {
            std::string oversized = transformFrame("HUGE");
            // The body size, big-endian at bytes 42 to 49 of the header.
            for (int i = 42; i < 50; ++i)
                oversized[size_t(i)] = char(0x7F);
            link.send(oversized.substr(0, 58));
            break;
        }
        }
    }

    const ClientRow kClientRows[] = {
        {"TCP client",
         {"TCPSocketClient"},
         tcpServerJunk,
         holdUntilGone,
         [](const char* host, int port, const Dialer* owner) -> std::unique_ptr<Dialer>
         { return std::make_unique<NetworkDialer<TCPSocketClient<std::string>>>(host, port, owner); },
         {"Connection established to 127.0.0.1:"},
         {"Client socket to 127.0.0.1:"}},
        {"WebSocket client",
         {"WebsocketClient"},
         websocketServerJunk,
         websocketServerGood,
         [](const char* host, int port, const Dialer* owner) -> std::unique_ptr<Dialer>
         { return std::make_unique<NetworkDialer<WebsocketClient<std::string>>>(host, port, owner); },
         {"Connection established to 127.0.0.1:"},
         {"Connection to 127.0.0.1:"}},
        {"OpenIGTLink client",
         {"IGTL.Connection", "OpenIGTLinkImageStream"},
         igtlServerJunk,
         holdUntilGone,
         [](const char* host, int port, const Dialer* owner) -> std::unique_ptr<Dialer>
         { return owner ? nullptr : std::make_unique<IgtlDialer>(host, port); },
         {"Linked is connected to the server on: 127.0.0.1:"},
         {}},
    };

    // Waits (bounded) until the dialer's connection has ended.
    bool awaitEnded(const Dialer& dialer)
    {
        const auto deadline = Clock::now() + kBound;
        while (dialer.connected() && Clock::now() < deadline)
            std::this_thread::yield();
        return !dialer.connected();
    }
} // namespace

// Each client role flooded by its server at 127.0.0.2, which resets, sends junk or broken frames and closes every
// connection the client makes, while clients of one owner connect to it again and again as the owner would.
// Meanwhile a client of the same owner connects to a server at 127.0.0.1 and leaves: its connect and leave are
// named. The lines of the owner's clients stay under the README's bound, at debug level.
TEST(PeerSourceFlood, OneServerFloodsItsClientAndAServerFromAnotherIsNamed)
{
    for (const ClientRow& row : kClientRows)
    {
        SCOPED_TRACE(row.name);
        RawListeningPeer hostile(kFlooder, 0, row.hostile);
        RawListeningPeer good(kClient, 0, row.good);
        ASSERT_TRUE(hostile.listening());
        ASSERT_TRUE(good.listening());
        std::vector<TimedLog::Line> lines;
        std::atomic<uint64_t> dials{0};
        {
            TimedLog log(1);
            const auto end = Clock::now() + LogLineBound::kSourceSpan + std::chrono::seconds(1);
            // The owner's clients: the first, and a second that follows its gate where the client can.
            std::vector<std::unique_ptr<Dialer>> flooded;
            flooded.push_back(row.make(kFlooder, hostile.port(), nullptr));
            if (std::unique_ptr<Dialer> second = row.make(kFlooder, hostile.port(), flooded.front().get()))
                flooded.push_back(std::move(second));
            std::atomic<bool> clientDone{false};
            std::atomic<bool> stuck{false};
            std::vector<std::thread> floods;
            for (const std::unique_ptr<Dialer>& dialer : flooded)
                floods.emplace_back(
                    [&, client = dialer.get()]
                    {
                        while (Clock::now() < end || !clientDone.load())
                        {
                            ++dials;
                            if (client->connect() && !awaitEnded(*client))
                            {
                                stuck = true;
                                return;
                            }
                        }
                    });
            EXPECT_TRUE(awaitLine(log, row.categories, {"held back"})) << "the flood did not flow";
            {
                std::unique_ptr<Dialer> client = row.make(kClient, good.port(), flooded.front().get());
                if (!client)
                    client = row.make(kClient, good.port(), nullptr);
                EXPECT_TRUE(client->connect()) << "the client did not connect";
                EXPECT_TRUE(awaitLine(log, row.categories, row.connected)) << "the client's connect is named";
                client->leave();
                if (!row.left.empty())
                {
                    EXPECT_TRUE(awaitLine(log, row.categories, row.left)) << "the client's leave is named";
                }
            }
            clientDone = true;
            for (std::thread& flood : floods)
                flood.join();
            EXPECT_FALSE(stuck.load()) << "a connection of the hostile server did not end";
            flooded.clear();
            Log::flushHeld();
            lines = log.lines();
        }
        const size_t most = mostIn8s(lines, row.categories);
        std::cout << "FIGURE " << row.name << " flooded by its server at " << kFlooder << " (" << hostile.accepted()
                  << " rounds, " << dials.load() << " connects): " << most << " lines at most in 8 s, its connect to "
                  << kClient << " named" << std::endl;
        EXPECT_LT(most, LogLineBound::kSourceLinesPerSpan);
    }
}

// The remote video stream talks to one server at a time over two channels (its own source for both and its
// decoder). Its server at 127.0.0.2 floods it on both ports as the WebSocket client's does, while the stream
// connects again and again; once its lines are held back it connects to a live video server at 127.0.0.1, and
// then to the flooding one again: its connect and leave there are named, and its lines stay under the README's
// bound, at debug level.
TEST(PeerSourceFlood, RemoteVideoFloodedByItsServerNamesTheNextServer)
{
    registerTestProtocols();
    const std::set<std::string> categories = {"Stream.RemoteVideoStream", "WebsocketClient", "Stream.VideoDecoder"};
    std::unique_ptr<RawListeningPeer> video;
    std::unique_ptr<RawListeningPeer> control;
    for (int attempt = 0; attempt < 2 && !(video && video->listening() && control && control->listening()); ++attempt)
    {
        const std::pair<int, int> ports = twoFreePorts();
        video = std::make_unique<RawListeningPeer>(kFlooder, ports.first, websocketServerJunk);
        control = std::make_unique<RawListeningPeer>(kFlooder, ports.second, websocketServerJunk);
    }
    ASSERT_TRUE(video->listening() && control->listening());
    std::unique_ptr<Served> live = runningLive();
    ASSERT_TRUE(live);
    std::vector<TimedLog::Line> lines;
    uint64_t connects = 0;
    {
        TimedLog log(1);
        const auto end = Clock::now() + LogLineBound::kSourceSpan + std::chrono::seconds(1);
        RemoteVideoStream stream;
        // Both channels may come up for a moment, before the server breaks them.
        const auto floodOnce = [&]
        {
            ++connects;
            stream.tryConnect(kFlooder, video->port(), control->port());
        };
        const auto heldBackBy = Clock::now() + kBound;
        while (!logged(log, categories, {"held back"}) && Clock::now() < heldBackBy)
            floodOnce();
        EXPECT_TRUE(logged(log, categories, {"held back"}));
        EXPECT_TRUE(stream.tryConnect(kClient, live->port, live->secondPort)) << "the live server was not reached";
        EXPECT_TRUE(awaitLine(log, categories, {"Connection established to 127.0.0.1:"}))
            << "the connect to the live server is named";
        // The next connect releases the channels to the live server. The stream connects one channel at a time,
        // each connect taking a 50 ms step at least, so its flood is some ten rounds a second: it goes on for the
        // span and for enough rounds after the live server that the gate holds their lines back again.
        const uint64_t beforeLeave = connects;
        do
            floodOnce();
        while (Clock::now() < end || connects - beforeLeave < 20);
        const bool left = awaitLine(log, categories, {"Connection to 127.0.0.1:"});
        EXPECT_TRUE(left) << "the leave is named";
        if (!left)
            showLinesFrom(log, categories, "Connection established to 127.0.0.1:");
        stream.closeAsync().wait();
        Log::flushHeld();
        lines = log.lines();
    }
    const auto leave = std::find_if(lines.begin(), lines.end(), [&](const TimedLog::Line& line)
                                    { return holds(line, categories, "Connection to 127.0.0.1:"); });
    EXPECT_TRUE(std::any_of(leave, lines.end(), [&](const TimedLog::Line& line)
                            { return holds(line, categories, "held back"); }))
        << "the flood went on after the live server";
    const uint64_t rounds = video->accepted() + control->accepted();
    const size_t most = mostIn8s(lines, categories);
    std::cout << "FIGURE remote video flooded by its server at " << kFlooder << " (" << rounds << " rounds, "
              << connects << " connects): " << most << " lines at most in 8 s, its connect to " << kClient
              << " named" << std::endl;
    EXPECT_LT(most, LogLineBound::kSourceLinesPerSpan);
}
