// Our WebSocket client against an independent server (Node's ws, run as a child process): message types
// and sizes, pings, the ways a connection ends (close frame, a socket destroyed mid-message, a refused
// upgrade, nothing listening, a listener that never answers), connecting without waiting and replacing a
// session, and binary messages around the read buffer's steps and in fragments. Every wait is bounded; the
// peer reports what it saw on its stdout.
#include "Stream/network/WebsocketClient.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>

#include <signal.h>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::WebsocketClient;

namespace
{
    using Clock = std::chrono::steady_clock;

    // A Node ws server in the given mode, with its port read.
    struct NodeServer
    {
        explicit NodeServer(const std::string& mode = "echo") : peer(PeerProcess::node("ws_server.js", {mode}))
        {
            port = peer.port();
        }

        PeerProcess peer;
        int port = 0;
    };

    ::testing::AssertionResult nodeReady(const NodeServer& server)
    {
        if (!PeerProcess::nodeModulesInstalled())
            return ::testing::AssertionFailure() << "the ws peers are not installed: run scripts/install-deps";
        if (server.port == 0)
            return ::testing::AssertionFailure() << "the Node ws server did not report its port";
        return ::testing::AssertionSuccess();
    }

    long long msSince(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    // A client of a Node ws server in the given mode, with what it receives collected.
    template <typename T>
    struct NodeSession
    {
        explicit NodeSession(const std::string& mode = "echo") : server(mode) {}

        // Connects and waits until the server has seen the connection.
        ::testing::AssertionResult connect()
        {
            if (auto ready = nodeReady(server); !ready)
                return ready;
            if (!client.connect(5000))
                return ::testing::AssertionFailure() << "no connection to the Node ws server";
            if (!server.peer.waitForLine("CONNECTED 1"))
                return ::testing::AssertionFailure() << "the Node ws server did not see the connection";
            return ::testing::AssertionSuccess();
        }

        NodeServer server;
        WebsocketClient<T> client{"127.0.0.1", server.port};
        Collector<T> received{client.signalReceived};
    };
}

template <typename T>
class WebsocketClientEcho : public ::testing::Test
{
};

using Payloads = ::testing::Types<std::string, ByteBuffer>;
TYPED_TEST_SUITE(WebsocketClientEcho, Payloads);

// Each client writes its own message type, and gets the echo back with it; three messages keep their order.
TYPED_TEST(WebsocketClientEcho, EchoKeepsTheMessageTypeAndOrder)
{
    using T = TypeParam;
    const std::string type = std::is_same_v<T, std::string> ? "text" : "binary";
    NodeServer server;
    ASSERT_TRUE(nodeReady(server));
    LogCapture log;
    WebsocketClient<T> client("127.0.0.1", server.port);
    Collector<T> received(client.signalReceived);
    ASSERT_TRUE(client.connect(5000));
    ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1 127.0.0.1:" + std::to_string(server.port)));
    EXPECT_EQ(log.count(2, "WebsocketClient", "Connection established to 127.0.0.1:" + std::to_string(server.port)), 1);

    for (const char* text : {"one", "two", "three"})
        client.sendMessage(payloadOf<T>(text));
    for (const char* text : {"one", "two", "three"})
        EXPECT_TRUE(server.peer.waitForLine("MESSAGE 1 " + type + " " + std::to_string(strlen(text)) + " " + text));
    ASSERT_TRUE(received.waitFor(3));
    EXPECT_EQ(received.texts(), (std::vector<std::string>{"one", "two", "three"}));

    client.disconnect();
    EXPECT_TRUE(server.peer.waitForLine("CLOSE 1 1000"));
    EXPECT_EQ(log.count(2, "WebsocketClient", "Connection to 127.0.0.1:" + std::to_string(server.port) + " closed"), 1);
    EXPECT_EQ(log.count(1, "WebsocketClient", "ClientSession closed"), 1);
    EXPECT_EQ(log.count(1, "WebsocketClient", "ClientSession deconstructed"), 1);
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// What the server sends arrives as one message each, whatever its size or fragmentation, and a text
// client takes binary messages too. Pings are answered without the client's help.
TEST(WebsocketClient, ServerMessagesArriveWhole)
{
    struct Row
    {
        const char* name;
        const char* command;
        size_t size;
        const char* text;  // null: a generated pattern
    };
    const Row rows[] = {
        {"empty message", "send-empty", 0, ""},
        {"empty binary message", "send-empty binary", 0, ""},
        {"16 MiB binary message", "send-big 16777216", 16777216, nullptr},
        {"fragmented message", "send-fragmented", 10, "fragmented"},
    };
    NodeSession<std::string> session;
    ASSERT_TRUE(session.connect());
    auto& [server, client, received] = session;
    size_t expected = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(server.peer.writeLine(row.command));
        ASSERT_TRUE(received.waitFor(++expected));
        const auto payload = received.items().back();
        ASSERT_EQ(payload->size(), row.size);
        if (row.text)
        {
            EXPECT_EQ(*payload, row.text);
        }
        else
        {
            bool intact = true;
            for (size_t i = 0; i < payload->size() && intact; ++i)
                intact = static_cast<unsigned char>((*payload)[i]) == i % 251;
            EXPECT_TRUE(intact);
        }
    }
    ASSERT_TRUE(server.peer.writeLine("ping"));
    EXPECT_TRUE(server.peer.waitForLine("PONG 1"));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(received.size(), expected);
}

// Before the fix, a client whose server had gone kept answering isConnected() true and queued every later
// message for ever. Rows: the server closes with a close frame, or destroys its socket in the middle of a
// message. Either way the connection ends: not connected, later sends dropped, nothing hangs.
TEST(WebsocketClient, LostConnectionEndsTheConnectedState)
{
    struct Row
    {
        const char* name;
        const char* command;
        const char* logText;  // the client's log line for the end of its reading
        int warnings;         // the end said as a warning (a server that just closes the socket)
    };
    const Row rows[] = {
        {"close frame", "close", "Connection error 1 : read: ", 0},
        {"socket destroyed", "destroy-mid-message", "connection closed already", 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        NodeServer server;
        ASSERT_TRUE(nodeReady(server));
        LogCapture log;
        LogWaiter readEnded(row.logText);
        WebsocketClient<ByteBuffer> client("127.0.0.1", server.port);
        ASSERT_TRUE(client.connect(5000));
        ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));
        ASSERT_TRUE(server.peer.writeLine(row.command));
        ASSERT_TRUE(readEnded.wait());
        EXPECT_FALSE(client.isConnected());
        client.sendMessage(payloadOf<ByteBuffer>("after the end"));
        EXPECT_EQ(log.count(3, "WebsocketClient",
                            "The server at 127.0.0.1:" + std::to_string(server.port) + " closed the connection"),
                  row.warnings);

        const auto start = Clock::now();
        client.disconnect();
        EXPECT_LT(msSince(start), 2000);
        ASSERT_TRUE(server.peer.writeLine("ping"));  // the peer has handled everything before this line
        ASSERT_TRUE(server.peer.waitForLine("DONE ping"));
        for (const std::string& line : server.peer.lines())
            EXPECT_EQ(line.rfind("MESSAGE", 0), std::string::npos) << line;
    }
}

