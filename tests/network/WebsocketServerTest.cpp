// Our WebSocket server against independent clients (Node's ws, and a raw Python peer for the moment before
// the upgrade): echo through a slot, message types, refusal through the announcement's flag, clients that
// leave with or without a close frame, set-up failures, the soft stop, the announcements of the
// destructor, binary messages around the read buffer's steps and in fragments, and the idle rule (ping,
// then time-out) on a shortened idle time. Every wait is bounded.
#include "Stream/network/WebsocketServer.h"
#include "Stream/network/WebsocketServerIdleTime_p.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"

#include "Host/core/LogCapture.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::WebsocketServer;

namespace
{
    struct Announcement
    {
        bool connected;
        std::string host;
        int port;
        size_t clientsInSlot;  // connectedClients() as the slot saw it
    };

    // Records every announcement of a server; `refuse` decides per accepted client whether to set the flag.
    template <typename T>
    class Announcements : public SignalReceiver
    {
    public:
        explicit Announcements(WebsocketServer<T>& server, std::function<bool(size_t)> refuse = {})
            : refuse(std::move(refuse)), m_server(server)
        {
            server.signalClientConnectionChanged.connect(this, [this](bool connected, std::string host, int port,
                                                                      bool* refused) {
                std::function<void(bool)> action;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    EXPECT_EQ(refused != nullptr, connected);
                    m_items.push_back({connected, host, port, m_server.connectedClients()});
                    if (refused && this->refuse && this->refuse(m_items.size()))
                        *refused = true;
                    action = m_action;
                }
                m_changed.notify_all();
                if (action)
                    action(connected);
            });
        }
        ~Announcements() override { disconnectAll(); }

        bool waitFor(size_t count, std::chrono::milliseconds bound = kWaitBound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_items.size() >= count; });
        }
        std::vector<Announcement> items() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_items;
        }

        // Runs in the slot after the record is made, without the recorder's lock.
        void setAction(std::function<void(bool)> action)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_action = std::move(action);
        }

        const std::function<bool(size_t)> refuse;

    private:
        WebsocketServer<T>& m_server;
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Announcement> m_items;
        std::function<void(bool)> m_action;
    };

    template <typename T>
    std::unique_ptr<WebsocketServer<T>> runningServer(int threads = 1)
    {
        return withFreePort([threads](uint16_t port) {
            auto server = std::make_unique<WebsocketServer<T>>("127.0.0.1", port, threads);
            if (!server->isReadyToRun() || !server->run())
                server.reset();
            return server;
        });
    }

    template <typename T>
    int serverPort(const WebsocketServer<T>& server)
    {
        const std::string address = server.address();
        return std::stoi(address.substr(address.rfind(':') + 1));
    }

    // A Node ws client of the server; opened() waits for its "OPEN <local port>" line. Mode "check" makes it
    // report how every binary message compares with the numbered pattern.
    struct NodeClient
    {
        explicit NodeClient(int port, const std::string& mode = {})
            : peer(PeerProcess::node("ws_client.js", mode.empty() ? std::vector<std::string>{std::to_string(port)}
                                                                  : std::vector<std::string>{std::to_string(port), mode}))
        {
        }

        int opened()
        {
            auto line = peer.waitForLine("OPEN ");
            return line ? std::stoi(line->substr(5)) : 0;
        }

        PeerProcess peer;
    };

    int threadCount()
    {
        int count = 0;
        if (DIR* dir = ::opendir("/proc/self/task"))
        {
            while (const dirent* entry = ::readdir(dir))
                count += entry->d_name[0] != '.';
            ::closedir(dir);
        }
        return count;
    }
}

template <typename T>
class WebsocketServerEcho : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!PeerProcess::nodeModulesInstalled())
            FAIL() << "the ws peers are not installed: run scripts/install-deps";
    }
};

using Payloads = ::testing::Types<std::string, ByteBuffer>;
TYPED_TEST_SUITE(WebsocketServerEcho, Payloads);

