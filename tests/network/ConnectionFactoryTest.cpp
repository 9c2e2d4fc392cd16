// The connection factories of both payload types: the five entries in order with their settings, unknown
// names, replacing an entry, what each creator hands back on 127.0.0.1 (an unconnected client, a running
// server a Python client reaches, servers that could not listen, constructors that raise), ports that do not
// fit 16 bits, and registration racing with creation.
#include "Stream/network/ConnectionFactory.h"

#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ServerConnectionBase.h"
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/UDPSocket.h"

#include "FreePort.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/config/ValueCheck.h"
#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::ConnectionBlueprint;
using Network::ConnectionFactory;

namespace
{
    template <typename T>
    class ConnectionFactoryTest : public ::testing::Test
    {
    protected:
        ConnectionFactory<T>& factory() { return ConnectionFactory<T>::instance(); }

        // The protocol's defaults with the given values put in; keys the protocol does not have are skipped.
        Properties settings(const std::string& name, const std::vector<std::pair<std::string, Properties::Value>>& values)
        {
            Properties record = *factory().connectionProperties(name);
            for (const auto& [key, value] : values)
                if (record.hasParam(key))
                    record.setValue(key, value);
            return record;
        }

        LogCapture m_log;
    };

    using Payloads = ::testing::Types<std::string, ByteBuffer>;
    TYPED_TEST_SUITE(ConnectionFactoryTest, Payloads);

    // A listening socket on 127.0.0.1 that holds a port for as long as it lives.
    class HeldPort
    {
    public:
        HeldPort()
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(m_fd, 1) == 0 &&
                ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                port = ntohs(address.sin_port);
        }
        ~HeldPort() { ::close(m_fd); }
        uint16_t port = 0;

