// The control channel against a real camera: the test camera behind a live streaming server, a remote video
// stream asking for and changing its settings, and the same camera served again through a second server.
#include "Host/core/LogCapture.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"
#include "tests/video/support/TestCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using namespace VideoStreamSettings;
        using Testing::FrameCollector;
        using Testing::TestCameraStream;

        std::unique_ptr<TestCameraStream> startedCamera()
        {
            Testing::Device device;
            device.name = "Served camera";
            device.uniqueId = "served-0";
            device.formats = {Testing::makeFormat(0, 640, 480, 30)};
            auto camera = std::make_unique<TestCameraStream>(device);
            camera->setFormat(0);
            EXPECT_TRUE(camera->openAsync().get());
            EXPECT_TRUE(camera->startAsync().get());
            return camera;
        }

        // A live streaming server (MPEG-4) on an image stream, and a remote stream connected to it and running.
        struct Link
        {
            explicit Link(ImageStream& input) : server(input)
            {
                std::tie(videoPort, controlPort) = Testing::twoFreePorts();
                server.setEncoderId(VideoEncoder::MPEG4);
                server.setVideoTransferPort(videoPort);
                server.setControlTransferPort(controlPort);
                server.compute();
                EXPECT_EQ(server.status(), 0);
                EXPECT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
                EXPECT_EQ(remote.startAsync().wait_for(5s), std::future_status::ready);
                EXPECT_EQ(remote.currentState(), Stream::Running);
            }
            ~Link() { remote.closeAsync().wait(); }

            LiveStreamingAlgorithm server;
            RemoteVideoStream remote;
            int videoPort = 0;
            int controlPort = 0;
        };
    } // namespace

    TEST(LiveVideoCameraControl, SettingsReadAndChangedThroughTheLink)
    {
        auto camera = startedCamera();
        Link link(*camera);
        RemoteVideoStream& remote = link.remote;

        Properties remoteConfiguration;
        remote.configuration(&remoteConfiguration);
        Properties cameraConfiguration;
        camera->configuration(&cameraConfiguration);
        EXPECT_EQ(remoteConfiguration.paramsRecursive(), cameraConfiguration.paramsRecursive());

        auto* gain = remote.settings<Gain>();
        ASSERT_NE(gain, nullptr);
        EXPECT_EQ(gain->value(), camera->settings<Gain>()->value());
        EXPECT_EQ(gain->minimum(), 0.0);
        EXPECT_EQ(gain->maximum(), 10.0);
        {
            LogCapture log(1);
            EXPECT_TRUE(gain->set(2.5));
            EXPECT_EQ(camera->settings<Gain>()->value(), 2.5);
            EXPECT_EQ(gain->value(), 2.5);
            EXPECT_FALSE(gain->set(50.0)) << "out of the camera's range";
            EXPECT_EQ(camera->settings<Gain>()->value(), 2.5);
        }
        auto* exposure = remote.settings<Exposure>();
        ASSERT_NE(exposure, nullptr);
        EXPECT_EQ(exposure->minimum(), 0.1);
        EXPECT_EQ(exposure->maximum(), 100.0);

        auto* roi = remote.settings<RegionOfInterest>();
        ASSERT_NE(roi, nullptr);
        EXPECT_EQ(roi->increment(), (RegionOfInterest::ROI{2, 2, 4, 4}));
        EXPECT_EQ(roi->value(), camera->settings<RegionOfInterest>()->value());

        // Try-apply on the camera: its reply holds a parameter, so the remote announces changed parameters.
        std::atomic<int> changed{0};
        auto connection = remote.signalParametersChanged.connect([&] { changed.fetch_add(1); });
        Properties wish;
        wish.setParam("gain", 4.0);
        const Properties applied = remote.tryApplySettings(&wish);
        double value = 0.0;
        EXPECT_TRUE(applied.param("gain", value));
        EXPECT_EQ(value, 4.0);
        EXPECT_EQ(camera->settings<Gain>()->value(), 4.0);
        EXPECT_GE(changed.load(), 1);
        connection->disconnect();

        // A new region: the frames that follow are cropped, and the encoder starts again from frame 0.
        FrameCollector collector(remote, false);
        LogCapture log(0);
        RegionOfInterest::ROI crop{0, 0, 320, 240};
        EXPECT_TRUE(roi->set(crop));
        collector.clear();
        ASSERT_TRUE(collector.waitFor(5));
        const auto frames = collector.frames();
        EXPECT_EQ(frames.back().width, 320);
        EXPECT_EQ(frames.back().height, 240);
        EXPECT_EQ(remote.width(), 320);
    }

    TEST(LiveVideoCameraControl, ACameraServedAgainIsControlledFromTheFarEnd)
    {
        auto camera = startedCamera();
        Link first(*camera);
        Link second(first.remote);
        FrameCollector collector(second.remote);
        ASSERT_TRUE(collector.waitFor(3));
        EXPECT_EQ(collector.frames().back().width, 640);

        auto* gain = second.remote.settings<Gain>();
        ASSERT_NE(gain, nullptr);
        EXPECT_TRUE(gain->set(2.5));
        EXPECT_EQ(camera->settings<Gain>()->value(), 2.5);
    }
} // namespace Veltrano
