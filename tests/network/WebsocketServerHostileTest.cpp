// Hostile input against the WebSocket server, from a raw Python peer that writes its handshake and frames by
// hand. Every row ends that client's session with one log line, one leaving announcement and its removal,
// allocates nothing near what a frame header claims, and leaves the server serving the next client.
// Before the fix, a protocol violation or a failed handshake left the session listed and unannounced.
#include "Stream/network/WebsocketServer.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::WebsocketServer;

namespace
{
    long peakKilobytes()
    {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    }

    struct Leaving
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<bool, int>> items;  // connected, port

        bool waitFor(size_t count)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, kWaitBound, [&] { return items.size() >= count; });
        }
    };
}

TEST(WebsocketServerHostile, EveryRowEndsItsSessionCleanly)
{
    // The server's log line for each row, a warning: what a client does wrong is no error of the server (the
    // texts after "read: " are the I/O library's).
    struct Row
    {
        const char* name;
        const char* logLine;
    };
    const Row rows[] = {
        {"too-big", "Message size exceeded maximum limit of 1073741824 bytes"},
        {"near-2^63", "Message size exceeded maximum limit of 1073741824 bytes"},
        {"unmasked", "Connection error 27 : read: The WebSocket frame was unmasked"},
        {"reserved-bits", "Connection error 24 : read: The WebSocket frame contained illegal reserved bits"},
        {"unknown-opcode", "Connection error 21 : read: The WebSocket frame contained an illegal opcode"},
        {"long-control", "Connection error 26 : read: The WebSocket control frame size was invalid"},
        {"fragmented-control", "Connection error 25 : read: The WebSocket control frame was fragmented"},
        {"invalid-utf8", "Connection error 30 : read: The WebSocket frame payload was not valid utf8"},
        {"continuation-first", "Connection error 23 : read: The WebSocket continuation frame was unexpected"},
        {"cut-off", "Connection error 2 : read: End of file"},
        {"plain-http", "Connection error 10 : accept: The WebSocket handshake Connection field is missing"},
    };
    LogCapture quiet;
    auto server = withFreePort([](uint16_t port) {
        auto made = std::make_unique<WebsocketServer<ByteBuffer>>("127.0.0.1", port, 2);
        if (!made->isReadyToRun() || !made->run())
            made.reset();
        return made;
    });
    ASSERT_TRUE(server);
    const std::string port = server->address().substr(server->address().rfind(':') + 1);
    Leaving leaving;
    SignalReceiver receiver;
    server->signalClientConnectionChanged.connect(&receiver, [&](bool connected, std::string, int peerPort, bool*) {
        {
            std::lock_guard<std::mutex> lock(leaving.mutex);
            leaving.items.emplace_back(connected, peerPort);
        }
        leaving.changed.notify_all();
    });
    Collector<ByteBuffer> received(server->signalReceived);

    const long peakBefore = peakKilobytes();
    size_t announcements = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        PeerProcess peer(PeerProcess::python("raw_ws_peer.py", {port, row.name}));
        const auto local = peer.waitForLine("LOCALPORT=");
        ASSERT_TRUE(local);
        const int peerPort = std::stoi(local->substr(10));
        EXPECT_TRUE(peer.waitForLine("CLOSED"));
        announcements += 2;
        ASSERT_TRUE(leaving.waitFor(announcements));
        {
            std::lock_guard<std::mutex> lock(leaving.mutex);
            EXPECT_EQ(leaving.items[announcements - 2], std::make_pair(true, peerPort));
            EXPECT_EQ(leaving.items[announcements - 1], std::make_pair(false, peerPort));
        }
        EXPECT_EQ(server->connectedClients(), 0u);
        const auto errors = log.recordsAtLeast(3);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, 3);
        EXPECT_EQ(errors[0].category, "WebsocketServer");
        // The peer is named.
        EXPECT_EQ(errors[0].message, std::string(row.logLine) + " (client 127.0.0.1:" + std::to_string(peerPort) + ")");
        EXPECT_EQ(peer.waitForExit(), 0);
    }
    EXPECT_EQ(received.size(), 0u);
    // Nothing near a claimed length (1 GiB and more) was ever allocated.
    EXPECT_LT(peakKilobytes() - peakBefore, 64 * 1024);

    // The next client is served.
    PeerProcess next(PeerProcess::python("raw_ws_peer.py", {port, "late-upgrade"}));
    ASSERT_TRUE(next.waitForLine("LOCALPORT="));
    ASSERT_TRUE(leaving.waitFor(announcements + 1));
    server->sendMessage(payloadOf<ByteBuffer>("served"));
    ASSERT_TRUE(next.writeLine("upgrade"));
    EXPECT_TRUE(next.waitForLine("MESSAGE served"));
}
