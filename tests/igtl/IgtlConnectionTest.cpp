// The OpenIGTLink connection over 127.0.0.1 against raw peers: open and close in both modes, reconnection,
// dispatch, send failures, and the faults of the receive loop and the thread hand-over.
#include "Stream/igtl/Connection.h"

#include "IgtlTestSupport.h"
#include "Host/thread/StoppableThread.h"
#include "Stream/igtl/Wire_p.h"

#include "Host/core/Log.h"
#include "Host/core/LogRepeatLimit.h"
#include "Host/testing/LogLineBound.h"

#include <igtlImageMessage.h>
#include <igtlStatusMessage.h>
#include <igtl_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    // A connection in client mode to a raw server, opened, with the server's end accepted.
    struct ClientLink
    {
        explicit ClientLink(bool crc, const std::string& name = "Link")
            : connection(name, "127.0.0.1", server.port(), false, crc, false), collector(connection)
        {
            // Before the receiver exists: a slot connected later would race with its emission.
            lostSlot = connection.signalConnectionLost.connect([this] { lost.set(); });
            opened = resolved(connection.openAsync());
            peer = server.accept();
        }
        ~ClientLink()
        {
            resolved(connection.closeAsync());
            lostSlot->disconnect();
        }

        bool ready() const { return opened && peer && connection.isConnected(); }

        RawServer server;
        Connection connection;
        Collector collector;
        bool opened = false;
        std::optional<RawPeer> peer;
        Event lost;
        std::shared_ptr<SignalConnection> lostSlot;
    };

    // A server-mode connection that listens on a fresh port.
    struct ServerLink
    {
        ServerLink(bool reconnect, const std::string& name = "Server")
            : port(freePort()), connection(name, "127.0.0.1", port, true, true, reconnect), collector(connection)
        {
            connected = connection.signalClientConnected.connect([this] { clientConnected.set(); });
            lost = connection.signalConnectionLost.connect([this] { connectionLost.set(); });
        }
        ~ServerLink()
        {
            resolved(connection.closeAsync());
            connected->disconnect();
            lost->disconnect();
        }

        std::string waitingLine() const { return "Waiting for connection on port: " + std::to_string(port) + "..."; }

        LogWaiter log;
        int port;
        Connection connection;
        Collector collector;
        Event clientConnected;
        Event connectionLost;
        std::shared_ptr<SignalConnection> connected;
        std::shared_ptr<SignalConnection> lost;
    };

    // Fails the writes its plan says to fail, in order; passes every other call to the real socket.
    class ScriptedSocket : public IGTL::Wire::Socket
    {
    public:
        ScriptedSocket(std::shared_ptr<Socket> inner, std::shared_ptr<std::vector<bool>> plan)
            : m_inner(std::move(inner)), m_plan(std::move(plan))
        {
        }
        ReadResult read(void* buffer, size_t size, std::chrono::milliseconds timeout) override
        {
            return m_inner->read(buffer, size, timeout);
        }
        WriteStatus writeAll(const void* data, size_t size) override
        {
            const size_t call = m_calls++;
            if (call < m_plan->size() && (*m_plan)[call])
                return WriteStatus::Failed;
            return m_inner->writeAll(data, size);
        }
        void shutdown() override { m_inner->shutdown(); }
        void close() override { m_inner->close(); }
        bool isValid() const override { return m_inner->isValid(); }
        std::string peerAddress() const override { return m_inner->peerAddress(); }

    private:
        std::shared_ptr<Socket> m_inner;
        std::shared_ptr<std::vector<bool>> m_plan;
        size_t m_calls = 0;
    };
}