// A slot echoes every message through the server itself. The server reads both message types, writes its
// own, keeps the order, and emits no empty message.
TYPED_TEST(WebsocketServerEcho, EchoThroughASlot)
{
    using T = TypeParam;
    const std::string type = std::is_same_v<T, std::string> ? "text" : "binary";
    auto server = runningServer<T>();
    ASSERT_TRUE(server);
    LogCapture log;
    Collector<T> received(server->signalReceived, [&](const std::shared_ptr<const T>& payload) {
        server->sendMessage(*payload);
    });
    NodeClient client(serverPort(*server));
    ASSERT_NE(client.opened(), 0);

    for (const char* line : {"text one", "binary two", "empty-text", "empty-binary", "text three"})
        ASSERT_TRUE(client.peer.writeLine(line));
    for (const char* text : {"one", "two", "three"})
        EXPECT_TRUE(client.peer.waitForLine("MESSAGE " + type + " " + std::to_string(std::strlen(text)) + " " + text));
    EXPECT_EQ(received.texts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// A slot refuses the first client: its handshake fails, it is never listed nor announced as leaving, and the
// next client is announced and served as usual.
TEST(WebsocketServer, RefusalThroughTheFlag)
{
    LogCapture log;  // the peers end before the server, which logs their end of stream
    auto server = runningServer<std::string>();
    ASSERT_TRUE(server);
    Announcements<std::string> announcements(*server, [](size_t index) { return index == 1; });
    Collector<std::string> received(server->signalReceived);

    NodeClient refused(serverPort(*server));
    EXPECT_TRUE(refused.peer.waitForLine("ERROR "));
    EXPECT_TRUE(refused.peer.waitForLine("CLOSE 1006"));
    EXPECT_EQ(server->connectedClients(), 0u);

    NodeClient served(serverPort(*server));
    const int servedPort = served.opened();
    ASSERT_NE(servedPort, 0);
    ASSERT_TRUE(served.peer.writeLine("text served"));
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(server->connectedClients(), 1u);
    const auto items = announcements.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].connected);
    EXPECT_TRUE(items[1].connected);
    EXPECT_EQ(items[1].port, servedPort);
    EXPECT_EQ(items[1].clientsInSlot, 0u);  // not yet listed while it is announced
}