// Attempts that fail: the handshake is refused with an HTTP error, nothing listens, or a TCP listener never
// answers. connect answers false; before the fix a disconnect after such an attempt waited 5 s for a
// closing handshake that no thread would run, so disconnect and the next connect must be quick.
TEST(WebsocketClient, FailedAttemptsEndQuickly)
{
    struct Row
    {
        const char* name;
        const char* mode;  // null: nothing listens
        const char* logText;
        int level;  // of the one line that says the attempt did not come up
    };
    // Each says once why it is not connected; before, the silent listener left the attempt without a word.
    const Row rows[] = {
        {"upgrade refused", "refuse", " : handshake: ", 4},
        {"nothing listening", nullptr, " : connect: ", 4},
        {"silent TCP listener", "silent", "within 500 ms: no answer to the opening handshake yet; still trying", 3},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::unique_ptr<NodeServer> server;
        int port;
        if (row.mode)
        {
            server = std::make_unique<NodeServer>(row.mode);
            ASSERT_TRUE(nodeReady(*server));
            port = server->port;
        }
        else
        {
            port = freePort();
        }
        LogCapture log;
        std::unique_ptr<LogWaiter> failure = row.logText ? std::make_unique<LogWaiter>(row.logText) : nullptr;
        WebsocketClient<std::string> client("127.0.0.1", port);
        EXPECT_FALSE(client.connect(500));
        if (failure)
        {
            EXPECT_TRUE(failure->wait());
            const auto said = log.recordsAtLeast(3);
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].level, row.level) << said[0].message;
        }
        EXPECT_FALSE(client.isConnected());
        EXPECT_EQ(log.countContaining("Connection time : "), 1);

        const auto start = Clock::now();
        client.disconnect();
        EXPECT_FALSE(client.connect(300));
        client.disconnect();
        EXPECT_LT(msSince(start), 2000);
    }
}

