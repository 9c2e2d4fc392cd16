// The live streaming server seen from outside: Node's ws as the video and control clients, ffprobe on what
// arrives, the input's measured rate in the encoder's start, the images a frame may hold, and the servers
// torn down while clients come and go.
#include "Host/core/LogCapture.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/thread/ThreadName.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"
#include "LiveVideoTestSupport.h"
#include "PeerProcess.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::FrameCollector;
        using Testing::FrameFeeder;
        using Testing::ManualImageStream;
        using Testing::PeerProcess;

        const char* const category = "Stream.LiveStreamingAlgorithm";

        int64_t nowMs()
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }

        // Waits (bounded) for a condition that another thread makes true; true when it did.
        bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s)
        {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (!condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(5ms);
            }
            return true;
        }

        // The names of this process's threads.
        std::vector<std::string> threadNames()
        {
            std::vector<std::string> names;
            DIR* dir = opendir("/proc/self/task");
            if (!dir)
                return names;
            while (dirent* entry = readdir(dir))
            {
                if (entry->d_name[0] == '.')
                    continue;
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                names.push_back(name);
            }
            closedir(dir);
            return names;
        }

        int threadsNamed(const std::string& name)
        {
            const auto names = threadNames();
            return static_cast<int>(std::count(names.begin(), names.end(), name));
        }

        struct Packet
        {
            int frameId = -1;
            int codec = -1;
            int width = 0;
            int height = 0;
            int payloadSize = 0;
            int64_t senderTimeMs = 0;
        };

        std::vector<Packet> packetsOf(const std::vector<std::string>& lines)
        {
            std::vector<Packet> packets;
            for (const std::string& line : lines)
            {
                if (line.rfind("PACKET ", 0) != 0)
                    continue;
                std::istringstream in(line.substr(7));
                Packet p;
                in >> p.frameId >> p.codec >> p.width >> p.height >> p.payloadSize >> p.senderTimeMs;
                packets.push_back(p);
            }
            return packets;
        }

        int countLines(const std::vector<std::string>& lines, const std::string& prefix)
        {
            return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.rfind(prefix, 0) == 0;
            }));
        }

        // ffprobe's "key=value" lines for one raw MPEG-4 file.
        std::vector<std::string> probe(const std::string& file, std::vector<std::string> args)
        {
            std::vector<std::string> argv = {VELTRANO_FFPROBE, "-v", "error", "-f", "m4v"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back(file);
            const Testing::ToolResult result = Testing::runTool(argv);
            EXPECT_EQ(result.status, 0);
            return result.lines;
        }

        bool contains(const std::vector<std::string>& lines, const std::string& line)
        {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        }

        class LiveServer : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                if (!PeerProcess::nodeModulesInstalled())
                    GTEST_SKIP() << "Node's ws is not installed (scripts/install-deps)";
                std::tie(videoPort, controlPort) = Testing::serveOnFreePorts(server);
                ASSERT_EQ(server.status(), 0);
            }

            std::unique_ptr<PeerProcess> videoClient(const std::string& file)
            {
                auto peer = std::make_unique<PeerProcess>(
                    PeerProcess::node("video_client.js", {std::to_string(videoPort), file}));
                EXPECT_TRUE(peer->started()) << peer->startError();
                return peer;
            }

            // Asks a video client to leave and collects everything it reported.
            std::vector<Packet> leave(PeerProcess& client)
            {
                client.writeLine("close");
                EXPECT_TRUE(client.waitForExit().has_value());
                // What the client wrote before it ended and was not read yet.
                while (client.readLine(std::chrono::milliseconds(1000)))
                {
                }
                return packetsOf(client.lines());
            }

            ManualImageStream input;
            LiveStreamingAlgorithm server{input};
            int videoPort = 0;
            int controlPort = 0;
            Testing::TempDir dir;
        };
    } // namespace

    TEST_F(LiveServer, OneVideoClientAtATimeEachStartingFromAKeyFrame)
    {
        FrameFeeder feeder(input, [](int counter) { return Testing::makeFrame(640, 480, 3, counter); }, 20ms);
        LogCapture log(1);

        auto control = std::make_unique<PeerProcess>(PeerProcess::node("ws_client.js", {std::to_string(controlPort)}));
        ASSERT_TRUE(control->waitForLine("OPEN").has_value());

        const int64_t begin = nowMs();
        auto first = videoClient(dir.path("first.m4v"));
        ASSERT_TRUE(first->waitForLine("OPEN").has_value());
        ASSERT_TRUE(first->waitForLine("PACKET").has_value());
        EXPECT_TRUE(control->waitForLine("MESSAGE text 1 a").has_value()) << "heartbeats while streaming";

        // A second video client while streaming is refused and dropped; it is never announced as leaving.
        auto second = videoClient(dir.path("second.m4v"));
        ASSERT_TRUE(second->waitForExit().has_value());
        EXPECT_EQ(countLines(second->lines(), "PACKET"), 0);
        EXPECT_EQ(log.countContaining("is trying to connect while we are streaming. Ignoring request."), 1);
        const int packetsBefore = countLines(first->lines(), "PACKET");
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(first->waitForLine("PACKET").has_value()) << "the first client keeps its video";
        EXPECT_GT(countLines(first->lines(), "PACKET"), packetsBefore);
        EXPECT_EQ(log.countContaining("Ignoring disconnection from video client"), 0);

        // The control client leaves and comes back while the video goes on.
        control->writeLine("close");
        ASSERT_TRUE(control->waitForLine("CLOSE").has_value());
        control = std::make_unique<PeerProcess>(PeerProcess::node("ws_client.js", {std::to_string(controlPort)}));
        ASSERT_TRUE(control->waitForLine("OPEN").has_value());
        EXPECT_TRUE(control->waitForLine("MESSAGE text 1 a").has_value());
        ASSERT_TRUE(first->waitForLine("PACKET").has_value());

        const std::vector<Packet> packets = leave(*first);
        const int64_t end = nowMs();
        ASSERT_GE(packets.size(), 20u);
        for (size_t i = 0; i < packets.size(); ++i)
        {
            EXPECT_EQ(packets[i].frameId, static_cast<int>(i));
            EXPECT_EQ(packets[i].codec, VideoEncoder::MPEG4);
            EXPECT_EQ(packets[i].width, 640);
            EXPECT_EQ(packets[i].height, 480);
            EXPECT_GE(packets[i].senderTimeMs, begin);
            EXPECT_LE(packets[i].senderTimeMs, end);
        }
        EXPECT_EQ(countLines(first->lines(), "BAD"), 0);

        const auto stream = probe(dir.path("first.m4v"), {"-count_frames", "-show_entries",
                                                          "stream=codec_name,width,height,nb_read_frames", "-of",
                                                          "default=noprint_wrappers=1"});
        EXPECT_TRUE(contains(stream, "codec_name=mpeg4"));
        EXPECT_TRUE(contains(stream, "width=640"));
        EXPECT_TRUE(contains(stream, "height=480"));
        EXPECT_TRUE(contains(stream, "nb_read_frames=" + std::to_string(packets.size())))
            << ::testing::PrintToString(stream) << " packets " << packets.size();
        const auto frames = probe(dir.path("first.m4v"), {"-show_frames", "-show_entries", "frame=key_frame",
                                                          "-of", "csv=p=0"});
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[0], "1");
        EXPECT_EQ(frames[1], "1");

        // The run ends with the client; the next one starts a new run from frame 0, a key frame, with
        // heartbeats again.
        ASSERT_TRUE(eventually([&] { return !server.isCurrentlyStreaming(); }));
        EXPECT_EQ(log.countContaining("disconnected. Stopping streaming."), 1);
        EXPECT_EQ(log.countContaining("stopped streaming: "), 1);
        auto third = videoClient(dir.path("third.m4v"));
        ASSERT_TRUE(third->waitForLine("PACKET").has_value());
        ASSERT_TRUE(third->waitForLine("PACKET").has_value());
        EXPECT_TRUE(control->waitForLine("MESSAGE text 1 a").has_value());
        const std::vector<Packet> again = leave(*third);
        ASSERT_GE(again.size(), 2u);
        EXPECT_EQ(again.front().frameId, 0);
        const auto key = probe(dir.path("third.m4v"), {"-show_frames", "-show_entries", "frame=key_frame", "-of",
                                                       "csv=p=0"});
        ASSERT_FALSE(key.empty());
        EXPECT_EQ(key.front(), "1");
    }

    // The input's rate measured before a client comes sets the encoder's rate: truncated, at least 1, below
    // 1000. Frames carry arrival times a given distance apart, so the meter measures that rate at once. The
    // meter recomputes every 2 s of frame time over its last 60 intervals: each case spans more than 4 s, so
    // its last recomputation sees only its own frames.
    TEST_F(LiveServer, TheMeasuredInputRateIsClampedForTheEncoder)
    {
        struct Case
        {
            double spacingMs;
            const char* fps;
        };
        const Case cases[] = {{2000.0, "FPS: 1 |"}, {1000.0 / 2400.0, "FPS: 999 |"}, {40.0, "FPS: 25 |"}};
        const auto image = MemImage::create(ImageDescriptor(PixelType::UByte, 16, 16, 1, 3));
        double base = 1.0e6;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.fps);
            const int frames = std::max(63, static_cast<int>(4200.0 / c.spacingMs) + 61);
            for (int i = 0; i < frames; ++i)
            {
                auto frame = std::make_shared<ImageStreamData>(&input, image.get());
                frame->setTimestampArrival(static_cast<uint64_t>(base + i * c.spacingMs + 0.5));
                input.emitFrame(frame);
            }
            base += frames * c.spacingMs + 10000.0;
            LogCapture log(1);
            RemoteVideoStream remote;
            ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
            ASSERT_TRUE(eventually([&] { return log.countContaining("start streaming: ") == 1; }));
            EXPECT_EQ(log.countContaining(c.fps), 1) << ::testing::PrintToString(log.messages());
            // tryConnect does not wait for the start it requested, and a close is refused while it runs. The
            // bound allows a start under ThreadSanitizer beside a full suite (5 s was seen to run out there).
            ASSERT_EQ(remote.startAsync().wait_for(30s), std::future_status::ready);
            ASSERT_TRUE(remote.closeAsync().get());
            ASSERT_TRUE(eventually([&] { return !server.isCurrentlyStreaming(); }))
                << ::testing::PrintToString(log.messages());
        }
    }

    // What a frame may hold: an image the encoder cannot take ends the frame, and of two images fed before
    // the encoder took the first, the second is the one encoded.
    TEST_F(LiveServer, ImagesOfAFrame)
    {
        RemoteVideoStream remote;
        FrameCollector collector(remote);
        ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
        ASSERT_TRUE(eventually([&] { return server.isCurrentlyStreaming(); }));

        auto frameOf = [&](std::vector<std::unique_ptr<MemImage>> images) {
            SharedImageSet set;
            for (auto& image : images)
                set.add(std::make_unique<SharedImage>(std::move(image)));
            return std::make_shared<ImageStreamData>(&input, std::move(set));
        };
        LogCapture log(1);
        {
            std::vector<std::unique_ptr<MemImage>> images;
            images.push_back(MemImage::create(ImageDescriptor(PixelType::UByte, 320, 240, 1, 1)));
            images.push_back(Testing::makeFrame(320, 240, 3, 7));
            input.emitFrame(frameOf(std::move(images)));
        }
        EXPECT_EQ(log.count(4, category, "Only image with 3 or 4 channels are supported"), 1);
        {
            std::vector<std::unique_ptr<MemImage>> images;
            images.push_back(Testing::makeFrame(320, 240, 3, 10));
            images.push_back(Testing::makeFrame(320, 240, 3, 11));
            input.emitFrame(frameOf(std::move(images)));
        }
        // The encoder keeps only the newest image it has not taken yet: an image fed before the last one was
        // taken replaces it. Nothing follows the frame's second image here, so it must arrive however long the
        // encoder takes (a busy machine once had the test feed the next image before the encoder took it, which
        // then rightly replaced it). Whatever was fed before it is out by then: the encoder keeps their order.
        ASSERT_TRUE(eventually(
            [&] {
                const auto frames = collector.frames();
                return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.counter == 11; });
            },
            20s))
            << "the second image of a frame is encoded";
        const auto frames = collector.frames();
        std::vector<int> counters;
        for (const auto& f : frames)
            counters.push_back(f.counter);
        EXPECT_EQ(std::count(counters.begin(), counters.end(), 7), 0) << "the frame with the grey image was dropped";
        EXPECT_EQ(std::count(counters.begin(), counters.end(), 11), 1) << "the second image of a frame is encoded";
        const auto at10 = std::find(counters.begin(), counters.end(), 10);
        const auto at11 = std::find(counters.begin(), counters.end(), 11);
        EXPECT_TRUE(at10 == counters.end() || at10 < at11);
    }

    // stopServers against clients that come and go at random moments: after each, nothing streams, the
    // encoder and heartbeat threads are gone and no heartbeat follows.
    TEST(LiveStreamingServerTeardown, StopServersWhileClientsComeAndGo)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm server(input);
        server.setEncoderId(VideoEncoder::MPEG4);
        int videoPort = 0;
        int controlPort = 0;
        std::tie(videoPort, controlPort) = Testing::twoFreePorts();
        server.setVideoTransferPort(videoPort);
        server.setControlTransferPort(controlPort);
        FrameFeeder feeder(input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); }, 20ms);

        std::atomic<bool> stop{false};
        std::atomic<int> heartbeats{0};
        std::thread clients([&] {
            std::mt19937 random(12345);
            std::uniform_int_distribution<int> pause(0, 300);
            while (!stop.load())
            {
                Network::WebsocketClient<std::string> control("127.0.0.1", controlPort);
                auto heartbeat = control.signalReceived.connect([&](std::shared_ptr<const std::string> text) {
                    if (text && *text == "a")
                        heartbeats.fetch_add(1);
                });
                Network::WebsocketClient<ByteBuffer> video("127.0.0.1", videoPort);
                control.connect(300);
                video.connect(300);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                video.disconnect();
                control.disconnect();
                heartbeat->disconnect();
            }
        });

        for (int round = 0; round < 20; ++round)
        {
            SCOPED_TRACE(round);
            server.compute();
            server.stopServers();
            EXPECT_FALSE(server.isCurrentlyStreaming());
            EXPECT_FALSE(server.isServerRunning());
            EXPECT_EQ(threadsNamed("VideoEncoder"), 0);
            EXPECT_EQ(threadsNamed("LiveHeartbeat"), 0);
            const int counted = heartbeats.load();
            // Frames keep coming from the feeder; no heartbeat may follow the stop.
            input.emitImage(*Testing::makeFrame(320, 240, 3, round));
            EXPECT_EQ(heartbeats.load(), counted);
        }
        stop = true;
        clients.join();
    }
} // namespace Veltrano