// Rows: a client that leaves with a close frame, and one whose socket is destroyed without one. Each is
// announced once as leaving, with its address and port, and is no longer counted. Before the fix the
// second was announced only when the server was destroyed. Either is an ordinary leave: the second was an
// error line ("Connection error 2 : read: End of file") for every viewer that closed its window.
TEST(WebsocketServer, LeavingClientsAreAnnouncedOnce)
{
    struct Row
    {
        const char* name;
        const char* command;
        const char* logLine;  // "%": the client's address and port
        int level;
    };
    const Row rows[] = {
        {"close frame", "close", "Connection closed gracefully", 1},
        {"terminate", "terminate", "Connection closed from client % without a closing handshake", 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto server = runningServer<ByteBuffer>();
        ASSERT_TRUE(server);
        LogCapture log;
        Announcements<ByteBuffer> announcements(*server);
        NodeClient client(serverPort(*server));
        const int clientPort = client.opened();
        ASSERT_NE(clientPort, 0);
        ASSERT_TRUE(announcements.waitFor(1));
        EXPECT_EQ(server->connectedClients(), 1u);

        std::string logLine = row.logLine;
        if (const size_t at = logLine.find('%'); at != std::string::npos)
            logLine.replace(at, 1, "127.0.0.1:" + std::to_string(clientPort));
        LogWaiter ended(logLine);
        ASSERT_TRUE(client.peer.writeLine(row.command));
        ASSERT_TRUE(announcements.waitFor(2));
        EXPECT_EQ(server->connectedClients(), 0u);
        ASSERT_TRUE(ended.wait());
        server->sendMessage(payloadOf<ByteBuffer>("to nobody"));
        server.reset();

        const auto items = announcements.items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_FALSE(items[1].connected);
        EXPECT_EQ(items[1].host, "127.0.0.1");
        EXPECT_EQ(items[1].port, clientPort);
        EXPECT_EQ(items[1].clientsInSlot, 0u);
        EXPECT_EQ(log.count(row.level, "WebsocketServer", logLine), 1);
        EXPECT_EQ(log.recordsAtLeast(3).size(), 0u) << "a leave is no warning or error";
        if (std::string(row.command) == "close")
        {
            EXPECT_EQ(log.count(2, "WebsocketServer",
                                "Connection closed from client 127.0.0.1:" + std::to_string(clientPort)),
                      1);
        }
    }
}

// Host texts: only numeric addresses. Anything else raises the I/O library's invalid-argument error.
TEST(WebsocketServer, HostMustBeANumericAddress)
{
    for (const char* host : {"localhost", "", "127.0.0.1.5", "example.invalid"})
    {
        SCOPED_TRACE(host);
        try
        {
            WebsocketServer<std::string> server(host, freePort(), 1);
            ADD_FAILURE() << "no error raised";
        }
        catch (const boost::system::system_error& error)
        {
            EXPECT_EQ(error.code(), boost::asio::error::invalid_argument);
        }
    }
    const uint16_t port = freePort();
    WebsocketServer<std::string> server("127.0.0.1", port, 1);
    EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(server.isReadyToRun());
    EXPECT_FALSE(server.isRunning());
}

// Set-up rows. Before the fix, a server whose port was in use answered isReadyToRun() true, and run()
// answered true on it and with 0 threads while nothing could ever be accepted.
TEST(WebsocketServer, FailedSetUpRefusesToRun)
{
    LogCapture log;
    auto first = runningServer<std::string>();
    ASSERT_TRUE(first);
    const int port = serverPort(*first);
    const int threadsBefore = threadCount();
    {
        WebsocketServer<std::string> second("127.0.0.1", port, 1);
        EXPECT_FALSE(second.isReadyToRun());
        EXPECT_EQ(log.count(3, "WebsocketServer", "Connection error 98 : bind: Address already in use"), 1);
        EXPECT_FALSE(second.run());
        EXPECT_FALSE(second.isRunning());
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_EQ(log.recordsAtLeast(4).size(), 1u);
    }
    {
        WebsocketServer<std::string> idle("127.0.0.1", freePort(), 0);
        EXPECT_TRUE(idle.isReadyToRun());
        EXPECT_FALSE(idle.run());
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_EQ(log.recordsAtLeast(4).size(), 2u);
    }
    EXPECT_EQ(log.count(1, "WebsocketServer", "Listener deconstructed"), 2);
}

// stop() is soft: it answers true, isRunning() turns false, a session delivers at most the message its
// pending read completes with, and new clients are still accepted, announced and served.
TEST(WebsocketServer, StopIsSoft)
{
    LogCapture log;  // the peers end before the server, which logs their end of stream
    auto server = runningServer<std::string>();
    ASSERT_TRUE(server);
    Announcements<std::string> announcements(*server);
    Collector<std::string> received(server->signalReceived);
    NodeClient first(serverPort(*server));
    ASSERT_NE(first.opened(), 0);
    ASSERT_TRUE(announcements.waitFor(1));

    EXPECT_TRUE(server->stop());
    EXPECT_FALSE(server->isRunning());
    ASSERT_TRUE(first.peer.writeLine("text last"));
    ASSERT_TRUE(first.peer.writeLine("text never"));
    ASSERT_TRUE(received.waitFor(1));

    NodeClient second(serverPort(*server));
    ASSERT_NE(second.opened(), 0);
    ASSERT_TRUE(announcements.waitFor(2));
    ASSERT_TRUE(second.peer.writeLine("text newcomer"));
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.texts(), (std::vector<std::string>{"last", "newcomer"}));
    EXPECT_EQ(server->connectedClients(), 2u);
    server->sendMessage("still served");
    EXPECT_TRUE(first.peer.waitForLine("MESSAGE text 12 still served"));
    EXPECT_TRUE(second.peer.waitForLine("MESSAGE text 12 still served"));
}