// connect(-1) answers at once without waiting; the attempt goes on and the client is connected later.
TEST(WebsocketClient, ConnectWithoutWaitingStillConnects)
{
    NodeServer server;
    ASSERT_TRUE(nodeReady(server));
    WebsocketClient<std::string> client("127.0.0.1", server.port);
    Collector<std::string> received(client.signalReceived);
    const auto start = Clock::now();
    EXPECT_FALSE(client.connect(-1));
    // Far below any wait for a connection, and loose enough for a busy machine.
    EXPECT_LT(msSince(start), 1000);
    ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));
    ASSERT_TRUE(server.peer.writeLine("welcome hi"));
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_TRUE(client.isConnected());
    client.sendMessage("late but connected");
    EXPECT_TRUE(server.peer.waitForLine("MESSAGE 1 text 18 late but connected"));
}

// A second connect closes the first session with code 1000 before it opens a new one.
TEST(WebsocketClient, SecondConnectReplacesTheSession)
{
    NodeServer server;
    ASSERT_TRUE(nodeReady(server));
    LogCapture log;
    WebsocketClient<std::string> client("127.0.0.1", server.port);
    ASSERT_TRUE(client.connect(5000));
    ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));
    ASSERT_TRUE(client.connect(5000));
    EXPECT_TRUE(server.peer.waitForLine("CLOSE 1 1000"));
    EXPECT_TRUE(server.peer.waitForLine("CONNECTED 2"));
    client.sendMessage("second");
    EXPECT_TRUE(server.peer.waitForLine("MESSAGE 2 text 6 second"));
    EXPECT_EQ(log.count(1, "WebsocketClient", "ClientSession deconstructed"), 1);
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// Disconnecting a client that never connected, or twice, does nothing; the destructor logs its line.
TEST(WebsocketClient, DisconnectWithoutSessionDoesNothing)
{
    LogCapture log;
    {
        WebsocketClient<ByteBuffer> client("127.0.0.1", freePort());
        client.disconnect();
        client.disconnect();
        EXPECT_FALSE(client.isConnected());
        EXPECT_TRUE(log.records().empty());
    }
    EXPECT_EQ(log.count(1, "WebsocketClient", "WebsocketClient deconstructed"), 1);
}

