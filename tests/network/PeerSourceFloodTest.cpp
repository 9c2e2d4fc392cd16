// Each peer-facing server flooded by one address (127.0.0.2, connecting and leaving in a loop with junk) while a
// client from another address (127.0.0.1) connects, works and leaves: the server's lines stay under the 100 in
// any 8 s the README states, and the client's connect and leave are named. Then two servers flooded at once:
// each keeps its own bound.
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/WebsocketServer.h"

#include "FreePort.h"
#include "Host/core/Log.h"
#include "Host/testing/LogLineBound.h"
#include "Host/testing/TimedLog.h"
#include "RawSocketPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Network;
using namespace Veltrano::Testing;
using Clock = std::chrono::steady_clock;

namespace
{
    // One peer-facing server: how to make it, what its lines are under, and how a peer talks to it.
    struct ServerRow
    {
        const char* name;
        const char* category;
        std::function<std::unique_ptr<ServerConnectionBase<std::string>>(uint16_t)> make;
        // One round of the flood: connect from `from`, some junk, gone.
        std::function<void(int port, const char* from)> junk;
        // A client's work between its connect and its leave.
        std::function<void(RawSocketPeer&)> work;
        // What its connect and its leave lines say about a client at 127.0.0.1.
        const char* connected;
        const char* left;
    };

    template <template <typename> class Server>
    std::unique_ptr<ServerConnectionBase<std::string>> running(uint16_t port)
    {
        auto made = std::make_unique<Server<std::string>>("127.0.0.1", port, 1);
        if (!made->isReadyToRun() || !made->run())
            made.reset();
        return made;
    }

    int portOf(const ServerConnectionBase<std::string>& server)
    {
        const std::string address = server.address();
        return std::stoi(address.substr(address.rfind(':') + 1));
    }

    const ServerRow kRows[] = {
        {"TCP server", "TCPSocketServer", [](uint16_t port) { return running<TCPSocketServer>(port); },
         [](int port, const char* from)
         {
             RawSocketPeer peer(port, from);
             peer.send("junk\n");
             peer.reset();
         },
         [](RawSocketPeer& peer) { peer.send("hello\n"); },
         "Connection established from client 127.0.0.1:", "Client 127.0.0.1:"},
        {"WebSocket server", "WebsocketServer", [](uint16_t port) { return running<WebsocketServer>(port); },
         [](int port, const char* from)
         {
             RawSocketPeer peer(port, from);
             if (peer.upgrade())
                 peer.sendUnmasked("not masked");
             peer.reset();
         },
         [](RawSocketPeer& peer)
         {
             peer.upgrade();
             peer.sendMasked("hello");
         },
         "Connection established from client 127.0.0.1:", "Connection closed from client 127.0.0.1:"},
    };

    struct Flood
    {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> rounds{0};
        std::vector<std::thread> threads;

        void start(const ServerRow& row, int port)
        {
            for (int t = 0; t < 2; ++t)
                threads.emplace_back(
                    [this, &row, port]
                    {
                        while (!stop.load())
                        {
                            row.junk(port, "127.0.0.2");
                            ++rounds;
                        }
                    });
        }
        void end()
        {
            stop = true;
            for (std::thread& thread : threads)
                thread.join();
        }
    };

    // Waits (bounded) until a line of `category` holding `text` was written; whether one was.
    bool awaitLine(const TimedLog& log, const std::string& category, const std::string& text,
                   Clock::duration within = std::chrono::seconds(20))
    {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline)
        {
            for (const TimedLog::Line& line : log.lines())
                if (line.record.category == category && line.record.message.find(text) != std::string::npos)
                    return true;
            std::this_thread::yield();
        }
        return false;
    }

    size_t mostIn8s(const std::vector<TimedLog::Line>& lines, const std::string& category)
    {
        std::vector<Clock::time_point> times;
        for (const TimedLog::Line& line : lines)
            if (line.record.category == category)
                times.push_back(line.at);
        return LogLineBound::mostWithin(times, LogLineBound::kSourceSpan);
    }
} // namespace

TEST(PeerSourceFlood, OneAddressFloodsAndAClientFromAnotherIsNamed)
{
    for (const ServerRow& row : kRows)
    {
        SCOPED_TRACE(row.name);
        auto server = withFreePort(row.make);
        ASSERT_TRUE(server);
        const int port = portOf(*server);
        std::vector<TimedLog::Line> lines;
        Flood flood;
        {
            TimedLog log(2);
            const auto start = Clock::now();
            flood.start(row, port);
            // The client comes once the flood is being held back.
            EXPECT_TRUE(awaitLine(log, row.category, "held back"));
            {
                RawSocketPeer client(port, "127.0.0.1");
                ASSERT_TRUE(client.connected());
                row.work(client);
                EXPECT_TRUE(awaitLine(log, row.category, row.connected)) << "the client's connect is named";
            }
            EXPECT_TRUE(awaitLine(log, row.category, row.left)) << "the client's leave is named";
            // The flood goes on for a whole span at least.
            while (Clock::now() < start + LogLineBound::kSourceSpan + std::chrono::seconds(1))
                row.junk(port, "127.0.0.2");
            flood.end();
            server.reset();
            Log::flushHeld();
            lines = log.lines();
        }
        const size_t most = mostIn8s(lines, row.category);
        std::cout << "FIGURE " << row.name << " flooded by 127.0.0.2 (" << flood.rounds.load() << " rounds): " << most
                  << " lines at most in 8 s, the client from 127.0.0.1 named" << std::endl;
        EXPECT_GT(flood.rounds.load(), 100u) << "the flood did not flow";
        EXPECT_LT(most, LogLineBound::kSourceLinesPerSpan);
    }
}

TEST(PeerSourceFlood, TwoServersFloodedAtOnceEachKeepTheirBound)
{
    auto tcp = withFreePort(kRows[0].make);
    auto websocket = withFreePort(kRows[1].make);
    ASSERT_TRUE(tcp && websocket);
    std::vector<TimedLog::Line> lines;
    Flood tcpFlood;
    Flood websocketFlood;
    {
        TimedLog log(2);
        const auto end = Clock::now() + LogLineBound::kSourceSpan + std::chrono::seconds(1);
        tcpFlood.start(kRows[0], portOf(*tcp));
        websocketFlood.start(kRows[1], portOf(*websocket));
        // Each flood is held back, then goes on for a whole span at least.
        EXPECT_TRUE(awaitLine(log, kRows[0].category, "held back"));
        EXPECT_TRUE(awaitLine(log, kRows[1].category, "held back"));
        while (Clock::now() < end)
            kRows[0].junk(portOf(*tcp), "127.0.0.2");
        tcpFlood.end();
        websocketFlood.end();
        tcp.reset();
        websocket.reset();
        Log::flushHeld();
        lines = log.lines();
    }
    for (const ServerRow& row : kRows)
    {
        const size_t most = mostIn8s(lines, row.category);
        std::cout << "FIGURE two servers flooded at once, " << row.name << ": " << most << " lines at most in 8 s"
                  << std::endl;
        EXPECT_LT(most, LogLineBound::kSourceLinesPerSpan) << row.name;
    }
}
