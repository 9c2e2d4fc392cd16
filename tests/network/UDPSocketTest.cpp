// Our UDP socket against independent Python peers, over both payload types: unicast both ways with
// replies to the last sender, empty and maximal datagrams, multicast receiver and sender on the loopback
// interface, the raising constructors, the run/stop lifecycle, stop from the socket's own slot and a
// receive error injected into the receive path.
#include "Stream/network/UDPSocket.h"
#include "Stream/network/UDPSocket_p.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::UDPSocket;

namespace
{
    const char* const kGroup = "239.1.2.3";

    // Records signalReceivedFrom.
    template <typename T>
    class FromCollector : public SignalReceiver
    {
    public:
        using Item = typename UDPSocket<T>::SenderAndPayload;
        explicit FromCollector(UDPSocket<T>& socket)
        {
            // The slot captures this and runs while the test thread reads the list, so every
            // access to m_items takes the mutex. The inner block ends the lock before the notify,
            // so a woken waiter does not block at once on a mutex still held here.
            socket.signalReceivedFrom.connect(this, [this](Item item) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_items.push_back(item);
                }
                m_changed.notify_all();
            });
        }
        // Disconnecting has to happen in this destructor: the base class destructor runs only
        // after the mutex and the list are gone, and a datagram arriving in between would reach a
        // slot using destroyed members.
        ~FromCollector() override { disconnectAll(); }
        bool waitFor(size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate is checked before the first wait, so datagrams that arrived before the
            // call count too. The count is the total since construction, not the number of new
            // items; the result is false when kWaitBound passes first.
            return m_changed.wait_for(lock, kWaitBound, [&] { return m_items.size() >= count; });
        }
        std::vector<Item> items() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Returns a copy made under the lock, so a test can index it while the slot goes on
            // appending.
            return m_items;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Item> m_items;
    };

    template <typename T>
    class UDPSocketTest : public ::testing::Test
    {
    protected:
        // A Python peer on 127.0.0.1; its port, or 0.
        int startPeer(std::unique_ptr<PeerProcess>& peer)
        {
            // The process goes into the caller's pointer because it must outlive this call: the
            // peer has to stay up for as long as the test talks to it.
            peer = std::make_unique<PeerProcess>(PeerProcess::python("udp_peer.py"));
            return peer->port();
        }

        // A socket bound to `ownIp` and a free port, aimed at peerIp:peerPort; null when binding failed twice.
        std::unique_ptr<UDPSocket<T>> makeSocket(const std::string& peerIp, uint16_t peerPort,
                                                 const std::string& ownIp = "127.0.0.1")
        {
            std::unique_ptr<UDPSocket<T>> socket;
            withFreePort(
                [&](uint16_t port) {
                    // The constructor reports a failed bind by raising, while withFreePort expects
                    // a bool, so the exception is turned into false here. Every std::exception is
                    // treated this way, so an address the socket cannot use also ends as null, not
                    // only a port that is taken.
                    try
                    {
                        socket = std::make_unique<UDPSocket<T>>(peerIp, peerPort, ownIp, port);
                        m_ownPort = port;
                    }
                    catch (const std::exception&)
                    {
                        socket.reset();
                    }
                    return socket != nullptr;
                },
                PortKind::Udp);
            return socket;
        }

        // Asks the peer to wait for one datagram; its bytes and sender port.
        static std::pair<std::string, int> expect(PeerProcess& peer, const char* command = "expect")
        {
            if (!peer.writeLine(command))
                return {"<peer gone>", 0};
            // The failure results carry text that no test sends and port 0, so a silent or dead
            // peer shows up as a readable mismatch in the caller's comparison.
            const auto line = peer.waitForLine("GOT");
            if (!line)
                return {"<nothing>", 0};
            // In the GOT line field 1 is the sender's port and field 2 the payload in hex, which
            // lets line breaks and zero bytes pass through a protocol made of lines. The returned
            // pair has them the other way round, payload first.
            return {fromHex(field(*line, 2)), std::stoi(field(*line, 1))};
        }

        LogCapture m_log;
        // Holds the port of the socket made last. A test that calls makeSocket twice must use the
        // first port before the second call overwrites it.
        uint16_t m_ownPort = 0;
    };

    using Payloads = ::testing::Types<std::string, ByteBuffer>;
    // Each test below is built and run once for std::string and once for ByteBuffer. The fixture
    // is then a dependent base class, which is why the bodies reach its members through this->.
    TYPED_TEST_SUITE(UDPSocketTest, Payloads);

    // Sends go to the configured peer until a datagram arrives, then to the last sender.
    TYPED_TEST(UDPSocketTest, UnicastBothWaysRepliesGoToTheLastSender)
    {
        using T = TypeParam;
        std::unique_ptr<PeerProcess> configured, other;
        const int peerPort = this->startPeer(configured);
        const int otherPort = this->startPeer(other);
        ASSERT_GT(peerPort, 0);
        ASSERT_GT(otherPort, 0);
        auto socket = this->makeSocket("127.0.0.1", uint16_t(peerPort));
        ASSERT_TRUE(socket);
        // The collectors are connected before run, so no datagram can slip past them. Being
        // declared after the socket, they are also destroyed before it and disconnect while it
        // still exists.
        Collector<T> received(socket->signalReceived);
        Collector<T> sent(socket->signalSent);
        FromCollector<T> from(*socket);
        ASSERT_TRUE(socket->run());
        EXPECT_TRUE(socket->isRunning());

        socket->sendMessage(payloadOf<T>("to configured"));
        // Comparing the port as well shows that the datagram left from the socket's own bound
        // port, the one a peer has to answer to.
        EXPECT_EQ(this->expect(*configured), std::make_pair(std::string("to configured"), int(this->m_ownPort)));

        ASSERT_TRUE(other->writeLine("send " + std::to_string(this->m_ownPort) + " from other"));
        ASSERT_TRUE(received.waitFor(1));
        ASSERT_TRUE(from.waitFor(1));
        EXPECT_EQ(received.texts(), std::vector<std::string>{"from other"});
        EXPECT_EQ(from.items()[0].first, "127.0.0.1");
        EXPECT_EQ(textOf(*from.items()[0].second), "from other");

        socket->sendMessage(payloadOf<T>("reply"));
        EXPECT_EQ(this->expect(*other).first, "reply");
        // Both sends have reached their peers by this point, so the zero is not a matter of
        // timing: a UDP send is expected to leave signalSent silent.
        EXPECT_EQ(sent.size(), 0u);
        EXPECT_EQ(this->m_log.count(2, "UDPSession", "Setup UDP communication to  127.0.0.1:" + std::to_string(peerPort)),
                  1);
        EXPECT_EQ(this->m_log.count(2, "UDPSession", "Listen on endpoint 127.0.0.1:" + std::to_string(this->m_ownPort)),
                  1);
        size_t receivedLines = 0;
        // The sender's port differs from run to run, so only the start of the message is compared;
        // rfind with position 0 matches nowhere but at the beginning.
        for (const Log::Record& record : this->m_log.records())
            receivedLines += record.category == "UDPSession" &&
                             record.message.rfind("message received from 127.0.0.1:", 0) == 0;
        EXPECT_EQ(receivedLines, 1u) << "one line per datagram, through the socket's source";
        EXPECT_TRUE(this->m_log.recordsAtLeast(3).empty());
    }

    // Rows: the smallest and the largest datagram, and bytes that are not text, each way.
    TYPED_TEST(UDPSocketTest, DatagramSizesFromEmptyToTheMaximum)
    {
        using T = TypeParam;
        std::unique_ptr<PeerProcess> peer;
        const int peerPort = this->startPeer(peer);
        ASSERT_GT(peerPort, 0);
        auto socket = this->makeSocket("127.0.0.1", uint16_t(peerPort));
        ASSERT_TRUE(socket);
        Collector<T> received(socket->signalReceived);
        FromCollector<T> from(*socket);
        ASSERT_TRUE(socket->run());
        const std::string own = std::to_string(this->m_ownPort);
        size_t expected = 0;
        // 65507 is the largest IPv4 UDP payload: 65535 bytes less 20 for the IP header and 8 for
        // the UDP header. Size 0 is a valid datagram and must still be announced as a message.
        for (size_t size : {size_t(0), size_t(1), size_t(300), size_t(65507)})
        {
            SCOPED_TRACE(size);
            ASSERT_TRUE(peer->writeLine("sendsize " + own + " " + std::to_string(size)));
            // waitFor takes a running total, so the four rounds wait for 1, 2, 3 and 4. The next
            // datagram is requested only after the echo is checked, so back() is this round's
            // item.
            ASSERT_TRUE(received.waitFor(++expected));
            ASSERT_TRUE(from.waitFor(expected));
            EXPECT_EQ(received.texts().back(), peerPattern(size));
            EXPECT_EQ(from.items().back().first, "127.0.0.1");
            socket->sendMessage(payloadOf<T>(peerPattern(size)));
            EXPECT_EQ(this->expect(*peer).first, peerPattern(size));
        }
    }

    // Multicast over the loopback interface: our receiver joined to the group on 127.0.0.1, and our sender
    // going out through 127.0.0.1 with TTL 1 and loopback on.
    TYPED_TEST(UDPSocketTest, MulticastReceiverAndSenderOnTheLoopbackInterface)
    {
        using T = TypeParam;
        std::unique_ptr<PeerProcess> peer;
        ASSERT_GT(this->startPeer(peer), 0);

        auto receiver = this->makeSocket("127.0.0.1", 9, kGroup);
        ASSERT_TRUE(receiver);
        Collector<T> received(receiver->signalReceived);
        ASSERT_TRUE(receiver->run());
        // The peer sends to the receiver's port, read from m_ownPort here because making the
        // sender further down replaces it.
        ASSERT_TRUE(peer->writeLine(std::string("msend ") + kGroup + " " + std::to_string(this->m_ownPort) +
                                    " to the group"));
        ASSERT_TRUE(received.waitFor(1));
        EXPECT_EQ(received.texts(), std::vector<std::string>{"to the group"});
        EXPECT_EQ(this->m_log.count(1, "UDPSession", "Running in multicast mode: Join multicast group as a receiver"), 1);

        const uint16_t groupPort = freePort(PortKind::Udp);
        ASSERT_TRUE(peer->writeLine(std::string("mjoin ") + kGroup + " " + std::to_string(groupPort)));
        // A group datagram sent before the peer has joined would be lost, so the sender waits for
        // this confirmation.
        ASSERT_TRUE(peer->waitForLine("JOINED"));
        auto sender = this->makeSocket(kGroup, groupPort);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(sender->run());
        sender->sendMessage(payloadOf<T>("from the group's sender"));
        EXPECT_EQ(this->expect(*peer, "mexpect").first, "from the group's sender");
        EXPECT_EQ(this->m_log.count(1, "UDPSession", "Running in multicast mode: Multicast outgoing messages"), 1);
    }

    // Every row raises out of the constructor, and no socket is set up.
    TYPED_TEST(UDPSocketTest, ConstructorRaisesForAddressesItCannotUse)
    {
        using T = TypeParam;
        // A DNS label may have at most 63 characters, so this one of 70 cannot be resolved
        // whatever the network answers; .invalid is a reserved top-level domain as well.
        const std::string unresolvable = std::string(70, 'x') + ".invalid";
        struct Row
        {
            const char* name;
            std::string peer;
            std::string own;
        };
        const Row rows[] = {
            {"empty own address", "127.0.0.1", ""},
            {"own host name", "127.0.0.1", "localhost"},
            {"own IPv6 address", "127.0.0.1", "::1"},
            {"multicast receiver with an IPv6 peer", "::1", kGroup},
            {"multicast receiver with a peer name", "localhost", kGroup},
            {"unresolvable peer", unresolvable, "127.0.0.1"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            // A fresh capture for each row keeps the count below to that row's constructor.
            LogCapture log;
            // The port is a free one, so that the exception comes from the row's address and not
            // from a port clash.
            EXPECT_THROW(UDPSocket<T>(row.peer, 9, row.own, freePort(PortKind::Udp)), std::exception);
            EXPECT_EQ(log.countContaining("Listen on endpoint"), 0);
        }
    }

    TYPED_TEST(UDPSocketTest, RunAndStopTwiceAndRunAgainAfterStop)
    {
        using T = TypeParam;
        std::unique_ptr<PeerProcess> peer;
        const int peerPort = this->startPeer(peer);
        ASSERT_GT(peerPort, 0);
        auto socket = this->makeSocket("127.0.0.1", uint16_t(peerPort));
        ASSERT_TRUE(socket);
        Collector<T> received(socket->signalReceived);
        EXPECT_TRUE(socket->run());
        // The second run succeeds without starting anything, which the single "Started" line
        // proves. It is counted here because the run after the stop would add another.
        EXPECT_TRUE(socket->run());
        EXPECT_EQ(this->m_log.count(2, "UDPSession", "Started"), 1);
        EXPECT_TRUE(socket->stop());
        EXPECT_TRUE(socket->stop());
        EXPECT_FALSE(socket->isRunning());
        EXPECT_EQ(this->m_log.count(2, "UDPSession", "Stopped"), 1);
        // Stopped: a send is dropped, it does not wait for the next run.
        socket->sendMessage(payloadOf<T>("dropped"));

        ASSERT_TRUE(socket->run());
        socket->sendMessage(payloadOf<T>("again"));
        // The peer hands over the first datagram it got, so "dropped" would appear here if the
        // stopped socket had sent or queued it.
        EXPECT_EQ(this->expect(*peer).first, "again");
        ASSERT_TRUE(peer->writeLine("send " + std::to_string(this->m_ownPort) + " back"));
        // The collector was connected before the first run, so this also shows that connections
        // survive a stop and a new run.
        ASSERT_TRUE(received.waitFor(1));
        EXPECT_EQ(received.texts(), std::vector<std::string>{"back"});
    }

    // stop from a slot cannot wait for the thread it runs on; the next run joins it and starts afresh.
    TYPED_TEST(UDPSocketTest, StopFromTheSocketsOwnSlot)
    {
        using T = TypeParam;
        std::unique_ptr<PeerProcess> peer;
        const int peerPort = this->startPeer(peer);
        ASSERT_GT(peerPort, 0);
        auto socket = this->makeSocket("127.0.0.1", uint16_t(peerPort));
        ASSERT_TRUE(socket);
        // Declared before the collector whose slot sets it, so it is still alive when that slot is
        // disconnected.
        Flag stopped;
        Collector<T> received(socket->signalReceived, [&](const std::shared_ptr<const T>&) {
            if (socket->isRunning())
            {
                socket->stop();
                // Set only after stop has returned, so the test thread, once woken, must find
                // isRunning false.
                stopped.set();
            }
        });
        ASSERT_TRUE(socket->run());
        ASSERT_TRUE(peer->writeLine("send " + std::to_string(this->m_ownPort) + " stop"));
        ASSERT_TRUE(stopped.wait());
        EXPECT_FALSE(socket->isRunning());
        // This run has to join the old receive thread, which could block for good if that thread
        // never ended, hence the watchdog.
        runWithWatchdog("run after a stop from a slot", [&] { EXPECT_TRUE(socket->run()); });
        ASSERT_TRUE(peer->writeLine("send " + std::to_string(this->m_ownPort) + " after"));
        // The total is two: "stop" from before and "after" from the new run. The slot sees a
        // running socket again at "after" and stops it once more, so the test also ends with a
        // socket stopped from its own slot.
        ASSERT_TRUE(received.waitFor(2));
        EXPECT_EQ(received.texts().back(), "after");
    }

    // Before the fix, a receive that failed was delivered anyway, as a message of its byte count with a
    // stale sender. Now it is logged, emits nothing, and the next datagram arrives.
    TYPED_TEST(UDPSocketTest, ReceiveErrorEmitsNothing)
    {
        using T = TypeParam;
        std::unique_ptr<PeerProcess> peer;
        const int peerPort = this->startPeer(peer);
        ASSERT_GT(peerPort, 0);
        auto socket = this->makeSocket("127.0.0.1", uint16_t(peerPort));
        ASSERT_TRUE(socket);
        Collector<T> received(socket->signalReceived);
        FromCollector<T> from(*socket);
        ASSERT_TRUE(socket->run());
        // The error is armed for a single receive, so it hits the first datagram and leaves the
        // second to arrive normally.
        Network::Detail::UdpTestAccess::failNextReceive(*socket, ECONNREFUSED);
        const std::string own = std::to_string(this->m_ownPort);
        ASSERT_TRUE(peer->writeLine("send " + own + " swallowed by the error"));
        // Waiting until the first datagram is out keeps the two in order, so that the error meets
        // the one meant for it.
        ASSERT_TRUE(peer->waitForLine("SENT"));
        ASSERT_TRUE(peer->writeLine("send " + own + " next"));
        ASSERT_TRUE(received.waitFor(1));
        EXPECT_EQ(received.texts(), std::vector<std::string>{"next"});
        ASSERT_TRUE(from.waitFor(1));
        EXPECT_EQ(from.items().size(), 1u);
        const auto errors = this->m_log.recordsAtLeast(4);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].category, "UDPSession");
        // The check ends before the system's text for the error, which differs between platforms.
        EXPECT_EQ(errors[0].message.rfind("UDPClient:Connection error " + std::to_string(ECONNREFUSED) + " : ", 0), 0u);
        // One failed receive must not end the receiving: the socket still counts as running.
        EXPECT_TRUE(socket->isRunning());
    }
}