// Sizes around the read buffer's steps: its first piece (1536 bytes), twice that, the 64 KiB kept between
// messages, and one of several MiB. Each goes from our binary client to the Node server and back in its
// echo; both ends compare it byte by byte with the numbered pattern.
TEST(WebsocketClientBinary, RoundTripsAroundTheBufferSteps)
{
    NodeServer server("check");
    ASSERT_TRUE(nodeReady(server));
    LogCapture log;
    WebsocketClient<ByteBuffer> client("127.0.0.1", server.port);
    Collector<ByteBuffer> received(client.signalReceived);
    ASSERT_TRUE(client.connect(5000));
    ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));

    const size_t sizes[] = {0, 1, 1535, 1536, 1537, 3071, 3072, 3073, 65535, 65536, 65537, 3 * 1024 * 1024 + 3};
    size_t expected = 0;
    for (const size_t size : sizes)
    {
        SCOPED_TRACE(size);
        client.sendMessage(patternBytes(size));
        EXPECT_EQ(server.peer.waitForLine("CHECK 1 " + std::to_string(size) + " "),
                  "CHECK 1 " + std::to_string(size) + " -1");
        ASSERT_TRUE(received.waitFor(++expected));
        const auto payload = received.items().back();
        EXPECT_EQ(payload->size(), size);
        EXPECT_EQ(patternMismatch(*payload), -1);
    }
    EXPECT_EQ(received.size(), expected);
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// A burst sent without waiting reaches the Node server whole and in order (small messages gathered into
// one socket write, large ones in pieces), and its echoes come back the same way, many frames to a read.
TEST(WebsocketClientBinary, BurstsArriveWholeAndInOrder)
{
    NodeServer server("check");
    ASSERT_TRUE(nodeReady(server));
    LogCapture log;
    WebsocketClient<ByteBuffer> client("127.0.0.1", server.port);
    Collector<ByteBuffer> received(client.signalReceived);
    ASSERT_TRUE(client.connect(5000));
    ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));

    const std::vector<size_t> sizes = burstSizes();
    for (const size_t size : sizes)
        client.sendMessage(patternBytes(size));
    for (const size_t size : sizes)
    {
        SCOPED_TRACE(size);
        ASSERT_EQ(server.peer.waitForLine("CHECK 1 "), "CHECK 1 " + std::to_string(size) + " -1");
    }
    ASSERT_TRUE(received.waitFor(sizes.size()));
    const auto payloads = received.items();
    ASSERT_EQ(payloads.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        SCOPED_TRACE(sizes[i]);
        ASSERT_EQ(payloads[i]->size(), sizes[i]);
        EXPECT_EQ(patternMismatch(*payloads[i]), -1);
    }
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// Binary messages the server sends in fragments (3000 of one byte; fragments of 1535 bytes, which never
// line up with the buffer's steps) arrive as one message each, intact.
TEST(WebsocketClientBinary, FragmentsArriveAsOneMessage)
{
    LogCapture log;
    NodeSession<ByteBuffer> session;
    ASSERT_TRUE(session.connect());
    auto& [server, client, received] = session;

    const std::pair<size_t, size_t> rows[] = {{3000, 1}, {200003, 1535}};
    size_t expected = 0;
    for (const auto& [size, piece] : rows)
    {
        SCOPED_TRACE(piece);
        ASSERT_TRUE(server.peer.writeLine("send-pattern-pieces " + std::to_string(size) + " " + std::to_string(piece)));
        ASSERT_TRUE(received.waitFor(++expected));
        const auto payload = received.items().back();
        EXPECT_EQ(payload->size(), size);
        EXPECT_EQ(patternMismatch(*payload), -1);
    }
    EXPECT_EQ(received.size(), expected);
}