// Destroying a server with two clients announces both as leaving, in accept order, with no lock held: the
// slot may call sendMessage, connectedClients and stop of the server being destroyed. Before the fix the
// destructor announced under the sessions mutex and such a slot deadlocked.
TEST(WebsocketServer, DestructorAnnouncesInAcceptOrder)
{
    LogCapture log;
    auto server = runningServer<std::string>();
    ASSERT_TRUE(server);
    Announcements<std::string> announcements(*server);
    NodeClient first(serverPort(*server));
    const int firstPort = first.opened();
    ASSERT_TRUE(announcements.waitFor(1));
    NodeClient second(serverPort(*server));
    const int secondPort = second.opened();
    ASSERT_TRUE(announcements.waitFor(2));
    ASSERT_NE(firstPort, 0);
    ASSERT_NE(secondPort, 0);

    auto* raw = server.get();
    announcements.setAction([raw](bool connected) {
        if (connected)
            return;
        raw->sendMessage("while going");
        (void)raw->connectedClients();
        raw->stop();
    });
    runWithWatchdog("the server's destructor", [&] { server.reset(); });

    const auto items = announcements.items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_FALSE(items[2].connected);
    EXPECT_EQ(items[2].port, firstPort);
    EXPECT_FALSE(items[3].connected);
    EXPECT_EQ(items[3].port, secondPort);
    EXPECT_EQ(log.count(1, "WebsocketServer", "ServerSession deconstructed"), 2);
    EXPECT_EQ(log.count(1, "WebsocketServer", "Webserver deconstructed"), 1);
    EXPECT_EQ(log.count(1, "WebsocketServer", "Listener deconstructed"), 1);
    EXPECT_EQ(log.recordsAtLeast(4).size(), 0u);
}