// A server whose port another socket holds says so once, with the reason, and waits for no one: the open
// answers so at once, and linkFailure() keeps the reason for whoever reports the run.
TEST(IgtlConnection, ServerOnATakenPortSaysWhyOnce)
{
    LogWaiter log;
    RawServer taken;
    Connection connection("Taken", "127.0.0.1", taken.port(), true, true, false);
    const std::string line =
        "Cannot create a server socket! (port " + std::to_string(taken.port()) + ": Address already in use)";
    EXPECT_FALSE(connection.openConnection());
    EXPECT_EQ(log.count(4, "IGTL.Connection", line), 1u) << "said before the open returned";
    EXPECT_EQ(connection.linkFailure(),
              "cannot listen on port " + std::to_string(taken.port()) + ": Address already in use");
    EXPECT_EQ(connection.state(), Connection::Disconnected);
    connection.closeConnection();

    // Through the stream's open, as the host opens it: the stream is open, the link is not.
    EXPECT_TRUE(resolved(connection.openAsync()));
    EXPECT_EQ(log.count(4, "IGTL.Connection", line), 2u);
    EXPECT_TRUE(resolved(connection.closeAsync()));
    EXPECT_EQ(connection.state(), Connection::Disconnected);
}

TEST(IgtlConnection, ClientToADeadPortStaysDisconnectedWithTheStreamOpen)
{
    LogWaiter log;
    const int port = freePort();
    Connection connection("Dead", "127.0.0.1", port, false, true, false);
    EXPECT_TRUE(resolved(connection.openAsync()));
    // Once, with the reason.
    EXPECT_EQ(log.count(4, "IGTL.Connection",
                        "Dead could not connect to the server! (127.0.0.1:" + std::to_string(port) +
                            ": Connection refused)"),
              1u);
    EXPECT_EQ(log.count("could not connect"), 1u);
    EXPECT_EQ(connection.linkFailure(), "could not connect to the server (127.0.0.1:" + std::to_string(port) +
                                            ": Connection refused)");
    EXPECT_EQ(connection.state(), Connection::Disconnected);
    EXPECT_EQ(connection.currentState(), Stream::Open);
    EXPECT_TRUE(resolved(connection.closeAsync()));
}

TEST(IgtlConnection, ServerOpenedTwiceKeepsItsFirstAcceptThread)
{
    ServerLink link(false);
    ASSERT_TRUE(resolved(link.connection.openAsync()));
    ASSERT_TRUE(link.log.waitFor(link.waitingLine()));
    EXPECT_FALSE(link.connection.openConnection());
    EXPECT_EQ(link.log.count(4, "IGTL.Connection", "Cannot run a new server. A server is already waiting for connection!"),
              1u);
    EXPECT_EQ(link.log.count(link.waitingLine()), 1u);
    std::optional<RawPeer> peer = RawPeer::connect(link.port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(link.clientConnected.wait());
    EXPECT_TRUE(link.connection.isConnected());
}

TEST(IgtlConnection, ServerWithReconnectionAcceptsANewPeerAfterALoss)
{
    ServerLink link(true);
    ASSERT_TRUE(resolved(link.connection.openAsync()));
    ASSERT_TRUE(link.log.waitFor(link.waitingLine()));
    std::optional<RawPeer> first = RawPeer::connect(link.port);
    ASSERT_TRUE(first && link.clientConnected.wait());
    first->close();
    ASSERT_TRUE(link.connectionLost.wait());
    ASSERT_TRUE(link.log.waitFor("Client Disconnected on: Server Reconnection attempt"));
    ASSERT_TRUE(link.log.waitFor(link.waitingLine(), 2));
    EXPECT_EQ(link.connection.state(), Connection::WaitingForClient);

    std::optional<RawPeer> second = RawPeer::connect(link.port);
    ASSERT_TRUE(second && link.clientConnected.waitForCount(2));
    ASSERT_TRUE(second->write(transformFrame("Again", 2.0f)));
    ASSERT_TRUE(link.collector.waitForCount(1));
    EXPECT_EQ(link.connectionLost.count(), 1);
}

TEST(IgtlConnection, ServerWithoutReconnectionStaysDisconnectedAfterALoss)
{
    ServerLink link(false);
    ASSERT_TRUE(resolved(link.connection.openAsync()));
    ASSERT_TRUE(link.log.waitFor(link.waitingLine()));
    std::optional<RawPeer> peer = RawPeer::connect(link.port);
    ASSERT_TRUE(peer && link.clientConnected.wait());
    peer->close();
    ASSERT_TRUE(link.connectionLost.wait());
    EXPECT_EQ(link.connection.state(), Connection::Disconnected);
    EXPECT_EQ(link.log.count("Reconnection attempt"), 0u);
    EXPECT_FALSE(RawPeer::connect(link.port));
}

TEST(IgtlConnection, DeviceNamesSplitAtTheColon)
{
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    // The rows' names: two pieces, one, three (the third dropped), none at all.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows{
        {"Tracker:Probe", "Tracker", "Probe"}, {"Tracker", "Tracker", "Tracker"}, {"a:b:c", "a", "b"}, {":", "", ""}};
    for (const auto& row : rows)
        ASSERT_TRUE(link.peer->write(transformFrame(std::get<0>(row), 1.0f)));
    ASSERT_TRUE(link.collector.waitForCount(rows.size()));
    const std::vector<Received> received = link.collector.received();
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(std::get<0>(rows[i]));
        EXPECT_EQ(received[i].deviceName, std::get<1>(rows[i]));
        EXPECT_EQ(received[i].subName, std::get<2>(rows[i]));
    }
    const auto devices = link.connection.getConnectedDevices();
    EXPECT_TRUE(devices.count({"TRANSFORM", ""}));
    EXPECT_TRUE(devices.count({"TRANSFORM", "a"}));
}