// Two receivers get the same payload object, and what they hold stays as it came while later messages are
// read: large ones handed on in place, small ones copied out of the kept buffer, and one past what is kept.
TEST(WebsocketClientBinary, PayloadsAreSharedAndKeptWhileLaterMessagesArrive)
{
    NodeServer server;
    ASSERT_TRUE(nodeReady(server));
    LogCapture log;
    WebsocketClient<ByteBuffer> client("127.0.0.1", server.port);
    Collector<ByteBuffer> first(client.signalReceived);
    Collector<ByteBuffer> second(client.signalReceived);
    ASSERT_TRUE(client.connect(5000));
    ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));

    const std::vector<std::pair<size_t, char>> messages = {{2000, 'x'}, {2000, 'y'}, {100, 'z'},  {100, 'u'},
                                                           {70000, 'v'}, {3000, 'w'}, {2000, 't'}};
    for (const auto& [size, fill] : messages)
        client.sendMessage(payloadOf<ByteBuffer>(std::string(size, fill)));
    ASSERT_TRUE(first.waitFor(messages.size()));
    ASSERT_TRUE(second.waitFor(messages.size()));

    const auto held = first.items();
    const auto alsoHeld = second.items();
    ASSERT_EQ(held.size(), messages.size());
    ASSERT_EQ(alsoHeld.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(held[i].get(), alsoHeld[i].get());
        EXPECT_EQ(textOf(*held[i]), std::string(messages[i].first, messages[i].second));
    }
}

// A server that takes almost nothing (a raw one that reads 4 KiB every 10 ms): the queue reports itself full
// while it still has room for the producer's next message of up to 1 MiB, and a message that would take it
// past 64 MiB ends the connection with one warning instead of growing the client. Before the fix the queue
// grew without bound. The server reads at whatever pace the machine gives it, so the queue is driven to its cap
// by what it holds: messages keep coming until the connection ends, not one more after the first full report.
TEST(WebsocketClient, AServerThatTakesAlmostNothingEndsTheConnectionAtTheQueueCap)
{
    PeerProcess peer(PeerProcess::python("latency_peer.py", {"ws-slow"}));
    const int port = peer.port();
    ASSERT_GT(port, 0);
    LogCapture log(2);
    WebsocketClient<ByteBuffer> client("127.0.0.1", port);
    EXPECT_FALSE(client.outgoingQueueFull()) << "no session";
    ASSERT_TRUE(client.connect(5000));
    const ByteBuffer mebibyte = payloadOf<ByteBuffer>(std::string(1 << 20, 'm'));
    // Far more than the cap holds, however much the server takes meanwhile.
    constexpr int kBound = 2000;
    int sent = 0;
    int sentWhenFull = -1;
    size_t bytesWhenFull = 0;
    int warningsWhenFull = -1;
    for (; sent < kBound && client.isConnected(); ++sent)
    {
        // Read before the full report: only the server changes the count between the two, and only downwards.
        const size_t bytes = client.outgoingBytes();
        if (sentWhenFull < 0 && client.outgoingQueueFull())
        {
            sentWhenFull = sent;
            bytesWhenFull = bytes;
            warningsWhenFull = log.countContaining("bytes would wait for the server");
        }
        client.sendMessage(mebibyte);
    }
    ASSERT_FALSE(client.isConnected()) << sent << " MiB sent, " << client.outgoingBytes() << " bytes waiting";
    ASSERT_GE(sentWhenFull, 48) << "the queue reported itself full before the connection ended";
    EXPECT_GE(bytesWhenFull, size_t(63) << 20);
    EXPECT_EQ(warningsWhenFull, 0) << "full, but nothing was refused yet";

    EXPECT_FALSE(client.outgoingQueueFull()) << "an ended connection makes no producer wait";
    EXPECT_EQ(client.outgoingBytes(), 0u);
    EXPECT_EQ(log.count(3, "WebsocketClient",
                        "Closing the connection to 127.0.0.1:" + std::to_string(port) +
                            ": more than 67108864 bytes would wait for the server"),
              1);
    const auto start = Clock::now();
    client.disconnect();
    // The connection is gone: no closing handshake to wait for.
    EXPECT_LT(msSince(start), 2000);
    EXPECT_EQ(log.recordsAtLeast(4).size(), 0u);
    EXPECT_EQ(log.countContaining("bytes would wait for the server"), 1);
}

