// The live streaming server's log under a junk flood on both of its ports: peers on 127.0.0.1 that send plain
// HTTP requests, WebSocket upgrades followed by broken frames, random bytes (with and without a request's end)
// and resets, as fast as the server answers. Whatever the log level, the lines written in any 8 s stay under
// 100: each kind of line a peer causes goes through the log's one repeat limit, keyed by its kind and its peer
// (a few lines, then one and a count a window), and FFmpeg's lines about the encoder are keyed by their message,
// not by the context's address. The bound leaves room for windows the flood sat out on a busy machine, after
// which a key starts afresh.
#include "Stream/video/LiveStreamingAlgorithm.h"

#include "Host/core/Log.h"
#include "Host/core/LogRepeatLimit.h"
#include "LiveVideoTestSupport.h"
#include "Stream/video/FfmpegLog.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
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

        constexpr auto kSpan = 8s;
        constexpr size_t kMaxLinesPerSpan = 100;

        // Every line the log writes, with when it was written; stderr stays quiet meanwhile. The log's level is
        // set for the recorder's life.
        class TimedLines
        {
        public:
            struct Line
            {
                Clock::time_point at;
                Log::Record record;
            };

            explicit TimedLines(int level) : m_previousLevel(Log::g_globalLevel.load())
            {
                Log::flushHeld();
                Log::g_globalLevel = level;
                m_sink = Log::addSink(
                    [this](const Log::Record& record) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_lines.push_back({Clock::now(), record});
                    },
                    false);
            }
            ~TimedLines()
            {
                Log::removeSink(m_sink);
                Log::g_globalLevel = m_previousLevel;
            }
            TimedLines(const TimedLines&) = delete;
            TimedLines& operator=(const TimedLines&) = delete;

            std::vector<Line> lines() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_lines;
            }

        private:
            mutable std::mutex m_mutex;
            std::vector<Line> m_lines;
            int m_sink;
            int m_previousLevel;
        };

        // The most lines written within any span of `span`.
        size_t mostLinesWithin(const std::vector<TimedLines::Line>& lines, Clock::duration span)
        {
            size_t most = 0;
            size_t first = 0;
            for (size_t last = 0; last < lines.size(); ++last)
            {
                while (lines[last].at - lines[first].at >= span)
                    ++first;
                most = std::max(most, last - first + 1);
            }
            return most;
        }

        // One junk connection to 127.0.0.1:port on a blocking socket; every call is bounded by 2 s.
        class JunkPeer
        {
        public:
            explicit JunkPeer(int port) : m_port(port)
            {
                m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (m_fd < 0)
                    return;
                timeval limit{2, 0};
                ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            }
            ~JunkPeer()
            {
                if (m_fd >= 0)
                    ::close(m_fd);
            }
            JunkPeer(const JunkPeer&) = delete;
            JunkPeer& operator=(const JunkPeer&) = delete;

            bool send(const std::string& bytes)
            {
                size_t at = 0;
                while (m_connected && at < bytes.size())
                {
                    const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                    if (n <= 0)
                        return false;
                    at += static_cast<size_t>(n);
                }
                return m_connected;
            }

            // The head of the server's answer: true for "101 Switching Protocols".
            bool upgrade()
            {
                if (!send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
                    return false;
                std::string head;
                char c = 0;
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096)
                {
                    if (::recv(m_fd, &c, 1, 0) != 1)
                        return false;
                    head += c;
                }
                return head.rfind("HTTP/1.1 101", 0) == 0;
            }

            // Reads until the server closes (or the 2 s limit): the server has seen all that was sent.
            void drain()
            {
                char buffer[1024];
                while (m_connected && ::recv(m_fd, buffer, sizeof buffer, 0) > 0)
                {
                }
            }

            // Ends the connection with a reset instead of a close.
            void reset()
            {
                linger abort{1, 0};
                ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(m_fd);
                m_fd = -1;
            }

        private:
            int m_fd = -1;
            int m_port;
            bool m_connected = false;
        };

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
            JunkPeer peer(port);
            switch (kind)
            {
            case 0:  // a plain HTTP request: no upgrade
                peer.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
                peer.drain();
                break;
            case 1:  // an upgrade, then a frame no client may send (unmasked)
                if (peer.upgrade())
                    peer.send(std::string{char(0x81), char(5)} + "hello");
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

        // A line's text with every run of digits as '#' and at most 100 characters: how the figures group them.
        std::string shapeOf(const std::string& text)
        {
            std::string shape;
            for (size_t i = 0; i < text.size() && shape.size() < 100; ++i)
            {
                if (std::isdigit(static_cast<unsigned char>(text[i])))
                {
                    shape += '#';
                    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
                        ++i;
                }
                else
                    shape += text[i];
            }
            return shape;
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

            std::vector<TimedLines::Line> lines;
            std::atomic<uint64_t> rounds{0};
            {
                TimedLines recorder(row.level);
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
            const size_t most = mostLinesWithin(lines, kSpan);
            std::cout << "FIGURE junk flood (" << row.name << "): " << rounds.load() << " rounds, " << lines.size()
                      << " lines standing for " << events << ", at most " << most << " in "
                      << std::chrono::duration_cast<std::chrono::seconds>(kSpan).count() << " s" << std::endl;
            std::map<std::string, int> byText;
            for (const auto& line : lines)
                ++byText["[" + std::to_string(line.record.level) + "] " + line.record.category + ": " +
                         shapeOf(line.record.message)];
            for (const auto& [text, count] : byText)
                if (count > 1)
                    std::cout << "FIGURE   " << count << " x " << text << std::endl;

            EXPECT_GT(rounds.load(), 40u) << "the flood did not flow";
            EXPECT_LE(most, kMaxLinesPerSpan);
            // The limit held lines back: the lines written stand for more.
            EXPECT_GT(events, uint64_t(lines.size()));
        }
    }
} // namespace Veltrano
