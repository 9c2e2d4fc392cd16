// The WebSocket server when accepting fails for a while: the process has no descriptor left for the accepted
// socket. Each failed accept is logged and the next one starts only after a pause, so the I/O thread does not
// spin, and once descriptors are free again the waiting client is accepted and announced. Alone in its
// program, since it lowers the process's descriptor limit.
#include "Stream/network/WebsocketServer.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::WebsocketServer;

namespace
{
    // The lowest free descriptor number: with the limit there, every number below is taken, so no new
    // descriptor can be had.
    int lowestFreeDescriptor()
    {
        const int probe = ::dup(0);
        ::close(probe);
        return probe;
    }
}

TEST(WebsocketServerLimits, AcceptErrorsPauseAndAcceptingRecovers)
{
    LogCapture log;
    auto server = withFreePort([](uint16_t port) {
        auto made = std::make_unique<WebsocketServer<std::string>>("127.0.0.1", port, 1);
        if (!made->isReadyToRun() || !made->run())
            made.reset();
        return made;
    });
    ASSERT_TRUE(server);
    const int port = std::stoi(server->address().substr(server->address().rfind(':') + 1));

    Flag accepted;
    int announcedPort = 0;
    SignalReceiver receiver;
    server->signalClientConnectionChanged.connect(&receiver, [&](bool connected, std::string, int peerPort, bool*) {
        if (connected)
        {
            announcedPort = peerPort;
            accepted.set();
        }
    });

    // The client's descriptor exists before the limit drops; connecting needs no new one on this side.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    LogWaiter acceptFailed("Connection error 24 : accept: Too many open files");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const bool failedThrice = acceptFailed.wait(3);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const bool acceptedMeanwhile = accepted.isSet();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failedThrice);
    // Three failures need at least two pauses between them; a spinning listener logs them at once.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 200);
    EXPECT_FALSE(acceptedMeanwhile);

    ASSERT_TRUE(accepted.wait());
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(announcedPort, ntohs(local.sin_port));
    EXPECT_EQ(log.count(4, "WebsocketServer", "Connection error 24 : accept: Too many open files"),
              acceptFailed.count());
    ::close(client);
}
