// The live streaming server against viewers that do what viewers on a real network do: one that stops
// reading, one on a slow link, a port scanner's idle connections, and oversized messages. The viewers are a
// raw Python client (tests/network/peers/video_viewer.py) that reports every packet's frame id, whether it
// is an intra picture, and how long after it was encoded it arrived.
#include "Host/core/LogCapture.h"
#include "LiveVideoTestSupport.h"
#include "../network/NetworkTestSupport.h"
#include "PeerProcess.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::FrameFeeder;
        using Testing::ManualImageStream;
        using Testing::PeerProcess;

        constexpr long long kMiB = 1024 * 1024;

        // The counter pattern with a band of noise: every frame costs the encoder several KiB, so the stream
        // outruns a 50 KB/s reader by a wide margin.
        std::unique_ptr<MemImage> busyFrame(int counter)
        {
            auto image = Testing::makeFrame(320, 240, 3, counter);
            std::mt19937 random(static_cast<unsigned>(counter));
            auto* pixels = static_cast<uint8_t*>(image->rawPointer());
            for (size_t i = 320 * 3 * 96; i < 320 * 3 * 240; ++i)
                pixels[i] = static_cast<uint8_t>(random() >> 24);
            return image;
        }

        struct Packet
        {
            int frameId = -1;
            bool key = false;
            long long lagMs = 0;
        };

        std::optional<Packet> nextPacket(PeerProcess& viewer, std::chrono::milliseconds bound = 10s)
        {
            const auto line = viewer.waitForLine("PACKET ", bound);
            if (!line)
                return std::nullopt;
            std::istringstream in(line->substr(7));
            Packet packet;
            int key = 0;
            in >> packet.frameId >> key >> packet.lagMs;
            packet.key = key == 1;
            return packet;
        }

        int threadsNamed(const std::string& name)
        {
            int count = 0;
            DIR* dir = opendir("/proc/self/task");
            if (!dir)
                return 0;
            while (dirent* entry = readdir(dir))
            {
                if (entry->d_name[0] == '.')
                    continue;
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string thread;
                std::getline(comm, thread);
                count += thread == name;
            }
            closedir(dir);
            return count;
        }

        // A TCP connection that never sends a byte (a port scanner's, or a client that hung).
        class IdleConnection
        {
        public:
            explicit IdleConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
            {
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            }
            ~IdleConnection() { ::close(m_fd); }
            IdleConnection(const IdleConnection&) = delete;
            IdleConnection& operator=(const IdleConnection&) = delete;
            bool connected() const { return m_connected; }
            // Whether the server closed it within the bound, having sent nothing.
            bool closedUnanswered(std::chrono::milliseconds bound)
            {
                pollfd item{m_fd, POLLIN, 0};
                if (::poll(&item, 1, static_cast<int>(bound.count())) <= 0)
                    return false;
                char byte = 0;
                return ::recv(m_fd, &byte, 1, 0) <= 0;
            }

        private:
            int m_fd;
            bool m_connected = false;
        };

        class LivePacing : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                std::tie(videoPort, controlPort) = Testing::serveOnFreePorts(server);
                ASSERT_EQ(server.status(), 0);
            }

            std::unique_ptr<PeerProcess> viewer(int port, int receiveBuffer, std::vector<std::string> mode)
            {
                std::vector<std::string> args = {std::to_string(port), std::to_string(receiveBuffer)};
                args.insert(args.end(), mode.begin(), mode.end());
                auto peer = std::make_unique<PeerProcess>(PeerProcess::python("video_viewer.py", args));
                EXPECT_TRUE(peer->started()) << peer->startError();
                return peer;
            }

            ManualImageStream input;
            LiveStreamingAlgorithm server{input};
            int videoPort = 0;
            int controlPort = 0;
        };
    } // namespace

    // A viewer that stops reading holds the server's memory within its bound and its slot for about 10 s:
    // then it is closed (logged with its address), and the next viewer, which tried all along, is admitted
    // and gets every frame of a new run in order, from a key frame.
    TEST_F(LivePacing, AStalledViewerIsClosedAndTheNextOneStartsFromAKeyFrame)
    {
        LogCapture log(2);
        FrameFeeder feeder(input, busyFrame, 33ms);
        auto stalled = viewer(videoPort, 4096, {"stall", "30"});
        ASSERT_TRUE(stalled->waitForLine("STALLED", 20s).has_value());
        const auto stalledAt = std::chrono::steady_clock::now();
        Testing::ResidentPeak memory;

        auto next = viewer(videoPort, 0, {"read"});
        ASSERT_TRUE(next->waitForLine("OPEN", 30s).has_value());
        const auto admitted =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stalledAt);
        EXPECT_LT(admitted, 12s);
        EXPECT_EQ(log.countContaining("Closing the connection of client 127.0.0.1:"), 1);
        EXPECT_EQ(log.countContaining("it has taken no byte for 10000 ms"), 1);
        EXPECT_GE(log.countContaining("takes frames slower than they come"), 1);

        std::vector<Packet> packets;
        for (int i = 0; i < 60; ++i)
        {
            const auto packet = nextPacket(*next);
            ASSERT_TRUE(packet);
            packets.push_back(*packet);
        }
        ASSERT_TRUE(packets.front().key);
        for (size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(packets[i].frameId, static_cast<int>(i)) << "every frame, in order";
        EXPECT_LT(memory.growth(), 20 * kMiB);
        std::cout << "stalled viewer: next viewer admitted after " << admitted.count() << " ms; resident growth "
                  << memory.growth() / 1024 << " KiB" << std::endl;
        stalled->closeInput();
    }

    // A viewer that takes 50 KB/s of a faster stream stays live: every packet arrives less than 2 s after it
    // was encoded, and frames are missing only before key frames, from which it decodes again.
    TEST_F(LivePacing, ASlowViewerStaysLiveWithGapsOnlyBeforeKeyFrames)
    {
        LogCapture log(2);
        FrameFeeder feeder(input, busyFrame, 33ms);
        auto slow = viewer(videoPort, 4096, {"rate", "50000"});
        ASSERT_TRUE(slow->waitForLine("OPEN", 20s).has_value());
        const auto until = std::chrono::steady_clock::now() + 15s;
        std::vector<Packet> packets;
        while (std::chrono::steady_clock::now() < until)
        {
            const auto packet = nextPacket(*slow);
            ASSERT_TRUE(packet);
            packets.push_back(*packet);
        }
        ASSERT_GE(packets.size(), 10u);
        EXPECT_TRUE(packets.front().key);
        int gaps = 0;
        long long worst = 0;
        for (size_t i = 0; i < packets.size(); ++i)
        {
            worst = std::max(worst, packets[i].lagMs);
            EXPECT_LT(packets[i].lagMs, 2000) << "packet " << packets[i].frameId;
            if (i > 0 && packets[i].frameId != packets[i - 1].frameId + 1)
            {
                ++gaps;
                EXPECT_TRUE(packets[i].key) << "a gap before frame " << packets[i].frameId;
            }
        }
        EXPECT_GE(gaps, 1) << "the stream should outrun the reader";
        EXPECT_GE(log.countContaining("takes frames slower than they come"), 1);
        if (worst >= 2000)
            for (const std::string& line : slow->lines())
                std::cout << line << "\n";
        std::cout << "slow viewer: " << packets.size() << " packets, " << gaps << " gaps, largest delay " << worst
                  << " ms" << std::endl;
    }

    // 200 connections on each port that never ask for an upgrade take no slot and start no encoder; a real
    // viewer after them is admitted and receiving within 2 s; they are closed unanswered after 5 s.
    TEST_F(LivePacing, IdleConnectionsTakeNoSlot)
    {
        FrameFeeder feeder(input, busyFrame, 33ms);
        Testing::LogWaiter accepted("Connection established from client");
        std::vector<std::unique_ptr<IdleConnection>> idle;
        for (int port : {videoPort, controlPort})
            for (int i = 0; i < 200; ++i)
            {
                idle.push_back(std::make_unique<IdleConnection>(port));
                ASSERT_TRUE(idle.back()->connected());
            }
        ASSERT_TRUE(accepted.wait(400, 30s));
        EXPECT_FALSE(server.isCurrentlyStreaming());
        EXPECT_EQ(threadsNamed("VideoEncoder"), 0);

        const auto start = std::chrono::steady_clock::now();
        auto real = viewer(videoPort, 0, {"read"});
        const auto first = nextPacket(*real);
        ASSERT_TRUE(first);
        const auto receiving =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(receiving, 2s);
        EXPECT_TRUE(first->key);
        std::cout << "idle connections: a real viewer received its first packet after " << receiving.count()
                  << " ms" << std::endl;

        for (auto& connection : idle)
            EXPECT_TRUE(connection->closedUnanswered(15s));
        EXPECT_TRUE(nextPacket(*real).has_value());
        EXPECT_TRUE(server.isCurrentlyStreaming());
    }

    // Each channel takes messages up to what it carries: the control channel up to 1 MiB, the video channel
    // a few KiB. A larger message closes the connection with 1009 without the server holding it.
    TEST_F(LivePacing, MessagesAboveTheChannelsLimitsCloseWith1009)
    {
        struct Row
        {
            const char* what;
            bool control;
            long long bytes;
            long long fragment;
        };
        const Row rows[] = {
            {"100 MB control message in one frame", true, 100000000, 100000000},
            {"100 MB control message in 64 KiB fragments", true, 100000000, 65536},
            {"5000-byte video message", false, 5000, 5000},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.what);
            Testing::ResidentPeak memory;
            auto peer = viewer(row.control ? controlPort : videoPort, 0,
                               {"send", std::to_string(row.bytes), std::to_string(row.fragment)});
            ASSERT_TRUE(peer->waitForLine("CLOSECODE", 30s) == std::string("CLOSECODE 1009"));
            EXPECT_LT(memory.growth(), 20 * kMiB);
            std::cout << row.what << ": resident growth " << memory.growth() / 1024 << " KiB" << std::endl;
        }

        // A control record of 1 MiB still arrives (its debug line says so).
        LogCapture log(1);
        Testing::LogWaiter received("message received: ");
        auto peer = viewer(controlPort, 0, {"send", std::to_string(1024 * 1024), std::to_string(65536)});
        EXPECT_TRUE(peer->waitForLine("SENT", 30s).has_value());
        EXPECT_TRUE(received.wait(1, 30s));
    }
} // namespace Veltrano
