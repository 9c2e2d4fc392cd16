// The live video link in one process over 127.0.0.1: a plain image stream feeds LiveStreamingAlgorithm, a
// RemoteVideoStream connects to it; frames carry the 16-block counter of the test support.
#include "Host/core/LogCapture.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::FrameCollector;
        using Testing::FrameFeeder;
        using Testing::ManualImageStream;

        const char* const serverCategory = "Stream.LiveStreamingAlgorithm";
        const char* const remoteCategory = "Stream.RemoteVideoStream";

        bool hasLine(const LogCapture& log, int level, const std::string& category, const std::string& text)
        {
            return log.count(level, category, text) > 0;
        }

        // The server serving a manual 640 x 480 RGB stream with the MPEG-4 encoder on two free ports.
        class LiveLink : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                std::tie(videoPort, controlPort) = Testing::twoFreePorts();
                server = std::make_unique<LiveStreamingAlgorithm>(input);
                server->setEncoderId(VideoEncoder::MPEG4);
                server->setVideoTransferPort(videoPort);
                server->setControlTransferPort(controlPort);
                server->compute();
                ASSERT_EQ(server->status(), 0);
                feeder = std::make_unique<FrameFeeder>(
                    input, [](int counter) { return Testing::makeFrame(640, 480, 3, counter); }, 20ms);
            }

            void TearDown() override
            {
                feeder.reset();
                remote.reset();
                server.reset();
            }

            bool connect() { return remote->tryConnect("127.0.0.1", videoPort, controlPort); }

            ManualImageStream input;
            int videoPort = 0;
            int controlPort = 0;
            std::unique_ptr<LiveStreamingAlgorithm> server;
            std::unique_ptr<RemoteVideoStream> remote = std::make_unique<RemoteVideoStream>();
            std::unique_ptr<FrameFeeder> feeder;
        };
    } // namespace

    TEST_F(LiveLink, FramesFlowDecodedWithTheSenderSizeAndCounters)
    {
        FrameCollector collector(*remote);
        EXPECT_EQ(remote->width(), 1280);
        EXPECT_EQ(remote->height(), 720);
        EXPECT_EQ(remote->describe(), "Remote Video Stream");

        ASSERT_TRUE(connect());
        // tryConnect does not wait for the start it requested; the start's own future says when it is done.
        ASSERT_EQ(remote->startAsync().wait_for(5s), std::future_status::ready);
        EXPECT_EQ(remote->currentState(), Stream::Running);
        EXPECT_TRUE(server->isCurrentlyStreaming());
        ASSERT_TRUE(collector.waitFor(15));

        const auto frames = collector.frames();
        int previous = -1;
        for (const auto& frame : frames)
        {
            EXPECT_EQ(frame.width, 640);
            EXPECT_EQ(frame.height, 480);
            EXPECT_EQ(frame.channels, 3);
            EXPECT_GT(frame.counter, previous) << "frames arrive in order, each once";
            EXPECT_LT(frame.counter, feeder->emitted());
            previous = frame.counter;
        }
        EXPECT_EQ(remote->width(), 640);
        EXPECT_EQ(remote->height(), 480);
        EXPECT_EQ(remote->descriptor().channels, 3);
        EXPECT_EQ(remote->describe().rfind("Remote video with resolution: w: 640, h: 480 | FPS: ", 0), 0u)
            << remote->describe();
    }

    TEST_F(LiveLink, ControlRequestsReachTheInputStream)
    {
        ASSERT_TRUE(connect());

        Properties configuration;
        remote->configuration(&configuration);
        double fps = 0.0;
        EXPECT_TRUE(configuration.param("fps", fps));
        EXPECT_EQ(fps, 30.0);

        // An unnamed record configures the input and gets no reply; the configuration read that follows on the
        // same channel is served after it.
        Properties update;
        update.setParam("fps", 25.0);
        remote->configure(&update);
        Properties after;
        remote->configuration(&after);
        EXPECT_TRUE(after.param("fps", fps));
        EXPECT_EQ(fps, 25.0);
        ASSERT_EQ(input.configured().size(), 1u);

        // A plain stream has no camera settings: reads answer empty, sets fail, try-apply answers empty.
        LogCapture log(1);
        EXPECT_FALSE(remote->getSettings("Gain").has_value());
        EXPECT_FALSE(remote->getSettings("RegionOfInterest").has_value());
        EXPECT_FALSE(remote->getSettings("Other").has_value());
        EXPECT_EQ(log.countContaining("sending request message: "), 2) << "another name sends nothing";
        Properties settings;
        settings.setParam("Gain", 2.5);
        EXPECT_TRUE(remote->tryApplySettings(&settings).isEmpty());
        EXPECT_TRUE(remote->forceApplySettings(nullptr).isEmpty());
    }

    TEST_F(LiveLink, ReconnectingWhilePacketsFlowFeedsOnlyTheNewDecoder)
    {
        FrameCollector collector(*remote);
        for (int round = 0; round < 10; ++round)
        {
            ASSERT_TRUE(connect()) << "round " << round;
            ASSERT_TRUE(collector.waitFor(2)) << "round " << round;
            ASSERT_TRUE(remote->stopAsync().get());
            EXPECT_EQ(remote->currentState(), Stream::Open);
            collector.clear();
        }
        ASSERT_TRUE(connect());
        ASSERT_TRUE(collector.waitFor(3));
    }

    TEST_F(LiveLink, CloseAndReconnectStartsTheServerAgainFromItsFirstFrame)
    {
        FrameCollector collector(*remote);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(collector.waitFor(3));
        ASSERT_TRUE(remote->closeAsync().get());
        EXPECT_EQ(remote->currentState(), Stream::Closed);
        // The server notices the leaving client on its own thread; a new client is admitted once it did, so
        // the reconnection is retried within a bound until the server streams to it.
        collector.clear();
        ASSERT_TRUE(connect());
        EXPECT_TRUE(collector.waitFor(3));
    }

    TEST(RemoteVideoStream, PortsAreCheckedBeforeAnyConnection)
    {
        struct Case
        {
            int video;
            int control;
            const char* error;
        };
        const std::vector<Case> cases = {
            {4000, 4000, "video port must be different to control port"},
            {1024, 4000, "video and control port must be between: 1025 and 50000"},
            {4000, 50001, "video and control port must be between: 1025 and 50000"},
        };
        for (const Case& c : cases)
        {
            RemoteVideoStream remote;
            LogCapture log(1);
            EXPECT_FALSE(remote.tryConnect("127.0.0.1", c.video, c.control));
            EXPECT_TRUE(hasLine(log, 4, remoteCategory, c.error)) << c.video << " " << c.control;
            EXPECT_EQ(log.countContaining("sending"), 0);
            EXPECT_EQ(remote.currentState(), Stream::Closed);
        }

        // The range ends are accepted: the attempt gets as far as the (absent) server.
        RemoteVideoStream remote;
        LogCapture log(1);
        EXPECT_FALSE(remote.tryConnect("127.0.0.1", 1025, 50000));
        EXPECT_EQ(log.countContaining("must be"), 0);
        EXPECT_EQ(remote.currentState(), Stream::Closed);
    }

    TEST(RemoteVideoStream, RequestsWithoutConnectionAnswerNothing)
    {
        RemoteVideoStream remote;
        LogCapture log(1);
        EXPECT_EQ(remote.sendMessageAndWaitForReply("configuration", 50), nullptr);
        EXPECT_TRUE(hasLine(log, 3, remoteCategory, "could not send message, client not connected"));
        Properties record;
        remote.configuration(&record);
        EXPECT_TRUE(record.isEmpty());
        EXPECT_EQ(remote.estimatedFPS(), 0.0);
        EXPECT_EQ(remote.estimatedBytesPerSeconds(), 0u);
        EXPECT_TRUE(remote.useHardwareAcceleration());
        remote.setUseHardwareAcceleration(false);
        EXPECT_FALSE(remote.useHardwareAcceleration());
    }

    TEST(LiveStreamingAlgorithm, ParametersAndPorts)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm server(input);
        EXPECT_EQ(server.host(), "127.0.0.1");

        Properties record;
        server.configuration(&record);
        EXPECT_EQ(record.params(), (std::vector<std::string>{"Host", "VideoPort", "ControlPort", "Preset"}));
        EXPECT_EQ(record.paramAttributes("VideoPort").at("constraints"), "min: 1025, max: 65535");
        EXPECT_EQ(record.paramAttributes("ControlPort").at("constraints"), "min: 1025, max: 65535");
        EXPECT_EQ(record.paramAttributes("Preset").at("constraints"), "min: 0, max: 2");

        LogCapture log(1);
        server.setVideoTransferPort(1024);
        server.setControlTransferPort(65536);
        EXPECT_TRUE(hasLine(log, 4, serverCategory, "Video port value should be between: 1025 and 65535"));
        EXPECT_TRUE(hasLine(log, 4, serverCategory, "Control port value should be between: 1025 and 65535"));
        EXPECT_EQ(server.videoTransferPort(), 3888);
        EXPECT_EQ(server.controlTransferPort(), 4051);

        Properties update;
        update.setParam("Host", std::string());
        update.setParam("VideoPort", 70000);
        update.setParam("ControlPort", 5000);
        update.setParam("Preset", 3);
        server.configure(&update);
        EXPECT_EQ(server.host(), "127.0.0.1");
        EXPECT_EQ(server.videoTransferPort(), 3888);
        EXPECT_EQ(server.controlTransferPort(), 5000);
        EXPECT_EQ(server.preset(), 3);

        server.setControlTransferPort(3888);
        server.compute();
        EXPECT_EQ(server.status(), 1);
        EXPECT_TRUE(hasLine(log, 4, serverCategory, "Video port must be different to control port"));
        EXPECT_FALSE(server.isServerRunning());
    }

    TEST(LiveStreamingAlgorithm, AnOccupiedPortLeavesNothingServing)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm server(input);
        const auto [videoPort, controlPort] = Testing::twoFreePorts();
        Network::WebsocketServer<ByteBuffer> squatter("127.0.0.1", videoPort, 1);
        ASSERT_TRUE(squatter.run());

        server.setVideoTransferPort(videoPort);
        server.setControlTransferPort(controlPort);
        LogCapture log(1);
        server.compute();
        EXPECT_EQ(server.status(), 1);
        EXPECT_FALSE(server.isServerRunning());
        int ours = 0;
        for (const auto& record : log.recordsAtLeast(4))
            ours += record.category == serverCategory ? 1 : 0;
        EXPECT_EQ(ours, 1);

        const auto [freeVideo, freeControl] = Testing::twoFreePorts();
        server.setVideoTransferPort(freeVideo);
        server.setControlTransferPort(freeControl);
        server.compute();
        EXPECT_EQ(server.status(), 0);
        EXPECT_TRUE(server.isServerRunning());
        RemoteVideoStream remote;
        EXPECT_TRUE(remote.tryConnect("127.0.0.1", freeVideo, freeControl));
        server.stopServers();
        EXPECT_FALSE(server.isServerRunning());
        EXPECT_FALSE(server.isCurrentlyStreaming());
    }
} // namespace Veltrano
