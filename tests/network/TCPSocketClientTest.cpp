// Our TCP client against an independent Python server peer, over both payload types: echo, a burst that
// arrives in several reads, a peer that closes or resets, nothing listening, the time-outs, signalSent,
// disconnect from the client's own slot, and the loopback host name.
#include "Stream/network/TCPSocketClient.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::TCPSocketClient;

namespace
{
    using Clock = std::chrono::steady_clock;

    std::string peerAddress(int port)
    {
        return "127.0.0.1:" + std::to_string(port);
    }

    template <typename T>
    class TCPSocketClientTest : public ::testing::Test
    {
    protected:
        // A Python server peer in the given mode; its port, or a failed test.
        int startPeer(std::vector<std::string> args = {"echo"})
        {
            m_peer = std::make_unique<PeerProcess>(PeerProcess::python("tcp_server_peer.py", std::move(args)));
            return m_peer->port();
        }

        PeerProcess& peer() { return *m_peer; }

        LogCapture m_log;
        std::unique_ptr<PeerProcess> m_peer;
    };

    using Payloads = ::testing::Types<std::string, ByteBuffer>;
    TYPED_TEST_SUITE(TCPSocketClientTest, Payloads);

    TYPED_TEST(TCPSocketClientTest, EchoAndItsLogLines)
    {
        using T = TypeParam;
        const int port = this->startPeer();
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Collector<T> received(client.signalReceived);
        // Before any connect a message is dropped: the echo below holds only what was sent later.
        client.sendMessage(payloadOf<T>("never"));
        ASSERT_TRUE(client.connect(5000));
        EXPECT_TRUE(client.isConnected());
        client.sendMessage(payloadOf<T>("ping"));
        ASSERT_TRUE(waitForBytes(received, 4));
        EXPECT_EQ(concatenated(received), "ping");
        EXPECT_EQ(this->m_log.count(2, "TCPSocketClient", "Connection established to " + peerAddress(port)), 1);
        EXPECT_EQ(this->m_log.count(2, "TCPSocketClient", "Succesfully connected to Server at: " + peerAddress(port)),
                  1);
        EXPECT_EQ(this->m_log.count(1, "TCPSocketClient", "Bytes Transferred: 4"), 1);
        client.disconnect();
        EXPECT_FALSE(client.isConnected());
        EXPECT_EQ(this->m_log.count(2, "TCPSocketClient", "Client socket to " + peerAddress(port) + " is successfully closed"),
                  1);
        EXPECT_TRUE(this->m_log.recordsAtLeast(3).empty());
    }

    // One read is one message: 20000 bytes written at once cannot arrive in fewer than three reads.
    TYPED_TEST(TCPSocketClientTest, BurstArrivesAsReadsOfAtMost8192Bytes)
    {
        using T = TypeParam;
        const int port = this->startPeer({"burst", "20000"});
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Collector<T> received(client.signalReceived);
        ASSERT_TRUE(client.connect(5000));
        ASSERT_TRUE(waitForBytes(received, 20000));
        EXPECT_GE(received.size(), 3u);
        for (const auto& item : received.items())
        {
            EXPECT_GE(item->size(), 1u);
            EXPECT_LE(item->size(), 8192u);
        }
        EXPECT_EQ(concatenated(received), peerPattern(20000));
    }

    // Before the fix, a client whose server had closed the connection kept answering isConnected true and
    // queued every later message forever.
    TYPED_TEST(TCPSocketClientTest, PeerClosesEndsTheConnectedState)
    {
        using T = TypeParam;
        const int port = this->startPeer({"close"});
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Collector<T> sent(client.signalSent);
        ASSERT_TRUE(client.connect(5000));
        client.sendMessage(payloadOf<T>("bye"));
        ASSERT_TRUE(this->peer().waitForLine("CLOSED"));
        ASSERT_TRUE(eventually([&] { return !client.isConnected(); }));
        const size_t sentBefore = sent.size();
        client.sendMessage(payloadOf<T>("dropped"));
        EXPECT_EQ(sent.size(), sentBefore);
        EXPECT_EQ(this->m_log.count(1, "TCPSocketClient", "Ignore error (connection closed already)"), 1);
        // Said once to the user: before, only the debug line above told.
        EXPECT_EQ(this->m_log.count(3, "TCPSocketClient", "The server at " + peerAddress(port) + " closed the connection"),
                  1);
        // Only disconnect, connect or destruction release the session; nothing reconnects.
        EXPECT_FALSE(client.isConnected());
    }

