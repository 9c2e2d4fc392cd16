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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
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

        // A start ends with the first decoded frame: under the thread sanitizer on a busy machine the decoder's
        // set-up alone can take several seconds.
        constexpr std::chrono::seconds startBound{60};

        bool hasLine(const LogCapture& log, int level, const std::string& category, const std::string& text)
        {
            return log.count(level, category, text) > 0;
        }

        // Waits (bounded) until a line containing the text was logged, letting frames arrive meanwhile.
        bool awaitLine(FrameCollector& collector, const LogCapture& log, const std::string& text,
                       std::chrono::milliseconds bound = 20s)
        {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (log.countContaining(text) == 0)
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                collector.waitFor(collector.size() + 1, 500ms);
            }
            return true;
        }

        // Counts the frames a stream emits from its creation on.
        class EmittedFrames
        {
        public:
            explicit EmittedFrames(Stream& stream)
                : m_connection(stream.signalStreamData.connect([this](std::shared_ptr<const StreamData>) {
                      {
                          std::lock_guard<std::mutex> lock(m_mutex);
                          ++m_count;
                      }
                      m_condition.notify_all();
                  }))
            {
            }
            ~EmittedFrames() { m_connection->disconnect(); }
            bool waitFor(int count, std::chrono::milliseconds bound = 30s)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_condition.wait_for(lock, bound, [&] { return m_count >= count; });
            }

        private:
            std::mutex m_mutex;
            std::condition_variable m_condition;
            int m_count = 0;
            std::shared_ptr<SignalConnection> m_connection;
        };

        // The server serving a manual 640 x 480 RGB stream with the MPEG-4 encoder on two free ports.
        class LiveLink : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                server = std::make_unique<LiveStreamingAlgorithm>(input);
                std::tie(videoPort, controlPort) = Testing::serveOnFreePorts(*server);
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
        ASSERT_EQ(remote->startAsync().wait_for(startBound), std::future_status::ready);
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

        // The configuration read answers the server's last answer, asked for off this thread: it comes.
        const auto configuration = Testing::awaitConfiguration(*remote);
        ASSERT_TRUE(configuration);
        double fps = 0.0;
        EXPECT_TRUE(configuration->param("fps", fps));
        EXPECT_EQ(fps, 30.0);

        // An unnamed record configures the input and gets no reply; the server is asked again right after it,
        // on the same channel, so the answer that comes is the new configuration.
        Properties update;
        update.setParam("fps", 25.0);
        remote->configure(&update);
        const auto after = Testing::awaitConfiguration(*remote, [](const Properties& record) {
            double value = 0.0;
            return record.param("fps", value) && value == 25.0;
        });
        EXPECT_TRUE(after);
        ASSERT_EQ(input.configured().size(), 1u);

        // A plain stream has no camera settings: reads answer empty, sets fail, try-apply answers empty.
        LogCapture log(1);
        EXPECT_FALSE(remote->getSettings("Gain").has_value());
        EXPECT_FALSE(remote->getSettings("RegionOfInterest").has_value());
        EXPECT_FALSE(remote->getSettings("Other").has_value());
        // The stream's own configuration question may be asked meanwhile, on its own thread: it is not counted.
        const auto lines = log.messages();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("sending request message: ") != std::string::npos &&
                                           line.find("configuration") == std::string::npos;
                                }),
                  2)
            << "another name sends nothing";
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
            ASSERT_EQ(remote->startAsync().wait_for(startBound), std::future_status::ready) << "round " << round;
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
        // Frames flow while Starting already; a close requested before the start ended would be refused.
        ASSERT_EQ(remote->startAsync().wait_for(startBound), std::future_status::ready);
        ASSERT_TRUE(remote->closeAsync().get());
        EXPECT_EQ(remote->currentState(), Stream::Closed);
        // The server notices the leaving client on its own thread; a new client is admitted once it did, so
        // the reconnection is retried within a bound until the server streams to it.
        collector.clear();
        ASSERT_TRUE(connect());
        EXPECT_TRUE(collector.waitFor(3));
    }

    // A server that stops sending with the link open (its input stream delivers nothing more) is named once by
    // the remote stream, after the stall limit, and once more when its frames come back; the stream stays
    // Running all along. Before, nothing was said and the stream looked as live as ever.
    TEST_F(LiveLink, AServerThatGoesQuietIsNamedOnceAndAgainWhenItsFramesReturn)
    {
        LogCapture log(2);
        FrameCollector collector(*remote);
        ASSERT_TRUE(connect());
        ASSERT_EQ(remote->startAsync().wait_for(startBound), std::future_status::ready);
        ASSERT_TRUE(collector.waitFor(10));

        const std::string stalled = "has delivered no frame for ";
        const std::string resumed = "delivers frames again after ";
        feeder.reset();
        ASSERT_TRUE(awaitLine(collector, log, stalled));
        // The stall counts from the last frame the stream delivered, not from the feeder's end: under a sanitizer
        // on a busy machine (the encoder taking a third of a second a frame) that frame came long before it.
        const auto lastFrame = collector.lastArrival();
        ASSERT_TRUE(lastFrame.has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - *lastFrame, 2s - 100ms);
        EXPECT_EQ(remote->currentState(), Stream::Running);
        // A further second and a half of silence: no second line for the same stall.
        collector.clear();
        EXPECT_FALSE(collector.waitFor(1, 1500ms));
        EXPECT_EQ(log.countContaining(stalled), 1);

        feeder = std::make_unique<FrameFeeder>(
            input, [](int counter) { return Testing::makeFrame(640, 480, 3, counter); }, 20ms);
        ASSERT_TRUE(awaitLine(collector, log, resumed));
        EXPECT_EQ(remote->currentState(), Stream::Running);

        const std::string source = "Remote video stream from 127.0.0.1:" + std::to_string(videoPort);
        std::vector<Log::Record> lines;
        for (const Log::Record& record : log.records())
            if (record.message.find(stalled) != std::string::npos || record.message.find(resumed) != std::string::npos)
                lines.push_back(record);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].category, remoteCategory);
        EXPECT_EQ(lines[0].message.rfind(source + " " + stalled, 0), 0u) << lines[0].message;
        EXPECT_EQ(lines[1].level, 2);
        EXPECT_EQ(lines[1].message.rfind(source + " " + resumed, 0), 0u) << lines[1].message;
        std::cout << "FIGURE " << lines[0].message << " / " << lines[1].message << std::endl;
    }

    // A question that meets the close (the settings inspector or the host asking as the stream goes) is part
    // of the close, not a warning; a stream that never connected still warns that it cannot ask.
    TEST_F(LiveLink, ARequestAfterTheCloseIsNoWarning)
    {
        FrameCollector collector(*remote);
        ASSERT_TRUE(connect());
        ASSERT_EQ(remote->startAsync().wait_for(startBound), std::future_status::ready);
        ASSERT_TRUE(collector.waitFor(2));
        LogCapture log(1);
        ASSERT_TRUE(remote->closeAsync().get());
        EXPECT_FALSE(remote->getSettings("Gain").has_value());
        EXPECT_EQ(remote->sendMessageAndWaitForReply("configuration", 50), nullptr);
        EXPECT_EQ(log.count(3, remoteCategory, "could not send message, client not connected"), 0);
        // The question the link asks of its own once connected may also meet the close, on its own thread.
        EXPECT_GE(log.count(1, remoteCategory, "could not send message, client not connected"), 2);
    }

    TEST_F(LiveLink, ComputeWhileStreamingChangesNothing)
    {
        FrameCollector collector(*remote);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(collector.waitFor(2));
        ASSERT_TRUE(server->isCurrentlyStreaming());

        LogCapture log(1);
        server->compute();
        EXPECT_EQ(server->status(), 1);
        EXPECT_EQ(log.count(3, serverCategory, "currently streaming ... cannot start a new stream"), 1);
        EXPECT_TRUE(server->isCurrentlyStreaming());
        EXPECT_TRUE(server->isServerRunning());
        collector.clear();
        EXPECT_TRUE(collector.waitFor(3)) << "the stream goes on";
    }

    // While the start that tryConnect requested still runs, frames may already be decoded, yet the stream
    // describes itself in the short form; once Running, in the long one.
    TEST_F(LiveLink, DescribeWhileStartingIsTheShortForm)
    {
        Testing::SlowStartRemoteVideoStream slow(std::chrono::seconds(20));
        FrameCollector collector(slow);
        ASSERT_TRUE(slow.tryConnect("127.0.0.1", videoPort, controlPort));
        ASSERT_TRUE(slow.waitUntilStarting());
        ASSERT_EQ(slow.currentState(), Stream::Starting);
        ASSERT_TRUE(collector.waitFor(3)) << "frames flow while Starting";
        EXPECT_EQ(slow.describe(), "Remote Video Stream");

        slow.release();
        ASSERT_EQ(slow.startAsync().wait_for(startBound), std::future_status::ready);
        ASSERT_EQ(slow.currentState(), Stream::Running);
        EXPECT_EQ(slow.describe().rfind("Remote video with resolution: w: 640, h: 480 | FPS: ", 0), 0u)
            << slow.describe();
        ASSERT_TRUE(slow.closeAsync().get());
    }

    // After a stop the channels stay connected and the decoder goes on decoding; nothing it decodes while the
    // stream is Open is emitted, and a later start emits what is decoded from then on.
    TEST_F(LiveLink, ImagesDecodedWhileOpenAreNotEmitted)
    {
        FrameCollector collector(*remote);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(collector.waitFor(3));
        // A stop requested before the start ended would be refused.
        ASSERT_EQ(remote->startAsync().wait_for(startBound), std::future_status::ready);
        ASSERT_TRUE(remote->stopAsync().get());
        ASSERT_EQ(remote->currentState(), Stream::Open);

        EmittedFrames inputFrames(input);
        // A frame whose state check passed just before the stop is out once a few more were fed.
        ASSERT_TRUE(inputFrames.waitFor(3));
        collector.clear();
        const int fedBefore = feeder->emitted();
        ASSERT_TRUE(inputFrames.waitFor(28));
        EXPECT_EQ(collector.size(), 0u);
        EXPECT_TRUE(server->isCurrentlyStreaming()) << "packets kept coming";

        ASSERT_TRUE(remote->startAsync().get());
        ASSERT_TRUE(collector.waitFor(3));
        // What was decoded while Open was dropped, not kept for later: the first frame emitted again is one
        // fed well after the stop (a few may still have been on their way).
        EXPECT_GT(collector.frames().front().counter, fedBefore + 10);
    }

    // Requests that restart the server's encoder on a plain stream: try- and force-apply (answered
    // "NotImplemented", so no parameters-changed signal) and an unnamed configuration record (no answer, the
    // input configured; the configuration asked for after it differs, which is announced once). Each time the
    // next packet carries id 0, which the client reports as one gap to 0.
    TEST_F(LiveLink, RequestsThatRestartTheEncoderStartItsPacketsAgainAtZero)
    {
        FrameCollector collector(*remote);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(collector.waitFor(5));
        // The first configuration answer is announced too; it comes before the counting starts.
        ASSERT_TRUE(Testing::awaitConfiguration(*remote));
        std::atomic<int> changed{0};
        auto connection = remote->signalParametersChanged.connect([&] { changed.fetch_add(1); });

        Properties wish;
        wish.setParam("fps", 20.0);
        struct Case
        {
            const char* name;
            std::function<void()> request;
        };
        const Case cases[] = {
            {"tryApplySettings", [&] { EXPECT_TRUE(remote->tryApplySettings(&wish).isEmpty()); }},
            {"forceApplySettings", [&] { EXPECT_TRUE(remote->forceApplySettings(&wish).isEmpty()); }},
            {"an unnamed configuration record", [&] { remote->configure(&wish); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            LogCapture log(1);
            c.request();
            ASSERT_TRUE(awaitLine(collector, log, "Gap in frame ids: "));
            std::vector<std::string> gaps;
            for (const auto& record : log.recordsAtLeast(4))
                if (record.message.rfind("Gap in frame ids: ", 0) == 0)
                    gaps.push_back(record.message);
            ASSERT_EQ(gaps.size(), 1u) << ::testing::PrintToString(gaps);
            EXPECT_EQ(gaps[0].substr(gaps[0].size() - 5), " -> 0") << gaps[0];
            EXPECT_NE(gaps[0], "Gap in frame ids: -1 -> 0");
        }
        EXPECT_TRUE(Testing::awaitConfiguration(*remote, [](const Properties& record) {
            double fps = 0.0;
            return record.param("fps", fps) && fps == 20.0;
        }));
        EXPECT_EQ(changed.load(), 1) << "the new configuration, announced once";
        remote->signalParametersChanged.disconnect(connection.get());
        const auto configured = input.configured();
        ASSERT_EQ(configured.size(), 1u) << "only the unnamed record reaches the input";
        EXPECT_EQ(configured[0], wish);
    }

    // A stream destroyed right after tryConnect, while the start it requested still runs: a close requested
    // then is refused, so the destructor lets the start end and closes before its members go. The start is held
    // on the worker thread by a slot of the state signal for three seconds.
    TEST_F(LiveLink, DestroyedWhileItsStartStillRunsTheStreamClosesFirst)
    {
        auto states = std::make_shared<std::vector<Stream::State>>();
        auto statesMutex = std::make_shared<std::mutex>();
        const auto testThread = std::this_thread::get_id();
        auto held = remote->signalStateChanged.connect([states, statesMutex, testThread](Stream::StateChange change) {
            {
                std::lock_guard<std::mutex> lock(*statesMutex);
                states->push_back(change.newState);
            }
            if (change.newState == Stream::Starting && std::this_thread::get_id() != testThread)
                std::this_thread::sleep_for(3s);
        });
        LogCapture log(1);
        ASSERT_TRUE(connect());
        ASSERT_EQ(remote->currentState(), Stream::Starting);
        remote.reset();
        EXPECT_EQ(log.countContaining("Stream not closed while destructing"), 0);
        std::lock_guard<std::mutex> lock(*statesMutex);
        ASSERT_FALSE(states->empty());
        EXPECT_EQ(states->back(), Stream::Closed) << "the last change the stream announced";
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
        // The ranges are declared once, as the parameters' "min" and "max", and by nothing beside them.
        for (const char* key : {"VideoPort", "ControlPort"})
            EXPECT_EQ(record.paramAttributes(key),
                      (Properties::Attributes{{"min", "1025"}, {"max", "65535"}}))
                << key;
        EXPECT_EQ(record.paramAttributes("Preset"), (Properties::Attributes{{"min", "0"}, {"max", "3"}}));

        // The setters go through the parameters' rule: a port outside the range is set to the nearer end with the
        // parameter's one line, and no other.
        {
            LogCapture setters(1);
            server.setVideoTransferPort(1024);
            server.setControlTransferPort(65536);
            EXPECT_EQ(setters.count(3, "Core.Parameter", "'VideoPort' 1024 is outside 1025 to 65535; using 1025."), 1);
            EXPECT_EQ(setters.count(3, "Core.Parameter", "'ControlPort' 65536 is outside 1025 to 65535; using 65535."),
                      1);
            EXPECT_EQ(setters.recordsAtLeast(1).size(), 2u);
            EXPECT_EQ(server.videoTransferPort(), 1025);
            EXPECT_EQ(server.controlTransferPort(), 65535);
        }
        server.setVideoTransferPort(3888);
        server.setControlTransferPort(4051);
        LogCapture log(1);

        // A record's value outside the declared range is set back to the nearer end, as every parameter does, and
        // an empty host is no address: the host stays.
        Properties update;
        update.setParam("Host", std::string());
        update.setParam("VideoPort", 70000);
        update.setParam("ControlPort", 5000);
        update.setParam("Preset", 2);
        server.configure(&update);
        EXPECT_EQ(server.host(), "127.0.0.1");
        EXPECT_EQ(log.count(3, "Core.Parameter", "'Host' is an empty text, which it does not take; using 127.0.0.1."), 1);
        EXPECT_EQ(server.refusal(update).value_or(""), "\"Host\" takes a text that is not empty, not \"\"");
        EXPECT_EQ(server.videoTransferPort(), 65535);
        EXPECT_EQ(log.count(3, "Core.Parameter", "'VideoPort' 70000 is outside 1025 to 65535; using 65535."), 1);
        EXPECT_EQ(server.controlTransferPort(), 5000);
        EXPECT_EQ(server.preset(), 2);
        // A fourth preset reaches the encoder, which opens its codec without the preset's options.
        struct Row
        {
            int given;
            int held;
        };
        for (const Row row : {Row{3, 3}, Row{-1, 0}, Row{4, 3}})
        {
            Properties preset;
            preset.setParam("Preset", row.given);
            server.configure(&preset);
            EXPECT_EQ(server.preset(), row.held) << row.given;
            EXPECT_EQ(server.refusal(preset).has_value(), row.given != row.held) << row.given;
        }
        Properties declared;
        server.configuration(&declared);
        EXPECT_EQ(declared.paramAttributes("Preset").at("max"), "3");
        EXPECT_EQ(declared.paramAttributes("VideoPort").at("min"), "1025");

        server.setVideoTransferPort(3888);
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
        // The line that fails compute gives the reason, not only the port.
        EXPECT_TRUE(hasLine(log, 4, serverCategory,
                            "Cannot run video server on 127.0.0.1:" + std::to_string(videoPort) +
                                ": bind: Address already in use"));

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