TEST(IgtlConnection, StatusIsSkippedAndListed)
{
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    igtl::StatusMessage::Pointer status = igtl::StatusMessage::New();
    status->SetDeviceName("Robot");
    status->SetCode(igtl::StatusMessage::STATUS_OK);
    status->SetStatusString("fine");
    igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
    stamp->SetTime(12.5);
    igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
    transform->SetDeviceName("Robot");
    transform->SetTimeStamp(stamp);
    ASSERT_TRUE(link.peer->write(concat({packed(*status), packed(*transform)})));
    ASSERT_TRUE(link.collector.waitForCount(1));
    const std::vector<Received> received = link.collector.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].type, "TRANSFORM");
    EXPECT_EQ(received[0].className, "igtl::TransformMessage");
    EXPECT_NEAR(received[0].timestampMs, 12500.0, 0.001);
    const auto devices = link.connection.getConnectedDevices();
    EXPECT_TRUE(devices.count({"STATUS", "Robot"}));
    EXPECT_TRUE(devices.count({"TRANSFORM", "Robot"}));
}

TEST(IgtlConnection, Version2TransformWithMetadataIsDispatchedWithItsPose)
{
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    const Bytes v2 = version2Frame("TRANSFORM", "Tracker", bodyOf(transformFrame("Tracker", 7.5f)),
                                   {{"Units", "mm"}, {"Status", "OK"}, {"Quality", "0.9"}});
    ASSERT_TRUE(link.peer->write(v2));
    ASSERT_TRUE(link.collector.waitForCount(1));
    EXPECT_EQ(link.collector.received()[0].x, 7.5f);
    EXPECT_EQ(link.collector.received()[0].deviceName, "Tracker");
}