    private:
        int m_fd = -1;
    };

    TYPED_TEST(ConnectionFactoryTest, ListsTheFiveTransportsInRegistrationOrder)
    {
        EXPECT_EQ(this->factory().supportedConnections(),
                  (std::vector<std::string>{"Websocket Client", "Websocket Server", "TCP Socket Client",
                                            "TCP Socket Server", "UDP Socket"}));
    }

    // Keys in order with the stored type and default: a user sees these before filling them in, and the
    // creators read the ports back from these ints.
    TYPED_TEST(ConnectionFactoryTest, DefaultSettingsOfEveryProtocol)
    {
        using Row = std::pair<std::string, Properties::Value>;
        const std::pair<std::string, std::vector<Row>> table[] = {
            {"Websocket Client", {{"host", std::string()}, {"hostPort", 0}, {"connectionTimeout", 50}}},
            {"Websocket Server", {{"host", std::string()}, {"hostPort", 0}, {"threads", 1}}},
            {"TCP Socket Client", {{"host", std::string()}, {"hostPort", 0}}},
            {"TCP Socket Server", {{"host", std::string()}, {"hostPort", 0}, {"threads", 1}}},
            {"UDP Socket", {{"ownIp", std::string()}, {"ownPort", 0}, {"peerIp", std::string()}, {"peerPort", 0}}},
        };
        for (const auto& [name, rows] : table)
        {
            SCOPED_TRACE(name);
            const std::optional<Properties> record = this->factory().connectionProperties(name);
            ASSERT_TRUE(record);
            std::vector<std::string> keys;
            for (const Row& row : rows)
            {
                keys.push_back(row.first);
                const Properties::Value* value = record->value(row.first);
                ASSERT_TRUE(value) << row.first;
                EXPECT_EQ(value->index(), row.second.index()) << row.first;
                EXPECT_TRUE(*value == row.second) << row.first;
            }
            EXPECT_EQ(record->params(), keys);
        }
    }

    TYPED_TEST(ConnectionFactoryTest, UnknownNameGivesNothingAndLogsNothing)
    {
        EXPECT_FALSE(this->factory().connectionProperties("Carrier Pigeon"));
        EXPECT_EQ(this->factory().createConnection("Carrier Pigeon", Properties()), nullptr);
        EXPECT_EQ(this->factory().createConnection("", Properties()), nullptr);
        EXPECT_TRUE(this->m_log.records().empty());
    }

    TYPED_TEST(ConnectionFactoryTest, ReplacingAnEntryWarnsAndLaterCreationsUseIt)
    {
        using T = TypeParam;
        int created = 0;
        ConnectionBlueprint<T> replacement;
        replacement.name = "TCP Socket Client";
        replacement.connectionProperties = [] {
            Properties record;
            record.setParam("replaced", true);
            return record;
        };
        replacement.createConnection = [&created](const Properties&) {
            ++created;
            return std::unique_ptr<Network::TypedConnectionBase<T>>();
        };
        EXPECT_TRUE(this->factory().registerBlueprint(std::move(replacement)));
        EXPECT_EQ(this->m_log.count(3, "", "The connection protocol was already registered, overwriting the previous entry"),
                  1);
        EXPECT_TRUE(this->factory().connectionProperties("TCP Socket Client")->hasParam("replaced"));
        EXPECT_EQ(this->factory().createConnection("TCP Socket Client", Properties()), nullptr);
        EXPECT_EQ(created, 1);
        // Replaced in place: the order stays.
        EXPECT_EQ(this->factory().supportedConnections().at(2), "TCP Socket Client");
        EXPECT_EQ(this->factory().supportedConnections().size(), 5u);

        // The real entry back, for the other tests of this program.
        EXPECT_TRUE(this->factory().registerBlueprint(Network::TCPSocketClient<T>::blueprint()));
        EXPECT_FALSE(this->factory().connectionProperties("TCP Socket Client")->hasParam("replaced"));
    }

    TYPED_TEST(ConnectionFactoryTest, TcpClientTowardsAClosedPortComesBackUnconnected)
    {
        using T = TypeParam;
        const uint16_t port = freePort();
        auto connection = this->factory().createConnection(
            "TCP Socket Client", this->settings("TCP Socket Client", {{"host", std::string("127.0.0.1")}, {"hostPort", int(port)}}));
        ASSERT_NE(connection, nullptr);
        auto* client = dynamic_cast<Network::ClientConnectionBase<T>*>(connection.get());
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(this->m_log.count(4, "TCPSocketClient", "Failed to connect to Server at: 127.0.0.1:" + std::to_string(port)), 1);
    }

    TYPED_TEST(ConnectionFactoryTest, TcpServerComesBackRunningAndAPythonClientConnects)
    {
        using T = TypeParam;
        uint16_t port = 0;
        auto connection = withFreePort([&](uint16_t candidate) {
            port = candidate;
            auto made = this->factory().createConnection(
                "TCP Socket Server", this->settings("TCP Socket Server", {{"host", std::string("127.0.0.1")}, {"hostPort", int(candidate)}}));
            auto* server = dynamic_cast<Network::ServerConnectionBase<T>*>(made.get());
            return server && server->isRunning() ? std::move(made) : nullptr;
        });
        ASSERT_NE(connection, nullptr);
        auto* server = dynamic_cast<Network::ServerConnectionBase<T>*>(connection.get());
        PeerProcess client(PeerProcess::python("tcp_client_peer.py", {std::to_string(port)}));
        ASSERT_TRUE(client.waitForLine("CONNECTED"));
        EXPECT_TRUE(eventually([&] { return server->connectedClients() == 1; }));
        Collector<T> received(connection->signalReceived);
        ASSERT_TRUE(client.writeLine("send hello"));
        ASSERT_TRUE(received.waitFor(1));
        EXPECT_EQ(concatenated(received).substr(0, 5), "hello");
    }

    TYPED_TEST(ConnectionFactoryTest, WebsocketServerWithTheDefaultHostRaises)
    {
        const Properties defaults = *this->factory().connectionProperties("Websocket Server");
        EXPECT_THROW(this->factory().createConnection("Websocket Server", defaults), boost::system::system_error);
    }

    TYPED_TEST(ConnectionFactoryTest, ServersOnAPortInUseComeBackNotRunning)
    {
        using T = TypeParam;
        HeldPort held;
        ASSERT_NE(held.port, 0);
        for (const std::string name : {"Websocket Server", "TCP Socket Server"})
        {
            SCOPED_TRACE(name);
            auto connection = this->factory().createConnection(
                name, this->settings(name, {{"host", std::string("127.0.0.1")}, {"hostPort", int(held.port)}}));
            ASSERT_NE(connection, nullptr);
            auto* server = dynamic_cast<Network::ServerConnectionBase<T>*>(connection.get());
            ASSERT_NE(server, nullptr);
            EXPECT_FALSE(server->isRunning());
        }
    }

    TYPED_TEST(ConnectionFactoryTest, UdpSocketWithTheDefaultsRaises)
    {
        const Properties defaults = *this->factory().connectionProperties("UDP Socket");
        EXPECT_THROW(this->factory().createConnection("UDP Socket", defaults), boost::system::system_error);
    }

    TYPED_TEST(ConnectionFactoryTest, UdpSocketComesBackRunning)
    {
        using T = TypeParam;
        const uint16_t own = freePort(PortKind::Udp);
        const uint16_t peer = freePort(PortKind::Udp);
        auto connection = this->factory().createConnection(
            "UDP Socket", this->settings("UDP Socket", {{"ownIp", std::string("127.0.0.1")}, {"ownPort", int(own)},
                                                        {"peerIp", std::string("127.0.0.1")}, {"peerPort", int(peer)}}));
        auto* socket = dynamic_cast<Network::UDPSocket<T>*>(connection.get());
        ASSERT_NE(socket, nullptr);
        EXPECT_TRUE(socket->isRunning());
    }

    // Before the fix, a port was converted without a range check: 70000 became 4464 and -1 became 65535, so a
    // server listened, or a client connected, on a port the user never typed. Each row must give null and one
    // error line naming the key and the value, and create nothing.
    TYPED_TEST(ConnectionFactoryTest, SettingsThatDoNotFitAreRefusedWithTheKeyAndValue)
    {
        struct Row
        {
            const char* name;
            const char* key;
            Properties::Value value;
            const char* category;
            const char* shown;
        };
        const Properties::Value hosts = std::string("127.0.0.1");
        const Row rows[] = {
            {"TCP Socket Client", "hostPort", 70000, "TCPSocketClient", "70000"},
            {"TCP Socket Client", "hostPort", -1, "TCPSocketClient", "-1"},
            {"TCP Socket Server", "hostPort", 70000, "TCPSocketServer", "70000"},
            {"TCP Socket Server", "hostPort", -1, "TCPSocketServer", "-1"},
            {"Websocket Client", "hostPort", 70000, "WebsocketClient", "70000"},
            {"Websocket Client", "hostPort", -1, "WebsocketClient", "-1"},
            {"Websocket Server", "hostPort", 70000, "WebsocketServer", "70000"},
            {"Websocket Server", "hostPort", -1, "WebsocketServer", "-1"},
            {"UDP Socket", "ownPort", 70000, "UDPSocket", "70000"},
            {"UDP Socket", "ownPort", -1, "UDPSocket", "-1"},
            {"UDP Socket", "peerPort", 70000, "UDPSocket", "70000"},
            {"UDP Socket", "peerPort", -1, "UDPSocket", "-1"},
            // Not numbers at all.
            {"TCP Socket Client", "hostPort", std::string("http"), "TCPSocketClient", "\"http\""},
            {"UDP Socket", "peerPort", 80.5, "UDPSocket", "80.5"},
            // A time-out that no int holds would be undefined to truncate.
            {"Websocket Client", "connectionTimeout", std::numeric_limits<double>::quiet_NaN(), "WebsocketClient", "nan"},
            {"Websocket Client", "connectionTimeout", 1e12, "WebsocketClient", nullptr},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(row.name) + " " + row.key + " " + (row.shown ? row.shown : "(double)"));
            this->m_log.clear();
            Properties record = this->settings(row.name, {{"host", hosts}, {"ownIp", hosts}, {"peerIp", hosts}});
            for (const std::string key : {"hostPort", "ownPort", "peerPort"})
                if (record.hasParam(key))
                    record.setParam(key, int(freePort(row.name == std::string("UDP Socket") ? PortKind::Udp : PortKind::Tcp)));
            record.setValue(row.key, row.value);
            EXPECT_EQ(this->factory().createConnection(row.name, record), nullptr);
            const auto errors = this->m_log.recordsAtLeast(4);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].category, row.category);
            EXPECT_NE(errors[0].message.find(std::string("\"") + row.key + "\""), std::string::npos) << errors[0].message;
            if (row.shown)
            {
                EXPECT_NE(errors[0].message.find(std::string(": ") + row.shown + " "), std::string::npos)
                    << errors[0].message;
            }
        }
    }

    // Every ranged setting of every transport is read by the range its record declares: each end is taken, and a
    // value one beyond either end is refused with one line, so the check of typed values and the creator agree.
    TYPED_TEST(ConnectionFactoryTest, CreatorsTakeExactlyTheDeclaredRange)
    {
        const Properties::Value host = std::string("127.0.0.1");
        size_t ranged = 0;
        for (const std::string& name : this->factory().supportedConnections())
        {
            const Properties declared = *this->factory().connectionProperties(name);
            for (const std::string& key : declared.params())
            {
                const std::optional<double> low = ValueCheck::numberAttribute(declared.paramAttributes(key), "min");
                const std::optional<double> high = ValueCheck::numberAttribute(declared.paramAttributes(key), "max");
                if (!low || !high)
                    continue;
                ++ranged;
                const struct
                {
                    double value;
                    bool taken;
                } rows[] = {{*low, true}, {*high, true}, {*low - 1, false}, {*high + 1, false}};
                for (const auto& row : rows)
                {
                    SCOPED_TRACE(name + " " + key + " " + ValueCheck::numberText(row.value));
                    this->m_log.clear();
                    Properties record = this->settings(name, {{"host", host}, {"ownIp", host}, {"peerIp", host}});
                    for (const std::string port : {"hostPort", "ownPort", "peerPort"})
                        if (record.hasParam(port))
                            record.setParam(port, int(freePort(name == "UDP Socket" ? PortKind::Udp : PortKind::Tcp)));
                    record.setParam(key, static_cast<int64_t>(row.value));
                    const bool refusedByValue = ValueCheck::refusal(declared, key, *record.value(key)).has_value();
                    EXPECT_EQ(refusedByValue, !row.taken) << "the check of typed values";
                    try
                    {
                        const auto made = this->factory().createConnection(name, record);
                        if (!row.taken)
                        {
                            EXPECT_EQ(made, nullptr);
                        }
                    }
                    catch (const std::exception&)
                    {
                        // A port at an end may be one the system does not give: only the reading is judged here.
                    }
                    EXPECT_EQ(this->m_log.countContaining("Invalid connection setting \"" + key + "\""),
                              row.taken ? 0 : 1)
                        << ::testing::PrintToString(this->m_log.messages());
                }
            }
        }
        // Ports of all five, the servers' threads, the client's time-out.
        EXPECT_EQ(ranged, 9u);
    }

    // A cheap entry for the race below.
    class NullConnection : public Network::TypedConnectionBase<std::string>
    {
    public:
        NullConnection() : Network::TypedConnectionBase<std::string>("NullConnection") {}
        void sendMessage(std::string) override {}
    };

    // How many connections each creating thread has made; the registering thread awaits progress of all.
    class CreationProgress
    {
    public:
        explicit CreationProgress(size_t users) : m_created(users, 0) {}

        void add(size_t user)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_created[user];
            }
            m_changed.notify_all();
        }

        std::vector<int> snapshot() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_created;
        }

        // Whether every user has gone beyond its count in `before`.
        bool eachBeyond(const std::vector<int>& before) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return beyond(before);
        }

        bool awaitEachBeyond(const std::vector<int>& before, std::chrono::milliseconds bound = kWaitBound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return beyond(before); });
        }

    private:
        bool beyond(const std::vector<int>& before) const
        {
            for (size_t i = 0; i < m_created.size(); ++i)
                if (m_created[i] <= before[i])
                    return false;
            return true;
        }

        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<int> m_created;
    };

    // Runs after the typed tests (registration order), which expect the five entries alone.
    // Other plug-ins may register while the factory is in use: one thread registers and replaces entries
    // while four create connections, list names and read settings. The overlap is arranged, not hoped for:
    // every creating thread has created once before registration begins, and registration goes on until
    // each has created again.
    TEST(ConnectionFactoryThreads, RegisteringWhileOthersCreateIsSafe)
    {
        LogCapture log(3);
        auto& factory = ConnectionFactory<std::string>::instance();
        auto entry = [](const std::string& name, int generation) {
            ConnectionBlueprint<std::string> blueprint;
            blueprint.name = name;
            blueprint.connectionProperties = [generation] {
                Properties record;
                record.setParam("generation", generation);
                return record;
            };
            blueprint.createConnection = [](const Properties&) { return std::make_unique<NullConnection>(); };
            return blueprint;
        };
        factory.registerBlueprint(entry("Race", 0));

        constexpr int kRegistrations = 500;
        constexpr size_t kUsers = 4;
        std::atomic<bool> done{false};
        CreationProgress progress(kUsers);
        std::vector<int> beforeRegistration;
        std::vector<int> afterRegistration;
        runWithWatchdog("registration race", [&] {
            std::vector<std::thread> users;
            for (size_t i = 0; i < kUsers; ++i)
                users.emplace_back([&, i] {
                    while (!done.load())
                    {
                        if (factory.createConnection("Race", Properties()))
                            progress.add(i);
                        int generation = -1;
                        factory.connectionProperties("Race")->param("generation", generation);
                        EXPECT_GE(generation, 0);
                        EXPECT_GE(factory.supportedConnections().size(), 6u);
                    }
                });
            EXPECT_TRUE(progress.awaitEachBeyond(std::vector<int>(kUsers, 0)));
            beforeRegistration = progress.snapshot();
            for (int i = 1; i <= kRegistrations; ++i)
            {
                factory.registerBlueprint(entry("Race", i));
                factory.registerBlueprint(entry("Race " + std::to_string(i % 10), i));
            }
            // Registration goes on, replacing the last entry with an equal one, until every creating thread
            // has created again while it ran; bounded, since a thread that never runs again would hang here.
            const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
            while (!progress.eachBeyond(beforeRegistration) && std::chrono::steady_clock::now() < deadline)
                factory.registerBlueprint(entry("Race", kRegistrations));
            afterRegistration = progress.snapshot();
            done = true;
            for (auto& user : users)
                user.join();
        });
        for (size_t i = 0; i < kUsers; ++i)
            EXPECT_GT(afterRegistration[i], beforeRegistration[i]) << "creating thread " << i;
        int generation = -1;
        factory.connectionProperties("Race")->param("generation", generation);
        EXPECT_EQ(generation, kRegistrations);
        EXPECT_EQ(factory.supportedConnections().size(), 5u + 1u + 10u);
    }
}