// A server that never ran is destroyed without any thread to join.
TEST(WebsocketServer, NeverRunServerIsDestroyedQuietly)
{
    LogCapture log;
    const int threadsBefore = threadCount();
    {
        WebsocketServer<ByteBuffer> server("127.0.0.1", freePort(), 2);
        EXPECT_EQ(threadCount(), threadsBefore);
    }
    EXPECT_EQ(log.count(1, "WebsocketServer", "Listener deconstructed"), 1);
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// A client is announced at its TCP accept. What is broadcast before its opening handshake waits and reaches
// it in order once the handshake is done.
TEST(WebsocketServer, BroadcastsBeforeTheUpgradeArriveAfterIt)
{
    LogCapture log;  // the peers end before the server, which logs their end of stream
    auto server = runningServer<std::string>();
    ASSERT_TRUE(server);
    Announcements<std::string> announcements(*server);
    PeerProcess raw(PeerProcess::python("raw_ws_peer.py", {std::to_string(serverPort(*server)), "late-upgrade"}));
    auto local = raw.waitForLine("LOCALPORT=");
    ASSERT_TRUE(local);
    ASSERT_TRUE(announcements.waitFor(1));
    EXPECT_EQ(announcements.items()[0].port, std::stoi(local->substr(10)));

    for (const char* text : {"first", "second", "third"})
        server->sendMessage(text);
    ASSERT_TRUE(raw.writeLine("upgrade"));
    EXPECT_TRUE(raw.waitForLine("HANDSHAKE HTTP/1.1 101"));
    for (const char* text : {"first", "second", "third"})
        EXPECT_EQ(raw.readLine(), std::string("MESSAGE ") + text);
    EXPECT_EQ(server->connectedClients(), 1u);
}

// Sizes around the read buffer's steps: its first piece (1536 bytes), twice that, the 64 KiB kept between
// messages, and one of several MiB. Each goes from a Node client to the server, which hands it on whole and
// in place, and back through a slot's echo; both ends compare it byte by byte with the numbered pattern. An
// empty message is not emitted, so that one is broadcast by the test instead.
TEST(WebsocketServerBinary, RoundTripsAroundTheBufferSteps)
{
    if (!PeerProcess::nodeModulesInstalled())
        FAIL() << "the ws peers are not installed: run scripts/install-deps";
    LogCapture log;  // the peer ends before the server, which logs its end of stream
    auto server = runningServer<ByteBuffer>();
    ASSERT_TRUE(server);
    Collector<ByteBuffer> received(server->signalReceived, [&](const std::shared_ptr<const ByteBuffer>& payload) {
        server->sendMessage(*payload);
    });
    NodeClient client(serverPort(*server), "check");
    ASSERT_NE(client.opened(), 0);

    const size_t sizes[] = {0, 1, 1535, 1536, 1537, 3071, 3072, 3073, 65535, 65536, 65537, 3 * 1024 * 1024 + 3};
    size_t emitted = 0;
    for (const size_t size : sizes)
    {
        SCOPED_TRACE(size);
        if (size == 0)
        {
            server->sendMessage(ByteBuffer());
        }
        else
        {
            ASSERT_TRUE(client.peer.writeLine("pattern " + std::to_string(size)));
            ASSERT_TRUE(received.waitFor(++emitted));
            const auto payload = received.items().back();
            EXPECT_EQ(payload->size(), size);
            EXPECT_EQ(patternMismatch(*payload), -1);
        }
        EXPECT_EQ(client.peer.waitForLine("CHECK " + std::to_string(size) + " "),
                  "CHECK " + std::to_string(size) + " -1");
    }
    EXPECT_EQ(received.size(), emitted);
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// One binary message in 3000 one-byte fragments, and one in fragments of sizes around the buffer's steps
// with an empty one and pings between them, from a raw peer: each arrives as one message, intact.
TEST(WebsocketServerBinary, FragmentsArriveAsOneMessage)
{
    struct Row
    {
        const char* row;
        size_t size;
    };
    const Row rows[] = {{"fragments-ones", 3000}, {"fragments-mixed", 210439}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.row);
        LogCapture log;
        auto server = runningServer<ByteBuffer>();
        ASSERT_TRUE(server);
        Collector<ByteBuffer> received(server->signalReceived);
        PeerProcess raw(PeerProcess::python("raw_ws_peer.py", {std::to_string(serverPort(*server)), row.row}));
        EXPECT_TRUE(raw.waitForLine("HANDSHAKE HTTP/1.1 101"));
        ASSERT_TRUE(received.waitFor(1));
        const auto payload = received.items().front();
        EXPECT_EQ(payload->size(), row.size);
        EXPECT_EQ(patternMismatch(*payload), -1);
        EXPECT_EQ(received.size(), 1u);
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }
}

// Two receivers get the same payload object, and what they hold stays as it came while later messages are
// read: large ones handed on in place, small ones copied out of the kept buffer, and one past what is kept.
TEST(WebsocketServerBinary, PayloadsAreSharedAndKeptWhileLaterMessagesArrive)
{
    if (!PeerProcess::nodeModulesInstalled())
        FAIL() << "the ws peers are not installed: run scripts/install-deps";
    LogCapture log;
    auto server = runningServer<ByteBuffer>();
    ASSERT_TRUE(server);
    Collector<ByteBuffer> first(server->signalReceived);
    Collector<ByteBuffer> second(server->signalReceived);
    NodeClient client(serverPort(*server));
    ASSERT_NE(client.opened(), 0);

    const std::vector<std::string> lines = {"pattern 2000",
                                            "binary " + std::string(2000, 'x'),
                                            "binary " + std::string(100, 'y'),
                                            "binary " + std::string(100, 'z'),
                                            "pattern 70000",
                                            "binary " + std::string(3000, 'w'),
                                            "binary " + std::string(2000, 'v')};
    for (const std::string& line : lines)
        ASSERT_TRUE(client.peer.writeLine(line));
    ASSERT_TRUE(first.waitFor(lines.size()));
    ASSERT_TRUE(second.waitFor(lines.size()));

    const auto held = first.items();
    const auto alsoHeld = second.items();
    ASSERT_EQ(held.size(), lines.size());
    ASSERT_EQ(alsoHeld.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(held[i].get(), alsoHeld[i].get());
        if (lines[i].rfind("pattern ", 0) == 0)
        {
            EXPECT_EQ(held[i]->size(), std::stoul(lines[i].substr(8)));
            EXPECT_EQ(patternMismatch(*held[i]), -1);
        }
        else
        {
            EXPECT_EQ(textOf(*held[i]), lines[i].substr(7));
        }
    }
}

// A burst in each direction, intact and in order. To the client: sent while the Node client does not read,
// so that the messages pile up behind a full socket (small ones gathered into one write, large ones sent in
// pieces that the socket takes only in part) until it reads again. From the client: handed to its socket in
// one go, so that one read of the server's brings many frames.
TEST(WebsocketServerBinary, BurstsArriveWholeAndInOrder)
{
    if (!PeerProcess::nodeModulesInstalled())
        FAIL() << "the ws peers are not installed: run scripts/install-deps";
    LogCapture log;
    auto server = runningServer<ByteBuffer>();
    ASSERT_TRUE(server);
    Collector<ByteBuffer> received(server->signalReceived);
    NodeClient client(serverPort(*server), "check");
    ASSERT_NE(client.opened(), 0);
    // The server lists the client once its first message came through.
    ASSERT_TRUE(client.peer.writeLine("pattern 1"));
    ASSERT_TRUE(received.waitFor(1));

    const std::vector<size_t> sizes = burstSizes();
    ASSERT_TRUE(client.peer.writeLine("pause"));
    ASSERT_TRUE(client.peer.waitForLine("PAUSED"));
    for (const size_t size : sizes)
        server->sendMessage(patternBytes(size));
    ASSERT_TRUE(client.peer.writeLine("resume"));
    for (const size_t size : sizes)
    {
        SCOPED_TRACE(size);
        ASSERT_EQ(client.peer.waitForLine("CHECK "), "CHECK " + std::to_string(size) + " -1");
    }

    std::string burst = "pattern-burst";
    for (const size_t size : sizes)
        burst += " " + std::to_string(size);
    ASSERT_TRUE(client.peer.writeLine(burst));
    ASSERT_TRUE(received.waitFor(1 + sizes.size()));
    const auto payloads = received.items();
    ASSERT_EQ(payloads.size(), 1 + sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        SCOPED_TRACE(sizes[i]);
        ASSERT_EQ(payloads[1 + i]->size(), sizes[i]);
        EXPECT_EQ(patternMismatch(*payloads[1 + i]), -1);
    }
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

namespace
{
    // Shortens the idle time for the servers of one test and restores it afterwards.
    class WebsocketServerIdle : public ::testing::Test
    {
    protected:
        static constexpr std::chrono::milliseconds kIdle{1000};

        void SetUp() override { m_saved = Network::Detail::setWebsocketServerIdleTime(kIdle); }
        void TearDown() override { Network::Detail::setWebsocketServerIdleTime(m_saved); }

    private:
        std::chrono::milliseconds m_saved{};
    };
}

// A raw peer that neither sends nor answers pings is pinged once after half the idle time and timed out
// after the rest: the usual time-out line, one leaving announcement, and its socket is closed.
TEST_F(WebsocketServerIdle, SilentPeerIsTimedOut)
{
    LogCapture log;
    auto server = runningServer<std::string>();
    ASSERT_TRUE(server);
    Announcements<std::string> announcements(*server);
    LogWaiter timedOut("The socket was closed due to a timeout");
    PeerProcess raw(PeerProcess::python("raw_ws_peer.py", {std::to_string(serverPort(*server)), "silent"}));
    const auto local = raw.waitForLine("LOCALPORT=");
    ASSERT_TRUE(local);
    ASSERT_TRUE(raw.waitForLine("HANDSHAKE HTTP/1.1 101"));
    const auto upgraded = std::chrono::steady_clock::now();

    EXPECT_EQ(raw.readLine(), "FRAME 9 0");
    const auto pinged = std::chrono::steady_clock::now();
    ASSERT_TRUE(announcements.waitFor(2));
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(timedOut.wait());
    EXPECT_EQ(raw.readLine(), "CLOSED");
    // Neither half ends early, give or take the moments the peer's lines take to come through.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_GE(duration_cast<milliseconds>(pinged - upgraded).count(), (kIdle * 4 / 10).count());
    EXPECT_GE(duration_cast<milliseconds>(gone - pinged).count(), (kIdle * 3 / 10).count());

    const auto items = announcements.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[1].connected);
    EXPECT_EQ(items[1].port, std::stoi(local->substr(10)));
    EXPECT_EQ(server->connectedClients(), 0u);
    // The client's silence is its fault: a warning.
    EXPECT_EQ(log.count(3, "WebsocketServer",
                        "Connection error 1 : read: The socket was closed due to a timeout (client 127.0.0.1:" +
                            local->substr(10) + ")"),
              1);
    EXPECT_EQ(log.recordsAtLeast(3).size(), 1u);
}

// A Node client answers every ping: it is pinged every half idle time and stays through three idle times.
TEST_F(WebsocketServerIdle, PeerAnsweringPingsStays)
{
    if (!PeerProcess::nodeModulesInstalled())
        FAIL() << "the ws peers are not installed: run scripts/install-deps";
    LogCapture log;  // the peer ends before the server, which logs its end of stream
    auto server = runningServer<std::string>();
    ASSERT_TRUE(server);
    Announcements<std::string> announcements(*server);
    NodeClient client(serverPort(*server));
    ASSERT_NE(client.opened(), 0);
    ASSERT_TRUE(client.peer.writeLine("pings"));
    for (int ping = 0; ping < 6; ++ping)
        ASSERT_TRUE(client.peer.waitForLine("PING")) << ping;

    EXPECT_EQ(announcements.items().size(), 1u);
    EXPECT_EQ(server->connectedClients(), 1u);
    server->sendMessage("still here");
    EXPECT_TRUE(client.peer.waitForLine("MESSAGE text 10 still here"));
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// Raw peers that never answer a ping but keep sending stay through several idle times: one sends a message
// every 300 ms, the other one message a byte at a time, a fragment every 300 ms, so no read completes
// meanwhile and only the bytes coming in keep it (it is certainly pinged, and stays).
TEST_F(WebsocketServerIdle, PeerThatKeepsSendingStays)
{
    struct Row
    {
        const char* row;
        size_t messages;
        bool pinged;
    };
    const Row rows[] = {{"chatter", 12, false}, {"trickle", 1, true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.row);
        LogCapture log;  // the peer ends before the server, which logs its end of stream
        auto server = runningServer<ByteBuffer>();
        ASSERT_TRUE(server);
        Announcements<ByteBuffer> announcements(*server);
        Collector<ByteBuffer> received(server->signalReceived);
        PeerProcess raw(
            PeerProcess::python("raw_ws_peer.py", {std::to_string(serverPort(*server)), row.row, "12", "300"}));
        ASSERT_TRUE(raw.waitForLine("HANDSHAKE HTTP/1.1 101"));
        ASSERT_TRUE(raw.waitForLine("SENT"));
        ASSERT_TRUE(received.waitFor(row.messages));

        const auto lines = raw.lines();
        if (row.pinged)
        {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "FRAME 9 0"), lines.end());
        }
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "CLOSED"), lines.end());
        EXPECT_EQ(announcements.items().size(), 1u);
        EXPECT_EQ(server->connectedClients(), 1u);
        if (std::string(row.row) == "trickle")
        {
            EXPECT_EQ(received.items().front()->size(), 12u);
            EXPECT_EQ(patternMismatch(*received.items().front()), -1);
        }
        else
        {
            EXPECT_EQ(received.texts().back(), "chatter 11");
        }
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }
}
