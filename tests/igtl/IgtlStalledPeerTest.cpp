// Local streams beside an OpenIGTLink client that connects and stops reading: simulated image and tracking
// sources feed the image and TDATA out-streams of a server connection through their forwarders, on the
// sources' own threads. Beside them run a second pair of the same sources that feed nothing: the rates the
// fed pair keeps are held to the rates this pair delivers over the same window, on the same machine.
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/IgtlTrackingOutStream.h"

#include "IgtlTestSupport.h"
#include "Host/config/Properties.h"
#include "Stream/processing/StreamForwarder.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakeTrackingStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    using Clock = std::chrono::steady_clock;
    // How long the client connects and never reads.
    constexpr std::chrono::seconds kStall{30};

    // The local port of a connected socket.
    int localPort(int fd)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void setRate(Configurable& stream, double fps)
    {
        Properties rate;
        rate.setParam("fps", fps);
        stream.configure(&rate);
    }

    // Counts a stream's frames; the count reached is awaitable.
    class FrameCount
    {
    public:
        explicit FrameCount(Stream& stream)
        {
            m_slot = stream.signalStreamData.connect([this](std::shared_ptr<const StreamData>) {
                m_count.fetch_add(1);
                m_arrived.set();
            });
        }
        ~FrameCount() { m_slot->disconnect(); }
        int count() const { return m_count.load(); }
        bool waitFor(int count) { return m_arrived.waitForCount(count); }

    private:
        std::atomic<int> m_count{0};
        Event m_arrived;
        std::shared_ptr<SignalConnection> m_slot;
    };

    // One simulated image source (320 x 240, one channel, main memory, 30 fps) and one tracking source (one
    // oscillating instrument, 60 fps), open and running, with their frames counted.
    struct SourcePair
    {
        SourcePair() : image(320, 240, 1, 1), tracking("Tracker")
        {
            image.setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE);
            setRate(image, 30.0);
            setRate(tracking, 60.0);
            tracking.addDevice(std::make_unique<FakeTrackingStream::OscillatingDevice>(
                Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 1.0));
        }
        bool start() { return resolved(image.startAsync()) && resolved(tracking.startAsync()); }
        bool stop() { return resolved(image.closeAsync()) && resolved(tracking.closeAsync()); }

        FakeImageStream image;
        FakeTrackingStream tracking;
        FrameCount imageFrames{image};
        FrameCount trackingFrames{tracking};
    };
}

// A client with a small receive buffer that connects and never reads for 30 s. The first send it stalls
// costs its source about a second, once: the server ends the link as lost (naming the client's address) and
// waits for a new client, the sources keep their rates, memory stays flat, and the next client receives both
// streams.
TEST(IgtlStalledPeer, SourcesKeepTheirRatesBesideAClientThatNeverReads)
{
    LogWaiter log;
    const int port = freePort();
    Connection connection("Server", "127.0.0.1", port, true, true, true);
    Event clientConnected;
    Event connectionLost;
    const auto connectedSlot = connection.signalClientConnected.connect([&] { clientConnected.set(); });
    const auto lostSlot = connection.signalConnectionLost.connect([&] { connectionLost.set(); });
    ASSERT_TRUE(resolved(connection.openAsync()));
    ASSERT_TRUE(waitForListen(port));

    IGTL::IgtlImageOutStream imageOut(connection, "Image");
    ASSERT_TRUE(resolved(imageOut.startAsync()));
    IGTL::IgtlTrackingOutStream trackingOut(connection, "Tracking", "TDATA");
    SourcePair fed;
    SourcePair control;
    StreamForwarder imageForwarder(&fed.image, &imageOut);
    StreamForwarder trackingForwarder(&fed.tracking, &trackingOut);
    imageForwarder.attach();
    trackingForwarder.attach();
    ASSERT_TRUE(fed.start());
    ASSERT_TRUE(control.start());
    // Past the first frames, which carry the workers' set-up.
    ASSERT_TRUE(fed.imageFrames.waitFor(5) && fed.trackingFrames.waitFor(5));
    ASSERT_TRUE(control.imageFrames.waitFor(5) && control.trackingFrames.waitFor(5));

    std::optional<RawPeer> stalled = RawPeer::connect(port, 4096);
    ASSERT_TRUE(stalled && clientConnected.wait());
    const auto start = Clock::now();
    const int fedImages = fed.imageFrames.count();
    const int fedTracking = fed.trackingFrames.count();
    const int controlImages = control.imageFrames.count();
    const int controlTracking = control.trackingFrames.count();
    const uint64_t residentAtStart = residentBytes();

    const std::string stallLine = "Server: the peer 127.0.0.1:" + std::to_string(localPort(stalled->fd())) +
                                  " took no data for 1 s; the link is ended as lost.";
    EXPECT_TRUE(log.waitFor(stallLine));
    EXPECT_TRUE(connectionLost.wait());
    EXPECT_TRUE(log.waitFor("Client Disconnected on: Server Reconnection attempt"));
    // The measuring window: the client still connected on its side, never reading.
    std::this_thread::sleep_until(start + kStall);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double fedImageRate = (fed.imageFrames.count() - fedImages) / seconds;
    const double fedTrackingRate = (fed.trackingFrames.count() - fedTracking) / seconds;
    const double controlImageRate = (control.imageFrames.count() - controlImages) / seconds;
    const double controlTrackingRate = (control.trackingFrames.count() - controlTracking) / seconds;
    const uint64_t residentAtEnd = residentBytes();
    std::cout << "over " << seconds << " s beside the stalled client: image " << fedImageRate << " fps (alone "
              << controlImageRate << " fps), tracking " << fedTrackingRate << " fps (alone " << controlTrackingRate
              << " fps); resident memory " << residentAtStart / 1048576 << " -> " << residentAtEnd / 1048576
              << " MiB\n";
    EXPECT_GE(fedImageRate, 0.9 * controlImageRate);
    EXPECT_GE(fedTrackingRate, 0.9 * controlTrackingRate);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The frames of 30 s at the image source's rate would be 66 MiB. The sanitizers' allocators keep freed
    // memory for a while, so only the normal build checks.
    EXPECT_LT(residentAtEnd, residentAtStart + 32 * 1048576);
#endif
    EXPECT_EQ(log.count(stallLine), 1u);
    EXPECT_EQ(connectionLost.count(), 1);
    stalled->close();

    // The next client is served both streams.
    std::optional<RawPeer> next = RawPeer::connect(port);
    ASSERT_TRUE(next && clientConnected.waitForCount(2));
    bool image = false;
    bool tracking = false;
    for (int frames = 0; frames < 1000 && !(image && tracking); ++frames)
    {
        const std::optional<Bytes> frame = next->readFrame();
        ASSERT_TRUE(frame);
        image = image || (headerType(*frame) == "IMAGE" && headerName(*frame) == "Image");
        tracking = tracking || (headerType(*frame) == "TDATA" && headerName(*frame) == "Tracking");
    }
    EXPECT_TRUE(image);
    EXPECT_TRUE(tracking);

    imageForwarder.detach();
    trackingForwarder.detach();
    EXPECT_TRUE(fed.stop());
    EXPECT_TRUE(control.stop());
    EXPECT_TRUE(resolved(connection.closeAsync()));
    connectedSlot->disconnect();
    lostSlot->disconnect();
}
