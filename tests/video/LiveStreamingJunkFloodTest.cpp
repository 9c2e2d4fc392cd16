// The live streaming server's log under a junk flood on both of its ports: peers on 127.0.0.1 that send plain
// HTTP requests, WebSocket upgrades followed by broken frames, random bytes (with and without a request's end)
// and resets, as fast as the server answers. Whatever the log level, the lines written in any 8 s stay under
// the 100 the README states: every line a peer causes goes through the server's one log source, and FFmpeg's
// lines about the encoder are keyed by their message, not by the context's address.
#include "Stream/video/LiveStreamingAlgorithm.h"

#include "Host/core/Log.h"
#include "Host/core/LogRepeatLimit.h"
#include "Host/testing/LogLineBound.h"
#include "Host/testing/TimedLog.h"
#include "LiveVideoTestSupport.h"
#include "RawSocketPeer.h"
#include "Stream/video/FfmpegLog.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Clock = std::chrono::steady_clock;

        // What the README states for the server: fewer than 100 lines in any 8 s, both ports together.
        constexpr auto kSpan = Testing::LogLineBound::kSourceSpan;
        constexpr size_t kFewerThan = Testing::LogLineBound::kSourceLinesPerSpan;

        std::string randomBytes(std::mt19937& random, size_t size)
        {
            std::string bytes(size, '\0');
            for (char& c : bytes)
                c = static_cast<char>(random() & 0xff);
            return bytes;
        }

        // One round of the junk the flood sends; `kind` picks it.
        void junkRound(int port, int kind, std::mt19937& random)
        {
            Testing::RawSocketPeer peer(port);
            switch (kind)
            {
            case 0:  // a plain HTTP request: no upgrade
                peer.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
                peer.drain();
                break;
            case 1:  // an upgrade, then a frame no client may send (unmasked)
                if (peer.upgrade())
                    peer.sendUnmasked("hello");
                peer.drain();
                break;
            case 2:  // an upgrade, then a frame with reserved bits and an opcode nobody defined
                if (peer.upgrade())
                    peer.send(std::string{char(0xf3), char(0x84), 1, 2, 3, 4} + randomBytes(random, 4));
                peer.drain();
                break;
            case 3:  // random bytes ending as a request ends
                peer.send(randomBytes(random, 16 + random() % 200) + "\r\n\r\n");
                peer.drain();
                break;
            case 4:  // random bytes, then gone without a request's end
                peer.send(randomBytes(random, 16 + random() % 200));
                break;
            default:  // an upgrade, then a reset
                peer.upgrade();
                peer.reset();
                break;
            }
        }

        struct FloodRow
        {
            const char* name;
            int level;                   // the log's level during the flood
            VideoEncoder::Codec encoder; // what each run the flood starts opens
        };
    } // namespace

    // Each row floods a fresh server (fed 50 frames a second) from four threads, two a port, for a little more
    // than the span; the lines written in any span (the held counts written at the end included) stay under the
    // bound, and the limit held lines back rather than something else leaving them out.
    TEST(LiveStreamingJunkFlood, BothPortsStayUnderAHundredLinesInEightSeconds)
    {
        FfmpegLog::writeWholeLines();
        const FloodRow rows[] = {
            {"info, the default encoder (NVENC HEVC)", 2, VideoEncoder::HEVC_NVENC},
            {"debug, the default encoder (NVENC HEVC)", 0, VideoEncoder::HEVC_NVENC},
            {"info, MPEG-4", 2, VideoEncoder::MPEG4},
            {"debug, MPEG-4", 0, VideoEncoder::MPEG4},
        };
        for (const FloodRow& row : rows)
        {
            SCOPED_TRACE(row.name);
            Testing::ManualImageStream input;
            input.openAsync().wait();
            input.startAsync().wait();
            LiveStreamingAlgorithm server(input);
            const std::pair<int, int> ports = Testing::serveOnFreePorts(server);
            server.setEncoderId(row.encoder);
            ASSERT_EQ(server.status(), 0);
            Testing::FrameFeeder feeder(input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); },
                                        20ms);

            std::vector<Testing::TimedLog::Line> lines;
            std::atomic<uint64_t> rounds{0};
            {
                Testing::TimedLog recorder(row.level);
                const auto deadline = Clock::now() + kSpan + 1s;
                std::vector<std::thread> flooders;
                for (int t = 0; t < 4; ++t)
                    flooders.emplace_back([&, t] {
                        std::mt19937 random(static_cast<uint32_t>(1234 + t));
                        const int port = t % 2 == 0 ? ports.first : ports.second;
                        for (int kind = t; Clock::now() < deadline; ++kind)
                        {
                            junkRound(port, kind % 6, random);
                            ++rounds;
                        }
                    });
                for (std::thread& flooder : flooders)
                    flooder.join();
                server.stopServers();
                // What the limit still holds is written now, as the windows' ends would.
                Log::flushHeld();
                lines = recorder.lines();
            }

            uint64_t events = 0;
            for (const auto& line : lines)
            {
                events += line.record.count;
            }
            std::vector<Clock::time_point> times;
            for (const auto& line : lines)
                times.push_back(line.at);
            const size_t most = Testing::LogLineBound::mostWithin(times, kSpan);
            std::cout << "FIGURE junk flood (" << row.name << "): " << rounds.load() << " rounds, " << lines.size()
                      << " lines standing for " << events << ", at most " << most << " in "
                      << std::chrono::duration_cast<std::chrono::seconds>(kSpan).count() << " s" << std::endl;
            std::vector<Log::Record> records;
            for (const auto& line : lines)
                records.push_back(line.record);
            for (const auto& [text, count] : Testing::LogLineBound::byShape(records))
                if (count > 1)
                    std::cout << "FIGURE   " << count << " x " << text << std::endl;

            EXPECT_GT(rounds.load(), 40u) << "the flood did not flow";
            EXPECT_LT(most, kFewerThan);
            // The limit held lines back: the lines written stand for more.
            EXPECT_GT(events, uint64_t(lines.size()));
        }
    }
} // namespace Veltrano