TEST(IgtlConnection, ElevenFailedSendsInARowEndTheLink)
{
    // Row: the write plan (true: fail), whether the link is still up afterwards.
    struct Row
    {
        const char* name;
        std::vector<bool> plan;
        bool up;
    };
    std::vector<bool> tenOneTen(10, true);
    tenOneTen.push_back(false);
    tenOneTen.insert(tenOneTen.end(), 10, true);
    const std::vector<Row> rows{{"eleven failures", std::vector<bool>(11, true), false},
                                {"ten, one success, ten", tenOneTen, true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto plan = std::make_shared<std::vector<bool>>(row.plan);
        IGTL::Wire::setSocketWrapper([plan](std::shared_ptr<IGTL::Wire::Socket> socket) {
            return std::make_shared<ScriptedSocket>(std::move(socket), plan);
        });
        ClientLink link(true);
        IGTL::Wire::setSocketWrapper({});
        ASSERT_TRUE(link.ready());
        igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
        message->SetDeviceName("Out");
        int sent = 0;
        for (size_t i = 0; i < row.plan.size(); ++i)
            sent += link.connection.sendMessage(*message);
        EXPECT_EQ(sent, static_cast<int>(std::count(row.plan.begin(), row.plan.end(), false)));
        if (row.up)
        {
            EXPECT_TRUE(link.connection.isConnected());
            EXPECT_TRUE(link.peer->readFrame());
        }
        else
        {
            EXPECT_TRUE(link.lost.wait());
            EXPECT_EQ(link.connection.state(), Connection::Disconnected);
            EXPECT_FALSE(link.connection.sendMessage(*message));
        }
    }
}

TEST(IgtlConnection, DoubleCloseOnlyLogsAtDebugLevel)
{
    ClientLink link(true, "Twice");
    ASSERT_TRUE(link.ready());
    LogWaiter log;
    link.connection.closeConnection();
    EXPECT_EQ(log.count(2, "IGTL.Connection", "Twice is disconnected!"), 1u);
    link.connection.closeConnection();
    EXPECT_EQ(log.count(1, "IGTL.Connection", "Twice was already disconnected!"), 1u);
    EXPECT_TRUE(link.peer->waitForClose());
}

TEST(IgtlConnection, ServerClosedByItselfListensAgainAtOnceOnItsPort)
{
    ServerLink link(false);
    ASSERT_TRUE(resolved(link.connection.openAsync()));
    ASSERT_TRUE(link.log.waitFor(link.waitingLine()));
    std::optional<RawPeer> first = RawPeer::connect(link.port);
    ASSERT_TRUE(first && link.clientConnected.wait());
    // Our side closes first, so its end of the link waits in TIME_WAIT on the port.
    ASSERT_TRUE(resolved(link.connection.closeAsync()));
    ASSERT_TRUE(first->waitForClose());
    ASSERT_TRUE(resolved(link.connection.openAsync()));
    ASSERT_TRUE(link.log.waitFor(link.waitingLine(), 2));
    std::optional<RawPeer> second = RawPeer::connect(link.port);
    ASSERT_TRUE(second);
    EXPECT_TRUE(link.clientConnected.waitForCount(2));
}

TEST(IgtlConnection, WithoutCrcCheckADamagedBodyIsDispatched)
{
    ClientLink link(false);
    ASSERT_TRUE(link.ready());
    Bytes damaged = transformFrame("Tool", 1.0f);
    damaged[58 + 36] ^= 0x40;  // the translation's x
    ASSERT_TRUE(link.peer->write(damaged));
    ASSERT_TRUE(link.collector.waitForCount(1));
    EXPECT_NE(link.collector.received()[0].x, 1.0f);
}

TEST(IgtlConnection, AThrowingHandlerCostsOnlyItsOwnDispatch)
{
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    LogWaiter log;
    std::atomic<int> calls{0};
    auto slot = link.connection.signalMessageReceived.connect([&](const IGTL::ParsedMessage&) {
        if (calls++ == 0)
            throw std::runtime_error("handler refused");
    });
    ASSERT_TRUE(link.peer->write(concat({transformFrame("First", 1.0f), transformFrame("Second", 2.0f)})));
    ASSERT_TRUE(link.collector.waitForCount(1));
    // The collector was connected first: it saw both, the throwing slot cut the first dispatch short after it.
    ASSERT_TRUE(link.collector.waitForCount(2));
    EXPECT_EQ(log.count("failed: handler refused"), 1u);
    EXPECT_TRUE(link.connection.isConnected());
    slot->disconnect();
}

// A header and a body split by pauses longer than the receive poll are completed, not dropped.
TEST(IgtlConnectionFaults, PiecesSplitByPausesAreReassembled)
{
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    const Bytes transform = transformFrame("Split", 3.0f);
    const size_t cuts[] = {0, 20, 57, 70, 90, transform.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
    {
        ASSERT_TRUE(link.peer->write(Bytes(transform.begin() + cuts[i], transform.begin() + cuts[i + 1])));
        // Pacing, not synchronisation: each pause outlasts the receiver's 100 ms poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(link.peer->write(trackingDataFrame("Next")));
    ASSERT_TRUE(link.collector.waitForCount(2));
    const std::vector<Received> received = link.collector.received();
    EXPECT_EQ(received[0].type, "TRANSFORM");
    EXPECT_EQ(received[0].x, 3.0f);
    EXPECT_EQ(received[1].type, "TDATA");
    EXPECT_EQ(received[1].deviceName, "Next");
    EXPECT_TRUE(link.connection.isConnected());
}

TEST(IgtlConnectionFaults, PeerClosingMidBodyEndsTheLinkWithoutDispatch)
{
    LogWaiter log;
    ClientLink link(true, "Half");
    ASSERT_TRUE(link.ready());
    const Bytes transform = transformFrame("Cut", 3.0f);
    ASSERT_TRUE(link.peer->write(Bytes(transform.begin(), transform.begin() + 80)));
    link.peer->close();
    ASSERT_TRUE(link.lost.wait());
    // The leave names the peer.
    EXPECT_EQ(log.count("Half: Connection is terminated (peer 127.0.0.1:"), 1u);
    EXPECT_TRUE(link.collector.received().empty());
    EXPECT_EQ(link.connection.state(), Connection::Disconnected);
}

// A body that was read whole but refused (CRC mismatch) is consumed once; the next message is not skipped.
TEST(IgtlConnectionFaults, ARefusedBodyIsNotSkippedAgain)
{
    LogWaiter log;
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    Bytes damaged = transformFrame("Bad", 1.0f);
    damaged[58 + 5] ^= 0x01;
    ASSERT_TRUE(link.peer->write(concat({damaged, transformFrame("Good", 2.0f)})));
    ASSERT_TRUE(link.collector.waitForCount(1));
    const std::vector<Received> received = link.collector.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].deviceName, "Good");
    EXPECT_EQ(log.count(4, "OpenIGTLinkImageStream",
                        "receiveMsg: could not receive message body! (the TRANSFORM message of \"Bad\": its CRC does "
                        "not match)"),
              1u);
    EXPECT_TRUE(link.connection.isConnected());
}

// A peer that sends refused messages of 704 device names at once: they are all about one peer, its address, so
// the link names the first few and counts the rest under that address, every message either named or counted,
// within the bound of the link's one source.
TEST(IgtlConnectionFaults, RefusedMessagesOfManyDeviceNamesAreNamedOrCountedUnderThePeersAddress)
{
    Log::flushHeld();
    LogWaiter log;
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    constexpr size_t kNames = 704;
    Bytes all;
    for (size_t i = 0; i < kNames; ++i)
    {
        Bytes damaged = transformFrame("Dev" + std::to_string(i), 1.0f);
        damaged[58 + 5] ^= 0x01;
        all.insert(all.end(), damaged.begin(), damaged.end());
    }
    const Bytes good = transformFrame("Good", 2.0f);
    all.insert(all.end(), good.begin(), good.end());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.peer->write(all));
    ASSERT_TRUE(link.collector.waitForCount(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    Log::flushHeld();

    size_t named = 0;
    size_t counted = 0;
    size_t lines = 0;
    for (const Log::Record& record : log.records())
    {
        if (record.message.find("could not receive message body") == std::string::npos)
            continue;
        ++lines;
        if (record.message.find(" held back (127.0.0.1: ") != std::string::npos)
            counted += record.count;
        else
            ++named;
    }
    std::cout << "FIGURE " << kNames << " refused device names in " << seconds << " s: " << named << " named, "
              << counted << " counted, " << lines << " lines" << std::endl;
    EXPECT_EQ(named + counted, kNames) << "every message named or counted";
    EXPECT_LE(lines, (Testing::LogLineBound::kSourceLinesPerSpan - 1) * size_t(seconds / 8 + 1));
    for (int i = 0; i < LogRepeatLimit::kFreeLines; ++i)
        EXPECT_EQ(log.count(4, "OpenIGTLinkImageStream",
                            "receiveMsg: could not receive message body! (the TRANSFORM message of \"Dev" +
                                std::to_string(i) + "\": its CRC does not match)"),
                  1u)
            << i;
    EXPECT_TRUE(link.connection.isConnected());
}

// Two threads send on one connection at once; every message arrives whole, in order per sender.
TEST(IgtlConnectionFaults, ConcurrentSendersNeverInterleave)
{
    ClientLink link(true);
    ASSERT_TRUE(link.ready());
    constexpr int kImages = 300;
    constexpr int kTransforms = 5000;
    auto images = std::async(std::launch::async, [&] {
        igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
        image->SetDeviceName("Img");
        image->SetDimensions(512, 512, 1);  // 256 KB of pixels
        image->SetScalarTypeToUint8();
        image->AllocateScalars();
        int sent = 0;
        for (int i = 0; i < kImages; ++i)
        {
            auto* pixels = static_cast<uint8_t*>(image->GetScalarPointer());
            std::memset(pixels, i & 0xFF, 512 * 512);
            std::memcpy(pixels, &i, sizeof i);
            sent += link.connection.sendMessage(*image);
        }
        return sent;
    });
    auto transforms = std::async(std::launch::async, [&] {
        igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
        transform->SetDeviceName("Pose");
        igtl::Matrix4x4 matrix;
        igtl::IdentityMatrix(matrix);
        int sent = 0;
        for (int i = 0; i < kTransforms; ++i)
        {
            matrix[0][3] = static_cast<float>(i);
            transform->SetMatrix(matrix);
            sent += link.connection.sendMessage(*transform);
        }
        return sent;
    });

    // A sender that waits behind the other for the stall limit drops its message, which a loaded machine can
    // make happen: what arrives must be whole and in its sender's order, and everything a sender counted as
    // sent must arrive.
    int sentImages = -1;
    int sentTransforms = -1;
    const auto collect = [](std::future<int>& sender, int& sent) {
        if (sent < 0 && sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            sent = sender.get();
    };
    int imagesIn = 0;
    int transformsIn = 0;
    int lastImage = -1;
    float lastTransform = -1;
    bool intact = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (intact && std::chrono::steady_clock::now() < deadline)
    {
        collect(images, sentImages);
        collect(transforms, sentTransforms);
        if (sentImages == imagesIn && sentTransforms == transformsIn)
            break;
        std::optional<Bytes> frame = link.peer->readFrame(std::chrono::milliseconds(200));
        if (!frame)
            continue;
        Bytes body = bodyOf(*frame);
        const uint64_t crc = IGTL::Wire::readBigEndian64(frame->data() + IGTL::Wire::kCrcOffset);
        intact = crc64(body.data(), body.size(), 0) == crc;
        const std::string type(reinterpret_cast<const char*>(frame->data()) + 2,
                               strnlen(reinterpret_cast<const char*>(frame->data()) + 2, 12));
        if (type == "IMAGE")
        {
            int index;
            std::memcpy(&index, body.data() + 72, sizeof index);
            intact = intact && body.size() == 72 + 512 * 512 && index > lastImage;
            lastImage = index;
            ++imagesIn;
        }
        else if (type == "TRANSFORM")
        {
            const uint32_t bits = IGTL::Wire::readBigEndian32(body.data() + 36);
            float x;
            std::memcpy(&x, &bits, 4);
            intact = intact && x > lastTransform;
            lastTransform = x;
            ++transformsIn;
        }
        else
            intact = false;
    }
    EXPECT_TRUE(intact) << "image " << imagesIn << " (index " << lastImage << "), transform " << transformsIn
                        << " (x " << lastTransform << ")";
    EXPECT_EQ(imagesIn, sentImages);
    EXPECT_EQ(transformsIn, sentTransforms);
    EXPECT_GT(sentImages, 0);
    EXPECT_GT(sentTransforms, 0);
}

// A peer leaving while the connection closes: the close ends every thread, and nothing listens afterwards. The
// rounds await the link's own signal, not its log lines, which the log limits as a loop of connections repeats.
TEST(IgtlConnectionFaults, PeerLeavingDuringACloseLeavesNothingListening)
{
    ServerLink link(true, "Race");
    Event accepted;
    auto acceptedSlot = link.connection.signalClientConnected.connect([&] { accepted.set(); });
    for (int round = 1; round <= 200; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(resolved(link.connection.openAsync()));
        // The accept thread listens once it runs: a connect before then is refused, and tried again.
        std::optional<RawPeer> peer;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!(peer = RawPeer::connect(link.port)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(accepted.waitForCount(round));
        std::thread leaving([&] { peer->close(); });
        const bool closed = resolved(link.connection.closeAsync());
        leaving.join();
        ASSERT_TRUE(closed);
        ASSERT_FALSE(RawPeer::connect(link.port));
    }
    acceptedSlot->disconnect();
}

// A peer that stops reading: the sender writing to it and the one waiting for its turn behind it are each held
// about the stall limit at most, the link ends as lost with the peer's address in one warning, and later sends
// return at once.
TEST(IgtlConnectionFaults, APeerThatStopsReadingHoldsItsSendersOnlyUpToTheStallLimit)
{
    using Clock = std::chrono::steady_clock;
    LogWaiter log;
    ClientLink link(true, "Stall");
    ASSERT_TRUE(link.ready());
    // The raw server's end never reads. Each sender sends until one of its sends fails (or the hang guard
    // runs out) and answers its longest call.
    const auto sendUntilRefused = [&link](igtl::MessageBase& message) {
        const auto guard = Clock::now() + kBound;
        Clock::duration longest{};
        bool sent = true;
        while (sent && Clock::now() < guard)
        {
            const auto start = Clock::now();
            sent = link.connection.sendMessage(message);
            longest = std::max(longest, Clock::now() - start);
        }
        return std::make_pair(sent, longest);
    };
    auto images = std::async(std::launch::async, [&] {
        igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
        image->SetDeviceName("Img");
        image->SetDimensions(1024, 1024, 1);
        image->SetScalarTypeToUint8();
        image->AllocateScalars();
        std::memset(image->GetScalarPointer(), 7, 1024 * 1024);
        return sendUntilRefused(*image);
    });
    auto transforms = std::async(std::launch::async, [&] {
        igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
        transform->SetDeviceName("Pose");
        return sendUntilRefused(*transform);
    });
    const auto [imagesStillSent, imageLongest] = images.get();
    const auto [transformsStillSent, transformLongest] = transforms.get();
    EXPECT_FALSE(imagesStillSent);
    EXPECT_FALSE(transformsStillSent);
    // The limit, and what a loaded machine adds to a call around it.
    const auto held = IGTL::Wire::kStallLimit * 3;
    EXPECT_LT(imageLongest, held);
    EXPECT_LT(transformLongest, held);
    std::cout << "longest image send " << std::chrono::duration<double>(imageLongest).count()
              << " s, longest transform send " << std::chrono::duration<double>(transformLongest).count() << " s\n";

    ASSERT_TRUE(link.lost.wait());
    EXPECT_EQ(link.connection.state(), Connection::Disconnected);
    const std::string line = "Stall: the peer 127.0.0.1:" + std::to_string(link.server.port()) +
                             " took no data for 1 s; the link is ended as lost.";
    EXPECT_EQ(log.count(3, "IGTL.Connection", line), 1u);
    EXPECT_EQ(log.count("Connection is terminated."), 0u);
    EXPECT_EQ(link.lost.count(), 1);
    igtl::TransformMessage::Pointer late = igtl::TransformMessage::New();
    const auto start = Clock::now();
    EXPECT_FALSE(link.connection.sendMessage(*late));
    EXPECT_LT(Clock::now() - start, IGTL::Wire::kStallLimit);
}

// A peer that sent messages and then goes quiet with the link open is named once, after the stall limit (2 s at
// this pace), and once more when it sends again; the link stays up all along. Rows: our client against a quiet
// server, our server against a quiet client. Before, nothing was said at all.
TEST(IgtlConnection, APeerThatGoesQuietIsNamedOnceAndAgainWhenItResumes)
{
    using namespace std::chrono_literals;
    const std::string stalled = "has delivered no message for ";
    const std::string resumed = "delivers messages again after ";
    for (const bool ourServer : {false, true})
    {
        SCOPED_TRACE(ourServer ? "our server" : "our client");
        LogWaiter log;
        RawServer raw;
        const int port = ourServer ? freePort() : raw.port();
        Connection connection("Quiet", "127.0.0.1", port, ourServer, true, false);
        Collector collector(connection);
        Event clientConnected;
        auto slot = connection.signalClientConnected.connect([&] { clientConnected.set(); });
        ASSERT_TRUE(connection.openConnection());
        std::optional<RawPeer> peer = ourServer ? RawPeer::connect(port) : raw.accept();
        ASSERT_TRUE(peer);
        if (ourServer)
        {
            ASSERT_TRUE(clientConnected.wait());
        }
        // The peer's own pace, 50 Hz: it sets the stall limit, which is never below 2 s.
        const auto send = [&](int count) {
            for (int i = 0; i < count; ++i)
            {
                if (!peer->write(transformFrame("Tool", static_cast<float>(i))))
                    return false;
                std::this_thread::sleep_for(20ms);
            }
            return true;
        };
        ASSERT_TRUE(send(10));
        ASSERT_TRUE(collector.waitForCount(10));
        const auto quietSince = std::chrono::steady_clock::now();

        ASSERT_TRUE(log.waitFor(stalled, 1, 10000ms));
        EXPECT_GE(std::chrono::steady_clock::now() - quietSince, 2s - 100ms);
        EXPECT_FALSE(log.waitFor(stalled, 2, 1500ms)) << "said once per stall";
        EXPECT_EQ(connection.state(), Connection::Connected);

        ASSERT_TRUE(send(3));
        ASSERT_TRUE(log.waitFor(resumed));
        ASSERT_TRUE(collector.waitForCount(13));
        EXPECT_EQ(connection.state(), Connection::Connected);
        connection.closeConnection();
        slot->disconnect();

        std::vector<Log::Record> lines;
        for (const Log::Record& record : log.records())
            if (record.message.find(stalled) != std::string::npos || record.message.find(resumed) != std::string::npos)
                lines.push_back(record);
        ASSERT_EQ(lines.size(), 2u);
        const std::string source = "OpenIGTLink link \"Quiet\" (127.0.0.1:";
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].category, "IGTL.Connection");
        EXPECT_EQ(lines[0].message.rfind(source, 0), 0u) << lines[0].message;
        EXPECT_EQ(lines[1].level, 2);
        EXPECT_EQ(lines[1].message.rfind(source, 0), 0u) << lines[1].message;
        std::cout << "FIGURE " << (ourServer ? "server" : "client") << ": " << lines[0].message << " / "
                  << lines[1].message << std::endl;
        if (!ourServer)
        {
            EXPECT_NE(lines[0].message.find("(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos);
        }
    }
}
