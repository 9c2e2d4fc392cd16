// Every client's connect towards a host that never answers (a listener whose accept queue is full: the kernel
// drops the SYN, as a firewall does) gives up within its own time-out, and the client is destroyed promptly
// after: the thread that connects, often the GUI thread, waits no longer. The kernel itself would keep trying
// for about two minutes.
#include "Stream/network/ClientConnectionBase.h"

#include "Stream/network/ConnectionFactory.h"
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/WebsocketClient.h"

#include "NetworkTestSupport.h"
#include "SilentHost.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    using Clock = std::chrono::steady_clock;
    using Client = Network::ClientConnectionBase<std::string>;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr auto kSlack = std::chrono::milliseconds(1000);
#else
    constexpr auto kSlack = std::chrono::milliseconds(250);
#endif

    Properties clientSettings(const std::string& name, int port, int timeoutMs)
    {
        Properties settings = *Network::ConnectionFactory<std::string>::instance().connectionProperties(name);
        settings.setValue("host", std::string("127.0.0.1"));
        settings.setValue("hostPort", port);
        if (name == "Websocket Client")
            settings.setValue("connectionTimeout", timeoutMs);
        return settings;
    }

    long long msOf(Clock::duration duration)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    }
}

TEST(ClientConnectTimeout, ASilentHostHoldsNoCallerBeyondTheTimeout)
{
    struct Row
    {
        const char* name;
        int timeoutMs;
        // Makes the client and connects it once; the factory's creators connect by themselves.
        std::function<std::unique_ptr<Network::TypedConnectionBase<std::string>>(int port, int timeoutMs)> connect;
    };
    const Row rows[] = {
        {"TCP client", 300,
         [](int port, int timeoutMs) {
             auto client = std::make_unique<Network::TCPSocketClient<std::string>>("127.0.0.1", port);
             EXPECT_FALSE(client->connect(timeoutMs));
             return std::unique_ptr<Network::TypedConnectionBase<std::string>>(std::move(client));
         }},
        {"WebSocket client", 300,
         [](int port, int timeoutMs) {
             auto client = std::make_unique<Network::WebsocketClient<std::string>>("127.0.0.1", port);
             EXPECT_FALSE(client->connect(timeoutMs));
             return std::unique_ptr<Network::TypedConnectionBase<std::string>>(std::move(client));
         }},
        // The factory entry connects with its fixed 500 ms.
        {"TCP client made by name", 500,
         [](int port, int timeoutMs) {
             return Network::ConnectionFactory<std::string>::instance().createConnection(
                 "TCP Socket Client", clientSettings("TCP Socket Client", port, timeoutMs));
         }},
        {"WebSocket client made by name", 400,
         [](int port, int timeoutMs) {
             return Network::ConnectionFactory<std::string>::instance().createConnection(
                 "Websocket Client", clientSettings("Websocket Client", port, timeoutMs));
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        SilentHost host(kWaitBound);
        ASSERT_GT(host.port(), 0);
        ASSERT_TRUE(host.full()) << "the listener's accept queue could not be filled";
        LogCapture log(2);
        const auto start = Clock::now();
        auto connection = row.connect(host.port(), row.timeoutMs);
        const auto connecting = Clock::now() - start;
        ASSERT_NE(connection, nullptr);
        auto* client = dynamic_cast<Client*>(connection.get());
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(client->isConnected());
        EXPECT_GE(connecting, std::chrono::milliseconds(row.timeoutMs)) << msOf(connecting) << " ms";
        // One 50 ms step past the time-out, and the machine's load.
        EXPECT_LT(connecting, std::chrono::milliseconds(row.timeoutMs + 50) + kSlack) << msOf(connecting) << " ms";

        // A second attempt replaces the first one, still under way, without waiting for it.
        const auto again = Clock::now();
        EXPECT_FALSE(client->connect(100));
        EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(150) + kSlack) << msOf(Clock::now() - again) << " ms";

        // The attempt is still under way in the kernel; destruction ends it without waiting for it.
        const auto destroy = Clock::now();
        connection.reset();
        const auto destroying = Clock::now() - destroy;
        EXPECT_LT(destroying, std::chrono::milliseconds(100) + kSlack) << msOf(destroying) << " ms";
        EXPECT_EQ(log.countContaining("Connection established"), 0);
    }
}