    // The peer reads nothing and its receive buffer is small, so a 48 MiB message (more than every buffer on
    // the path holds, and with what queues behind it still below the client's 64 MiB cap) is still being
    // written when the peer resets. The write or the read fails, whichever
    // the kernel hands the reset to, and that one error is logged; the client is no longer connected. The
    // other call may see only the end of the stream and logs nothing of its own.
    // Before the fix, a read that saw the end of the stream first hid the failed write: no error at all.
    TYPED_TEST(TCPSocketClientTest, PeerResetsDuringALargeWrite)
    {
        using T = TypeParam;
        const int port = this->startPeer({"reset"});
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Collector<T> sent(client.signalSent);
        ASSERT_TRUE(client.connect(5000));
        ASSERT_TRUE(this->peer().waitForLine("ACCEPTED"));
        client.sendMessage(payloadOf<T>(std::string(48 << 20, 'x')));
        client.sendMessage(payloadOf<T>("queued behind"));
        LogWaiter failed("Connection error ");
        ASSERT_TRUE(this->peer().writeLine("reset"));
        ASSERT_TRUE(this->peer().waitForLine("RESET"));
        ASSERT_TRUE(failed.wait(1));
        ASSERT_TRUE(eventually([&] { return !client.isConnected(); }));
        client.sendMessage(payloadOf<T>("dropped"));
        // Once the I/O thread is joined nothing more is logged: the count below is final.
        client.disconnect();
        const auto errors = this->m_log.recordsAtLeast(4);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].category, "TCPSocketClient");
        const std::string& line = errors[0].message;
        EXPECT_TRUE(line.find(" : write: ") != std::string::npos || line.find(" : read: ") != std::string::npos)
            << line;
        EXPECT_EQ(sent.size(), 0u);
    }

    // A server that takes nothing: the queue reports itself full while it still has room for the producer's
    // next message of up to 1 MiB, and the message that would take it past 64 MiB ends the connection with
    // one warning instead of growing the client. Before the fix the queue grew without bound.
    TYPED_TEST(TCPSocketClientTest, AServerThatTakesNothingEndsTheConnectionAtTheQueueCap)
    {
        using T = TypeParam;
        const int port = this->startPeer({"reset"});
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        EXPECT_FALSE(client.outgoingQueueFull()) << "no session";
        ASSERT_TRUE(client.connect(5000));
        ASSERT_TRUE(this->peer().waitForLine("ACCEPTED"));
        const std::string mebibyte(1 << 20, 'm');
        int sent = 0;
        for (; sent < 200 && !client.outgoingQueueFull(); ++sent)
            client.sendMessage(payloadOf<T>(mebibyte));
        ASSERT_TRUE(client.outgoingQueueFull());
        // The socket buffers on the path take a few MiB; the rest waits in the queue.
        EXPECT_GE(sent, 48);
        EXPECT_TRUE(client.isConnected()) << "full, but nothing was refused yet";
        EXPECT_EQ(this->m_log.countContaining("bytes would wait for the server"), 0);

        client.sendMessage(payloadOf<T>(mebibyte));
        EXPECT_FALSE(client.isConnected());
        EXPECT_FALSE(client.outgoingQueueFull()) << "an ended connection makes no producer wait";
        EXPECT_EQ(client.outgoingBytes(), 0u) << "the write still in flight waits for nothing";
        EXPECT_EQ(this->m_log.count(3, "TCPSocketClient",
                                    "Closing the connection to " + peerAddress(port) +
                                        ": more than 67108864 bytes would wait for the server"),
                  1);
        client.sendMessage(payloadOf<T>("dropped"));
        // Once the I/O thread is joined nothing more is logged: the aborted write is not a second report.
        client.disconnect();
        EXPECT_EQ(this->m_log.recordsAtLeast(4).size(), 0u);
        EXPECT_EQ(this->m_log.countContaining("bytes would wait for the server"), 1);
    }

    // A connect whose outcome is known ends then, with its reason logged, not after the whole time-out (it
    // took the 2 s before). Rows: nothing listens (refused), a server that resets every connection as it
    // accepts it, and one that closes it so. The two servers let the connection come up first: the connect
    // may answer true just before the end, which then follows at once.
    TYPED_TEST(TCPSocketClientTest, AConnectWhoseOutcomeIsKnownReturnsThen)
    {
        using T = TypeParam;
        struct Row
        {
            const char* name;
            const char* mode;  // of tcp_server_peer.py; null: nothing listens
            const char* reason;  // the logged line that says why, "%" for the server's address
        };
        const Row rows[] = {
            {"refused", nullptr, "Connection error 111 : connect: Connection refused"},
            {"reset", "reset-at-once", "Connection reset by peer"},
            {"closed", "close-at-once", "The server at % closed the connection"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture& log = this->m_log;
            log.clear();
            const int port = row.mode ? this->startPeer({row.mode}) : freePort();
            ASSERT_GT(port, 0);
            std::string reason = row.reason;
            if (const size_t at = reason.find('%'); at != std::string::npos)
                reason.replace(at, 1, peerAddress(port));
            TCPSocketClient<T> client("127.0.0.1", port);
            const auto start = Clock::now();
            const bool connected = client.connect(2000);
            const auto took = Clock::now() - start;
            std::cout << "FIGURE connect(2000), " << row.name << ": "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
            EXPECT_LE(took, std::chrono::milliseconds(200));
            ASSERT_TRUE(eventually([&] { return log.countContaining(reason) > 0; })) << reason;
            EXPECT_TRUE(eventually([&] { return !client.isConnected(); }));
            EXPECT_EQ(log.countContaining(reason), 1);
            if (!connected)
            {
                EXPECT_EQ(log.count(4, "TCPSocketClient", "Failed to connect to Server at: " + peerAddress(port)), 1);
            }
            client.sendMessage(payloadOf<T>("dropped"));
        }
    }

    // A negative time-out answers at once; the attempt goes on and connects and reads later.
    TYPED_TEST(TCPSocketClientTest, NegativeTimeoutAnswersAtOnceAndConnectsLater)
    {
        using T = TypeParam;
        const int port = this->startPeer();
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Collector<T> received(client.signalReceived);
        const auto start = Clock::now();
        // Nothing is awaited, so the answer is whatever the attempt has reached by then: almost always
        // false, but a slow caller (a sanitizer build) may find a loopback connection already made.
        const bool answer = client.connect(-1);
        // Far below any wait for a time-out, and loose enough for a sanitizer build on a busy machine.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        if (answer)
        {
            EXPECT_TRUE(client.isConnected());
        }
        ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
        client.sendMessage(payloadOf<T>("late"));
        ASSERT_TRUE(waitForBytes(received, 4));
        EXPECT_EQ(concatenated(received), "late");
    }

    // signalSent: a copy of every written message for the text client, nothing for the binary one.
    TYPED_TEST(TCPSocketClientTest, SignalSentOnlyForTheTextClient)
    {
        using T = TypeParam;
        const int port = this->startPeer();
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Collector<T> received(client.signalReceived);
        Collector<T> sent(client.signalSent);
        ASSERT_TRUE(client.connect(5000));
        const std::vector<std::string> messages{"one", "two", "three"};
        for (const std::string& message : messages)
            client.sendMessage(payloadOf<T>(message));
        ASSERT_TRUE(waitForBytes(received, 11));
        if (std::is_same<T, std::string>::value)
        {
            ASSERT_TRUE(sent.waitFor(3));
            EXPECT_EQ(sent.texts(), messages);
        }
        else
        {
            EXPECT_EQ(sent.size(), 0u);
        }
    }

    // Before the fix, disconnect from a slot made the I/O thread join itself; the thread library raised
    // and the process ended.
    TYPED_TEST(TCPSocketClientTest, DisconnectFromTheClientsOwnSlot)
    {
        using T = TypeParam;
        const int port = this->startPeer();
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        Flag disconnected;
        Collector<T> received(client.signalReceived, [&](const std::shared_ptr<const T>&) {
            client.disconnect();
            disconnected.set();
        });
        ASSERT_TRUE(client.connect(5000));
        client.sendMessage(payloadOf<T>("x"));
        ASSERT_TRUE(disconnected.wait());
        EXPECT_FALSE(client.isConnected());
        // A later connect joins the thread the slot's disconnect left behind and starts anew.
        client.connect(-1);
        ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
        runWithWatchdog("disconnect after a slot's disconnect", [&] { client.disconnect(); });
    }

    TYPED_TEST(TCPSocketClientTest, LoopbackHostNameConnectsToTheLoopbackAddress)
    {
        using T = TypeParam;
        const int port = this->startPeer();
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("localhost", port);
        EXPECT_EQ(client.host(), "127.0.0.1");
        Collector<T> received(client.signalReceived);
        ASSERT_TRUE(client.connect(5000));
        client.sendMessage(payloadOf<T>("hi"));
        ASSERT_TRUE(waitForBytes(received, 2));
        EXPECT_EQ(this->m_log.count(4, "", "Invalid IP address"), 0);
    }

    // A connect from the client's own slot cannot close the session it runs on: refused at once.
    TYPED_TEST(TCPSocketClientTest, ConnectFromTheClientsOwnSlotIsRefused)
    {
        using T = TypeParam;
        const int port = this->startPeer();
        ASSERT_GT(port, 0);
        TCPSocketClient<T> client("127.0.0.1", port);
        std::atomic<int> answer{-1};
        Flag done;
        Collector<T> received(client.signalReceived, [&](const std::shared_ptr<const T>&) {
            answer = client.connect(1000) ? 1 : 0;
            done.set();
        });
        ASSERT_TRUE(client.connect(5000));
        client.sendMessage(payloadOf<T>("x"));
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(client.isConnected());
        EXPECT_EQ(this->m_log.count(4, "TCPSocketClient", "Cannot connect from the client's own I/O thread"), 1);
    }
}
