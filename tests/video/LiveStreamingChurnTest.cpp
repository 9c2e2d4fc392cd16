// Viewers coming and going must not slow the source: the server's frame slot runs on the source's own thread,
// so a lock it shares with the end of a run would hold every frame up for as long as that end takes (the
// heartbeat's join, the encoder's end). A paced source feeds a live streaming server while viewers connect and
// disconnect 50 times a second; its rate is held to what the same run delivered without them. Runs alone
// (RUN_SERIAL): the rate is only comparable on an otherwise quiet machine.
#include "Host/core/LogCapture.h"
#include "LiveVideoTestSupport.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::FrameFeeder;
        using Testing::ManualImageStream;

        // The frames the source emitted over `window`.
        double rateOver(const FrameFeeder& feeder, std::chrono::milliseconds window)
        {
            const int before = feeder.emitted();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(window);
            const int after = feeder.emitted();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return (after - before) / seconds;
        }

        // One viewer's visit: a TCP connection to the video port that asks for the WebSocket upgrade, reads the
        // answer (the server starts a run before it answers) and closes, which ends the run. True when the
        // server let it in. Every read is bounded.
        bool viewOnce(int port)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                return false;
            timeval bound{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool admitted = false;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            {
                const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\n\r\n";
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                {
                    std::string answer;
                    char buffer[512];
                    while (answer.find("\r\n\r\n") == std::string::npos)
                    {
                        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                        if (got <= 0)
                            break;
                        answer.append(buffer, static_cast<size_t>(got));
                    }
                    admitted = answer.rfind("HTTP/1.1 101", 0) == 0;
                }
            }
            ::close(fd);
            return admitted;
        }

        TEST(LiveStreamingChurn, ViewersComingAndGoingKeepTheSourceRate)
        {
            LogCapture log(3); // the churn logs a few lines per viewer
            ManualImageStream input;
            LiveStreamingAlgorithm server(input);
            const auto [videoPort, controlPort] = Testing::serveOnFreePorts(server);
            (void)controlPort;
            ASSERT_TRUE(server.isServerRunning());
            // The source paces itself by sleeping after each frame, so whatever time its emission spends
            // waiting shows in its rate.
            FrameFeeder feeder(
                input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); }, 10ms);

            const auto window = 3s;
            const double quiet = rateOver(feeder, window);

            std::atomic<bool> stop{false};
            std::atomic<int> cycles{0};
            std::atomic<int> streamed{0};
            // 50 connects and disconnects a second, each on the tick of its own 20 ms slot.
            std::thread viewers(
                [&, port = videoPort]
                {
                    auto next = std::chrono::steady_clock::now();
                    while (!stop.load())
                    {
                        next += 20ms;
                        if (viewOnce(port))
                            streamed.fetch_add(1);
                        cycles.fetch_add(1);
                        std::this_thread::sleep_until(next);
                    }
                });
            const double churned = rateOver(feeder, window);
            stop = true;
            viewers.join();

            const double perSecond = cycles.load() / std::chrono::duration<double>(window).count();
            std::printf("[ figure ] source rate %.1f fps without viewers, %.1f fps with %.1f viewer connects and "
                        "disconnects a second (%d of them let in): %.1f %%\n",
                        quiet, churned, perSecond, streamed.load(), 100.0 * churned / quiet);
            EXPECT_GT(streamed.load(), 0) << "no viewer was ever let in";
            EXPECT_GE(churned, 0.95 * quiet) << "the viewers slowed the source";
            server.stopServers();
            EXPECT_FALSE(server.isCurrentlyStreaming());
        }
    } // namespace
} // namespace Veltrano
