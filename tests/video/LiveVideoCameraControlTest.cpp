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
#include <thread>
#include <utility>
#include <vector>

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
                std::tie(videoPort, controlPort) = Testing::serveOnFreePorts(server);
                EXPECT_EQ(server.status(), 0);
                EXPECT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
                EXPECT_EQ(remote.startAsync().wait_for(30s), std::future_status::ready);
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

        const auto remoteConfiguration = Testing::awaitConfiguration(remote);
        ASSERT_TRUE(remoteConfiguration);
        Properties cameraConfiguration;
        camera->configuration(&cameraConfiguration);
        EXPECT_EQ(remoteConfiguration->paramsRecursive(), cameraConfiguration.paramsRecursive());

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
        // Frames of the old size may still be on their way; the new size comes within a bound.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (collector.frames().back().width != 320 && std::chrono::steady_clock::now() < deadline)
            collector.waitFor(collector.size() + 1, 500ms);
        const auto frames = collector.frames();
        EXPECT_EQ(frames.back().width, 320);
        EXPECT_EQ(frames.back().height, 240);
        EXPECT_EQ(remote.width(), 320);
    }

    // Try- and force-apply reach the camera's own operations with the record, answer what the camera
    // answers, and, since that holds parameters, the client announces changed parameters once per call.
    TEST(LiveVideoCameraControl, TryAndForceApplyReachTheCamera)
    {
        auto camera = startedCamera();
        Link link(*camera);
        // The first configuration answer is announced too; it comes before the counting starts.
        ASSERT_TRUE(Testing::awaitConfiguration(link.remote));
        // Counted on this thread only, where a call announces its own change: the link's own configuration
        // question (on a thread of its own, at most once a second) may meanwhile bring an answer that differs
        // from the last, which it announces as well.
        std::atomic<int> changed{0};
        const std::thread::id caller = std::this_thread::get_id();
        auto connection = link.remote.signalParametersChanged.connect([&] {
            if (std::this_thread::get_id() == caller)
                changed.fetch_add(1);
        });
        struct Case
        {
            const char* operation;
            double gain;
            bool wholeConfiguration;
        };
        const Case cases[] = {{"tryApplySettings", 4.0, false}, {"forceApplySettings", 6.0, true}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.operation);
            camera->clearCalls();
            const int before = changed.load();
            Properties wish;
            wish.setParam("gain", c.gain);
            const Properties answer = std::string(c.operation) == "tryApplySettings"
                                          ? link.remote.tryApplySettings(&wish)
                                          : link.remote.forceApplySettings(&wish);
            double value = 0.0;
            EXPECT_TRUE(answer.param("gain", value));
            EXPECT_EQ(value, c.gain);
            EXPECT_EQ(answer.params().size() > 1, c.wholeConfiguration) << answer.toText();
            EXPECT_EQ(camera->settings<Gain>()->value(), c.gain);
            std::vector<Testing::TestCameraStream::Call> applied;
            for (const auto& call : camera->calls())
                if (call.operation == c.operation)
                    applied.push_back(call);
            ASSERT_EQ(applied.size(), 1u);
            EXPECT_EQ(applied[0].record.name(), c.operation);
            EXPECT_EQ(applied[0].record.params(), std::vector<std::string>{"gain"});
            EXPECT_EQ(changed.load(), before + 1);
        }
        link.remote.signalParametersChanged.disconnect(connection.get());
    }

    // A new region restarts the encoder: the first packet of the new size carries id 0, which the client
    // reports as a gap to 0 (and no other gap).
    TEST(LiveVideoCameraControl, ANewRegionStartsThePacketsAgainAtZero)
    {
        auto camera = startedCamera();
        Link link(*camera);
        FrameCollector collector(link.remote, false);
        ASSERT_TRUE(collector.waitFor(3));
        auto* roi = link.remote.settings<RegionOfInterest>();
        ASSERT_NE(roi, nullptr);

        LogCapture log(1);
        RegionOfInterest::ROI crop{0, 0, 320, 240};
        ASSERT_TRUE(roi->set(crop));
        collector.clear();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (collector.frames().empty() || collector.frames().back().width != 320)
        {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame of the new size";
            collector.waitFor(collector.size() + 1, 500ms);
        }
        std::vector<std::string> gaps;
        for (const auto& record : log.recordsAtLeast(4))
            if (record.message.rfind("Gap in frame ids: ", 0) == 0)
                gaps.push_back(record.message);
        ASSERT_FALSE(gaps.empty());
        for (const std::string& gap : gaps)
        {
            EXPECT_EQ(gap.substr(gap.size() - 5), " -> 0") << gap;
            EXPECT_NE(gap, "Gap in frame ids: -1 -> 0");
        }
    }

    // A server that does not stream reads a request and answers nothing: a set waits out its 300 ms and
    // fails, and the camera keeps its value.
    TEST(LiveVideoCameraControl, ARequestWhileNotStreamingIsNotAnswered)
    {
        auto camera = startedCamera();
        Link link(*camera);
        auto* gain = link.remote.settings<Gain>();
        ASSERT_NE(gain, nullptr);
        const double kept = camera->settings<Gain>()->value();
        ASSERT_TRUE(Testing::awaitConfiguration(link.remote));
        // The video client stays connected; only the run ends.
        link.server.stopStreaming();
        ASSERT_FALSE(link.server.isCurrentlyStreaming());
        ASSERT_EQ(link.remote.currentState(), Stream::Running);

        LogCapture log(1);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(gain->set(2.5));
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms) << "the set waited out its time-out";
        EXPECT_EQ(camera->settings<Gain>()->value(), kept);
        EXPECT_EQ(gain->value(), 2.5) << "the cache holds what was asked";
        int read = 0;
        for (const auto& record : log.records())
            if (record.level == 1 && record.category == "Stream.LiveStreamingAlgorithm" &&
                record.message.rfind("message received: ", 0) == 0 &&
                record.message.find("setGain") != std::string::npos)
                ++read;
        EXPECT_EQ(read, 1) << "the server read the request";

        // The configuration read does not wait for a server that does not answer: it gives the last answer
        // (from when the link came up) at once.
        Properties configuration;
        configuration.setParam("untouched", 1);
        const auto readBegin = std::chrono::steady_clock::now();
        link.remote.configuration(&configuration);
        EXPECT_LT(std::chrono::steady_clock::now() - readBegin, 100ms);
        Properties cameraConfiguration;
        camera->configuration(&cameraConfiguration);
        for (const std::string& name : cameraConfiguration.params())
            EXPECT_TRUE(configuration.hasParam(name)) << name;
        EXPECT_TRUE(configuration.hasParam("untouched"));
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