// A short text sent after a long one: the buffer the long one left with the write reached the short one, and
// its size was taken from the count as the short one left the queue. The count wrapped below zero, so the
// client reported a vast backlog for ever, and a producer that waits for room (the latency tool's sender)
// sent nothing more.
TEST(WebsocketClient, NothingCountsAsWaitingOnceAShortTextFollowedALongOne)
{
    NodeSession<std::string> session;
    ASSERT_TRUE(session.connect());
    auto& [server, client, received] = session;
    const std::string texts[] = {std::string(200, 'l'), "START", std::string(40, 'm'), "x"};
    size_t echoed = 0;
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text.size());
        client.sendMessage(text);
        ASSERT_TRUE(received.waitFor(++echoed));
        EXPECT_EQ(*received.items().back(), text);
        EXPECT_EQ(client.outgoingBytes(), 0u);
        EXPECT_FALSE(client.outgoingQueueFull());
    }
}

// A client closed while its server streams to it: a message that arrived after the client stopped delivering
// ended its reading, the I/O thread ran out of work, and the close found no thread to carry the handshake. The
// server saw the connection drop (1006) and the leave went unsaid. Now the handshake is made (1000) and the leave
// is named once.
TEST(WebsocketClient, AClientClosedWhileItsServerStreamsClosesCleanlyAndSaysSo)
{
    NodeSession<std::string> session;
    ASSERT_TRUE(session.connect());
    auto& [server, client, received] = session;
    LogCapture log;
    ASSERT_TRUE(server.peer.writeLine("stream 2"));
    ASSERT_TRUE(received.waitFor(5)) << "the server streams";
    client.disconnect();
    const std::optional<std::string> close = server.peer.waitForLine("CLOSE 1");
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, "CLOSE 1 1000") << "the server saw a closing handshake, not a dropped connection";
    Log::flushHeld();
    EXPECT_EQ(log.countContaining("Connection to 127.0.0.1:" + std::to_string(server.port) + " closed"), 1)
        << "the leave is named once";
}

// A server that takes the closing handshake in but never answers it (stopped: the kernel still takes the bytes)
// holds whoever closes the client (a window, a job's report) for the close limit only: destroying such a client
// took 5 s before. The leave is named all the same (it went unsaid). Rows: a disconnect and a destruction.
TEST(WebsocketClient, AServerThatNeverAnswersTheCloseHoldsItsClientUnderASecond)
{
    for (const bool destroy : {false, true})
    {
        SCOPED_TRACE(destroy ? "destruction" : "disconnect");
        NodeServer server;
        ASSERT_TRUE(nodeReady(server));
        LogCapture log;
        auto client = std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", server.port);
        ASSERT_TRUE(client->connect(5000));
        ASSERT_TRUE(server.peer.waitForLine("CONNECTED 1"));
        ASSERT_EQ(::kill(server.peer.pid(), SIGSTOP), 0);
        const auto start = Clock::now();
        if (destroy)
            client.reset();
        else
            client->disconnect();
        const long long took = msSince(start);
        ::kill(server.peer.pid(), SIGCONT);
        std::cout << "FIGURE close against a server that never answers it (" << (destroy ? "destruction" : "disconnect")
                  << "): " << took << " ms" << std::endl;
        EXPECT_LT(took, 1000);
        EXPECT_GE(took, WebsocketClient<ByteBuffer>::kCloseLimitMs) << "the close handshake was given its time";
        Log::flushHeld();
        EXPECT_EQ(log.countContaining("Connection to 127.0.0.1:" + std::to_string(server.port) +
                                      " closed (the server did not answer"),
                  1)
            << "the leave is named though its handshake found no answer";
        if (client)
        {
            EXPECT_FALSE(client->isConnected());
        }
    }
}
