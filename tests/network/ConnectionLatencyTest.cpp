// The connection latency test: its parameters and settings, compute's failures, the wire format's parsing
// and the line handling against a stub connection (merged and split lines, START and STOP inside data, the
// queue bound), the sending loop's ids and its prompt stop, stop racing a peer's STOP, compute replacing a
// connection under a running test, pairs of our own algorithms over TCP, WebSocket and UDP on 127.0.0.1, and
// an independent Python peer in both roles.
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"

#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ConnectionFactory.h"
#include "Stream/network/ServerConnectionBase.h"
#include "Stream/network/TCPSocketClient.h"

#include "FreePort.h"
#include "LatencyTestSupport.h"
#include "NetworkTestSupport.h"
#include "PeerProcess.h"
#include "SocketTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/data/Data.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::ConnectionLatencyMeasuringAlgorithm;

namespace
{
    using Algorithm = ConnectionLatencyMeasuringAlgorithm;
    // Whether the text is an answer to "STOP": "Latency: " and a decimal with exactly six places (or nan).
    bool isAnswer(std::string_view text)
    {
        const std::string_view prefix = "Latency: ";
        if (text.substr(0, prefix.size()) != prefix)
            return false;
        std::string_view number = text.substr(prefix.size());
        if (!number.empty() && number.front() == '-')
            number.remove_prefix(1);
        if (number == "nan")
            return true;
        const size_t dot = number.find('.');
        if (dot == std::string_view::npos || dot == 0 || number.size() - dot - 1 != 6)
            return false;
        for (size_t i = 0; i < number.size(); ++i)
            if (i != dot && (number[i] < '0' || number[i] > '9'))
                return false;
        return true;
    }

    // Whether the text ends in an answer.
    bool endsWithAnswer(const std::string& text)
    {
        const size_t at = text.rfind("Latency: ");
        return at != std::string::npos && isAnswer(std::string_view(text).substr(at));
    }

    int64_t nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::string line(int64_t time, int32_t id)
    {
        return "[TIMESTAMP]:" + std::to_string(time) + "[ID]:" + std::to_string(id) + "\n";
    }

    bool isTimestampLine(const std::string& text) { return text.rfind("[TIMESTAMP]:", 0) == 0; }

    size_t timestampLines(const std::vector<std::string>& sent)
    {
        size_t n = 0;
        for (const std::string& text : sent)
            n += isTimestampLine(text);
        return n;
    }

    // Everything a connection delivers, joined; set once the joined text ends in a "Latency: " answer.
    class AnswerWatcher : public SignalReceiver
    {
    public:
        explicit AnswerWatcher(Network::TypedConnectionBase<std::string>& connection)
        {
            connection.signalReceived.connect(this, [this](std::shared_ptr<const std::string> message) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text += *message;
                if (endsWithAnswer(m_text))
                    m_answered.set();
            });
        }
        ~AnswerWatcher() override { disconnectAll(); }
        bool wait() { return m_answered.wait(); }
        std::string text() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_text;
        }

    private:
        mutable std::mutex m_mutex;
        std::string m_text;
        Flag m_answered;
    };

    class ConnectionLatencyTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { registerTestProtocols(); }

        // An algorithm whose compute made a fresh stub connection.
        std::unique_ptr<Algorithm> stubAlgorithm(StubConnection*& stub)
        {
            auto algorithm = std::make_unique<Algorithm>();
            algorithm->p_connectionProtocol.setValue("Loopback Stub");
            algorithm->compute();
            stub = lastStub();
            EXPECT_EQ(algorithm->status(), 0);
            EXPECT_NE(stub, nullptr);
            return algorithm;
        }

        // A stub algorithm that a peer's "START" made a receiver.
        std::unique_ptr<Algorithm> receiver(StubConnection*& stub)
        {
            auto algorithm = stubAlgorithm(stub);
            stub->deliver("START");
            return algorithm;
        }

        LogCapture m_log;
    };

    TEST_F(ConnectionLatencyTest, OffersTheTextFactoryProtocolsAndStartsWithTheFirst)
    {
        Algorithm algorithm;
        const auto names = Network::ConnectionFactory<std::string>::instance().supportedConnections();
        std::string joined;
        for (const std::string& name : names)
            joined += (joined.empty() ? "" : ", ") + name;
        EXPECT_EQ(algorithm.p_connectionProtocol.value(), "Websocket Client");
        EXPECT_EQ(algorithm.p_connectionProtocol.label(), "Connection type");
        EXPECT_EQ(algorithm.p_connectionProtocol.typeHint(), 9);
        EXPECT_EQ(algorithm.p_connectionProtocol.attribute("values"), joined);
        // Each choice is its own label: no keys beside.
        EXPECT_EQ(algorithm.p_connectionProtocol.attribute("keys"), std::nullopt);
        EXPECT_EQ(algorithm.p_timeBetweenMessagesMs.value(), 100u);

        Properties record;
        algorithm.configuration(&record);
        const Properties* settings = record.subProperties("Connection Properties");
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->params(), (std::vector<std::string>{"host", "hostPort", "connectionTimeout"}));
        EXPECT_EQ(m_log.countContaining("connection type changed"), 0);
    }

    TEST_F(ConnectionLatencyTest, ConfigurationKeepsTheSettingsAndAProtocolChangeResetsThem)
    {
        Algorithm first;
        setSettings(first, "TCP Socket Server", {{"hostPort", 4321}, {"threads", 2}});
        EXPECT_EQ(m_log.count(2, "", "connection type changed"), 1);
        first.p_timeBetweenMessagesMs.setValue(7);
        Properties saved;
        first.configuration(&saved);
        ASSERT_TRUE(Properties::fromText(saved.toText()));

        Algorithm second;
        const Properties restored = *Properties::fromText(saved.toText());
        second.configure(&restored);
        Properties reread;
        second.configuration(&reread);
        EXPECT_EQ(second.p_connectionProtocol.value(), "TCP Socket Server");
        EXPECT_EQ(second.p_timeBetweenMessagesMs.value(), 7u);
        const Properties* settings = reread.subProperties("Connection Properties");
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->name(), "Connection Properties");
        int port = 0, threads = 0;
        EXPECT_TRUE(settings->param("hostPort", port));
        EXPECT_TRUE(settings->param("threads", threads));
        EXPECT_EQ(port, 4321);
        EXPECT_EQ(threads, 2);

        second.p_connectionProtocol.setValue("UDP Socket");
        Properties udp;
        second.configuration(&udp);
        EXPECT_EQ(udp.subProperties("Connection Properties")->params(),
                  (std::vector<std::string>{"ownIp", "ownPort", "peerIp", "peerPort"}));
        // A name the factory does not know is none of the choices: code and a record are refused alike, with one
        // line naming the name and the choices, and the protocol and its settings stay.
        std::string choices;
        for (const std::string& name : Network::ConnectionFactory<std::string>::instance().supportedConnections())
            choices += (choices.empty() ? "" : ", ") + name;
        const std::string line = "'connectionProtocol' Carrier Pigeon is not one of: " + choices + "; using UDP Socket.";
        const std::pair<const char*, std::function<void()>> entries[] = {
            {"code", [&] { second.p_connectionProtocol.setValue("Carrier Pigeon"); }},
            {"record",
             [&] {
                 Properties given;
                 given.setParam("connectionProtocol", std::string("Carrier Pigeon"));
                 second.configure(&given);
             }},
        };
        for (const auto& [entry, give] : entries)
        {
            SCOPED_TRACE(entry);
            m_log.clear();
            give();
            EXPECT_EQ(second.p_connectionProtocol.value(), "UDP Socket");
            EXPECT_EQ(m_log.count(3, "Core.Parameter", line), 1) << ::testing::PrintToString(m_log.messages());
            EXPECT_EQ(m_log.countContaining("connection type changed"), 0);
            Properties kept;
            second.configuration(&kept);
            EXPECT_EQ(kept.subProperties("Connection Properties")->params(),
                      udp.subProperties("Connection Properties")->params());
        }
    }

    // A transport's settings reach the tool only through configure(), which takes each as its declaration does,
    // as a parameter takes its own: beyond an end to that end (one warning in the parameters' words), a value of
    // the wrong kind or spelling not at all, so the threads and time-out a connection is made with stay declared.
    TEST_F(ConnectionLatencyTest, ConfigureTakesTransportSettingsWithinTheirDeclaration)
    {
        struct Row
        {
            const char* protocol;
            const char* key;
            Properties::Value given;
            int held;
            const char* warning; // empty: none
        };
        const Row rows[] = {
            {"TCP Socket Server", "threads", Properties::Value(3), 3, ""},
            {"TCP Socket Server", "threads", Properties::Value(0), 1, "'threads' 0 is outside 1 to 64; using 1."},
            {"TCP Socket Server", "threads", Properties::Value(1000), 64, "'threads' 1000 is outside 1 to 64; using 64."},
            {"TCP Socket Server", "threads", Properties::Value(std::string("many")), 2, "Not taken: "},
            {"TCP Socket Server", "threads", Properties::Value(std::string("+-3")), 2, "Not taken: "},
            {"TCP Socket Server", "threads", Properties::Value(std::string("4")), 4, ""},
            {"TCP Socket Client", "hostPort", Properties::Value(70000), 65535,
             "'hostPort' 70000 is outside 0 to 65535; using 65535."},
            {"Websocket Client", "connectionTimeout", Properties::Value(-5), 0,
             "'connectionTimeout' -5 is outside 0 to 60000; using 0."},
            {"Websocket Client", "connectionTimeout", Properties::Value(100000), 60000,
             "'connectionTimeout' 100000 is outside 0 to 60000; using 60000."},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(row.key) + " in " + row.protocol);
            Algorithm algorithm;
            // A value held before, which a value not taken leaves.
            setSettings(algorithm, row.protocol, {{row.key, 2}});
            m_log.clear();
            Properties record;
            record.setParam("connectionProtocol", std::string(row.protocol));
            record.subProperties("Connection Properties", true)->setValue(row.key, row.given);
            algorithm.configure(&record);
            Properties written;
            algorithm.configuration(&written);
            int held = -1;
            EXPECT_TRUE(written.subProperties("Connection Properties")->param(row.key, held));
            EXPECT_EQ(held, row.held);
            if (*row.warning)
                EXPECT_EQ(m_log.countContaining(row.warning), 1);
            else
                EXPECT_EQ(m_log.recordsAtLeast(3).size(), 0u);
        }
    }

    TEST_F(ConnectionLatencyTest, IsCompatibleWithAnEmptyDataListOnly)
    {
        Veltrano::Algorithm* made = nullptr;
        EXPECT_TRUE(Algorithm::createCompatible(DataList(), nullptr));
        EXPECT_TRUE(Algorithm::createCompatible(DataList(), &made));
        EXPECT_NE(dynamic_cast<Algorithm*>(made), nullptr);
        delete made;
        Data item("item");
        Veltrano::Algorithm* refused = nullptr;
        EXPECT_FALSE(Algorithm::createCompatible(DataList{&item}, &refused));
        EXPECT_EQ(refused, nullptr);
    }

    // Each way compute can fail leaves status 2, one "Could not create Connection" line and no connection. (A port
    // out of range no longer reaches compute: configure() sets it back, see the table above; nor does a protocol the
    // factory does not know: the parameter refuses it, see above.)
    TEST_F(ConnectionLatencyTest, ComputeFailuresReportStatus2AndLeaveNoConnection)
    {
        struct Row
        {
            const char* what;
            std::string protocol;
            std::vector<std::pair<std::string, Properties::Value>> settings;
            bool withExceptionText;
        };
        const Row rows[] = {
            {"constructor raises", "UDP Socket", {}, true},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.what);
            Algorithm algorithm;
            setSettings(algorithm, row.protocol, row.settings);
            m_log.clear();
            algorithm.compute();
            EXPECT_EQ(algorithm.status(), 2);
            std::vector<Log::Record> failures;
            for (const Log::Record& record : m_log.records())
                if (record.message.rfind("Could not create Connection", 0) == 0)
                    failures.push_back(record);
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].level, 4);
            EXPECT_EQ(failures[0].category, "ConnectionLatencyTestAlgorithm");
            if (row.withExceptionText)
                EXPECT_GT(failures[0].message.size(), std::string("Could not create Connection").size());
            else
                EXPECT_EQ(failures[0].message, "Could not create Connection");

            m_log.clear();
            algorithm.start();
            EXPECT_EQ(m_log.recordsAtLeast(4).size(), 1u) << "start without a connection is refused";
        }
    }

    // Every transport the factory offers, in the role it plays, toward a peer it cannot reach: a client whose
    // server never answers (nothing listens on its port) and a server whose port another socket holds. Either way
    // the run fails: a server's compute (it cannot listen), a client's link (its compute keeps the connection, as
    // the server may still come, but the host asks linkFailure at the job's end), which names the address. A
    // transport without a link to come up (a datagram socket) fails neither. Before, a client with no server
    // left an error line and nothing else: the run counted as a success.
    TEST_F(ConnectionLatencyTest, EveryTransportRoleThatReachesNoPeerFailsItsRun)
    {
        auto& factory = Network::ConnectionFactory<std::string>::instance();
        const int held = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(held, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(held, 4), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int taken = ntohs(address.sin_port);
        const int unanswered = freePort();
        const Properties::Value loopback = std::string("127.0.0.1");

        int clients = 0, servers = 0;
        for (const std::string& name : factory.supportedConnections())
        {
            if (name == "Loopback Stub" || name.rfind("Recorded ", 0) == 0)
                continue;
            SCOPED_TRACE(name);
            const std::optional<Properties> defaults = factory.connectionProperties(name);
            ASSERT_TRUE(defaults);
            if (!defaults->hasParam("host") || !defaults->hasParam("hostPort"))
            {
                // A datagram socket: nothing to come up; its compute alone tells.
                Algorithm algorithm;
                setSettings(algorithm, name,
                            {{"ownIp", loopback}, {"ownPort", int(freePort(PortKind::Udp))}, {"peerIp", loopback},
                             {"peerPort", unanswered}});
                algorithm.compute();
                EXPECT_EQ(algorithm.status(), 0);
                EXPECT_EQ(algorithm.linkFailure(), "");
                continue;
            }
            // The role, as the transport's own connection tells it.
            Properties probeSettings = *defaults;
            probeSettings.setValue("host", loopback);
            probeSettings.setValue("hostPort", int(freePort()));
            const bool isClient = dynamic_cast<Network::ClientConnectionBase<std::string>*>(
                                      factory.createConnection(name, probeSettings).get()) != nullptr;

            Algorithm algorithm;
            setSettings(algorithm, name, {{"host", loopback}, {"hostPort", isClient ? unanswered : taken}});
            m_log.clear();
            algorithm.compute();
            if (isClient)
            {
                ++clients;
                EXPECT_EQ(algorithm.status(), 0) << "the connection is kept for a server that may still come";
                EXPECT_EQ(algorithm.linkFailure(), "the " + name + " to 127.0.0.1:" + std::to_string(unanswered) +
                                                       " never reached its server");
                EXPECT_GE(m_log.recordsAtLeast(4).size(), 1u) << "the connect said why";
            }
            else
            {
                ++servers;
                EXPECT_EQ(algorithm.status(), 2);
                EXPECT_NE(m_log.countContaining("Address already in use"), 0);
            }
        }
        ::close(held);
        EXPECT_GE(clients, 2);
        EXPECT_GE(servers, 2);
    }

    TEST_F(ConnectionLatencyTest, StartBeforeComputeIsLoggedOnceAndSendsNothing)
    {
        Algorithm algorithm;
        algorithm.start();
        const auto errors = m_log.recordsAtLeast(3);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, 4);
        EXPECT_EQ(errors[0].category, "ConnectionLatencyTestAlgorithm");
        algorithm.stop();
        EXPECT_EQ(m_log.records().size(), 1u);
        EXPECT_EQ(m_log.countContaining("Thread interrupted."), 0);
    }

    // The wire format's time-stamp line and the ways a line can fail to be one; the latency row is the
    // receiver's, against the line's own time stamp.
    TEST_F(ConnectionLatencyTest, ParsingAndLatencyOfTimestampLines)
    {
        StubConnection* stub = nullptr;
        auto algorithm = receiver(stub);
        struct Row
        {
            const char* what;
            std::string text;
            std::pair<int32_t, int64_t> parsed;
            std::optional<int64_t> latencyAt1012;
        };
        const Row rows[] = {
            {"the wire format", "[TIMESTAMP]:1000[ID]:7\n", {7, 1000}, 12},
            {"largest id", "[TIMESTAMP]:1000[ID]:2147483647\n", {2147483647, 1000}, 12},
            {"a wrapped, negative id parses but counts as none", "[TIMESTAMP]:1000[ID]:-3\n", {-3, 1000}, std::nullopt},
            {"no [ID]:", "[TIMESTAMP]:1000\n", {-1, -1}, std::nullopt},
            {"no final line break", "[TIMESTAMP]:1000[ID]:7", {-1, -1}, std::nullopt},
            {"non-numeric id", "[TIMESTAMP]:1000[ID]:x7\n", {-1, -1}, std::nullopt},
            {"id with trailing text", "[TIMESTAMP]:1000[ID]:7x\n", {-1, -1}, std::nullopt},
            {"25-digit time stamp", "[TIMESTAMP]:1234567890123456789012345[ID]:7\n", {-1, -1}, std::nullopt},
            {"id 2147483648", "[TIMESTAMP]:1000[ID]:2147483648\n", {-1, -1}, std::nullopt},
            {"empty time stamp", "[TIMESTAMP]:[ID]:7\n", {-1, -1}, std::nullopt},
            {"empty id", "[TIMESTAMP]:1000[ID]:\n", {-1, -1}, std::nullopt},
            {"no time-stamp marker", "1000[ID]:7\n", {-1, -1}, std::nullopt},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.what);
            m_log.clear();
            EXPECT_EQ(algorithm->processStringMessage(row.text), row.parsed);
            const bool fails = row.parsed.first == -1;
            EXPECT_EQ(m_log.count(4, "ConnectionLatencyTestAlgorithm", "Failed to parse message"), fails ? 1 : 0);
            const auto latency = algorithm->computeLatency({row.text, 1012});
            EXPECT_EQ(latency.has_value(), row.latencyAt1012.has_value());
            if (latency && row.latencyAt1012)
            {
                EXPECT_EQ(latency->first, row.parsed.first);
                EXPECT_EQ(latency->second, *row.latencyAt1012);
            }
        }
        // A hostile time stamp cannot overflow the subtraction.
        EXPECT_FALSE(algorithm->computeLatency({line(std::numeric_limits<int64_t>::min(), 1), 1012}));
    }

    // Before the fix, one received message counted as one line: five lines merged into one TCP read were
    // queued and echoed as one entry, and a line split over two reads failed to parse twice. Every row must
    // echo each complete line exactly once, unchanged.
    TEST_F(ConnectionLatencyTest, EveryLineCountsOnceHoweverTheTransportCutsIt)
    {
        const std::string l0 = line(1000, 0), l1 = line(1001, 1), l2 = line(1002, 2), l3 = line(1003, 3),
                          l4 = line(1004, 4);
        struct Row
        {
            const char* what;
            std::vector<std::string> messages;
            std::vector<std::string> echoes;
        };
        const Row rows[] = {
            {"one line per message", {l0, l1}, {l0, l1}},
            {"five lines in one message", {l0 + l1 + l2 + l3 + l4}, {l0, l1, l2, l3, l4}},
            {"split inside the id marker", {"[TIMESTAMP]:1000[I", "D]:7\n"}, {"[TIMESTAMP]:1000[ID]:7\n"}},
            {"split inside the first marker", {"[TIMES", "TAMP]:1000[ID]:7\n"}, {"[TIMESTAMP]:1000[ID]:7\n"}},
            {"split in three", {"[TIMESTAMP]:10", "00[ID]:", "7\n"}, {"[TIMESTAMP]:1000[ID]:7\n"}},
            {"a line's end with the next one's start", {l0 + l1.substr(0, 20), l1.substr(20) + l2}, {l0, l1, l2}},
            {"a bare line break carries nothing", {"\n", l0}, {l0}},
            {"an answer has no line break and is whole at once", {"Latency: 12.500000"}, {"Latency: 12.500000"}},
            {"text that cannot become a time-stamp line is whole at once", {"[TIMESTAMP]:12a"}, {"[TIMESTAMP]:12a"}},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.what);
            StubConnection* stub = nullptr;
            auto algorithm = receiver(stub);
            m_log.clear();
            for (const std::string& message : row.messages)
                stub->deliver(message);
            EXPECT_EQ(stub->sent(), row.echoes);
            EXPECT_EQ(m_log.countContaining("Forwarding: "), int(row.echoes.size()));
        }
        {
            SCOPED_TRACE("a peer's answer is logged");
            StubConnection* stub = nullptr;
            auto algorithm = receiver(stub);
            m_log.clear();
            stub->deliver("Latency: 12.500000");
            EXPECT_EQ(m_log.count(2, "ConnectionLatencyTestAlgorithm", "Peer Latency: Latency: 12.500000"), 1);
        }
    }

    TEST_F(ConnectionLatencyTest, StartWithALineBreakIsAStartAndEarlierLinesAreIgnored)
    {
        StubConnection* stub = nullptr;
        auto algorithm = stubAlgorithm(stub);
        Flag started;
        algorithm->signalPeerStarted.connect([&] { started.set(); });
        stub->deliver(line(1, 0) + line(2, 1));
        stub->deliver("[TIMESTAMP]:5");
        EXPECT_TRUE(stub->sent().empty());
        EXPECT_FALSE(started.isSet());

        stub->deliver("START\n");
        EXPECT_TRUE(started.isSet());
        EXPECT_EQ(m_log.count(2, "ConnectionLatencyTestAlgorithm", "Receiver: START received"), 1);
        EXPECT_TRUE(stub->sent().empty()) << "the line break after START is no line";
        // The rest from before the START is gone: this is a line of its own.
        stub->deliver("[ID]:1\n");
        EXPECT_EQ(stub->sent(), (std::vector<std::string>{"[ID]:1\n"}));
        EXPECT_EQ(m_log.countContaining("Forwarding: "), 1);

        // Data after a START in the same message counts; before it, it does not.
        stub->deliver(line(3, 2) + "START" + line(4, 3));
        EXPECT_EQ(stub->sent(), (std::vector<std::string>{"[ID]:1\n", line(4, 3)}));
    }

    TEST_F(ConnectionLatencyTest, StopOnTheReceiverSendsNothingAndLogsNothing)
    {
        StubConnection* stub = nullptr;
        auto algorithm = receiver(stub);
        stub->deliver(line(nowMs(), 0));
        const size_t sent = stub->sent().size();
        m_log.clear();
        algorithm->stop();
        EXPECT_EQ(stub->sent().size(), sent);
        EXPECT_TRUE(m_log.records().empty());
        // Stopped: data no longer counts.
        stub->deliver(line(nowMs(), 1));
        EXPECT_EQ(stub->sent().size(), sent);
    }

    TEST_F(ConnectionLatencyTest, StopBehindDataInTheSameMessageCountsTheDataFirst)
    {
        StubConnection* stub = nullptr;
        auto algorithm = receiver(stub);
        Flag stopped;
        algorithm->signalPeerStopped.connect([&] { stopped.set(); });
        stub->deliver(line(nowMs(), 0) + "STOP");
        EXPECT_TRUE(stopped.isSet());
        const auto sent = stub->sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(isTimestampLine(sent[0]));
        EXPECT_TRUE(isAnswer(sent[1])) << sent[1];
        EXPECT_NE(sent[1], "Latency: nan") << "the line in front of STOP was averaged";
        EXPECT_EQ(m_log.countContaining("Average Peer Latency: "), 1);
    }

    TEST_F(ConnectionLatencyTest, SenderWithoutPauseSendsIncreasingIdsFromZero)
    {
        StubConnection* stub = nullptr;
        auto algorithm = stubAlgorithm(stub);
        algorithm->p_timeBetweenMessagesMs.setValue(0);
        algorithm->start();
        ASSERT_TRUE(stub->waitForSent([](const auto& sent) { return timestampLines(sent) >= 50; }));
        algorithm->stop();

        const auto sent = stub->sent();
        int32_t expected = 0;
        for (const std::string& text : sent)
        {
            if (!isTimestampLine(text))
                continue;
            EXPECT_EQ(algorithm->processStringMessage(text).first, expected);
            ++expected;
        }
        EXPECT_EQ(stub->count("START"), 1u);
        EXPECT_EQ(sent.back(), "STOP");
        EXPECT_EQ(m_log.count(1, "Core.Threading.StoppableThread", "Thread interrupted."), 1);
        EXPECT_EQ(m_log.count(4, "ConnectionLatencyTestAlgorithm", "No Latency computed on the sender side. Enable echo on the receiver side "), 1);
    }

    TEST_F(ConnectionLatencyTest, StopDoesNotWaitOutAnHourLongPause)
    {
        StubConnection* stub = nullptr;
        auto algorithm = stubAlgorithm(stub);
        algorithm->p_timeBetweenMessagesMs.setValue(3600 * 1000);
        algorithm->start();
        ASSERT_TRUE(stub->waitForSent([](const auto& sent) { return timestampLines(sent) >= 1; }));
        runWithWatchdog("stop during an hour-long pause", [&] { algorithm->stop(); });
        EXPECT_EQ(m_log.count(1, "Core.Threading.StoppableThread", "Thread interrupted."), 1);
        EXPECT_EQ(timestampLines(stub->sent()), 1u);
        EXPECT_EQ(stub->sent().back(), "STOP");
    }

    TEST_F(ConnectionLatencyTest, TheReceiverAveragesOnlyTheNewest100Lines)
    {
        StubConnection* stub = nullptr;
        auto algorithm = receiver(stub);
        // The 50 oldest lines are about 56 years late; any of them in the average would show.
        for (int i = 0; i < 50; ++i)
            stub->deliver(line(0, i));
        for (int i = 50; i < 150; ++i)
            stub->deliver(line(nowMs(), i));
        stub->deliver("STOP");
        const std::string answer = stub->sent().back();
        ASSERT_TRUE(isAnswer(answer)) << answer;
        const double average = std::stod(answer.substr(std::string("Latency: ").size()));
        EXPECT_GE(average, 0.0);
        EXPECT_LT(average, 60000.0);
        EXPECT_EQ(loggedNumber(m_log, "Average Peer Latency: "), average);
    }

    TEST_F(ConnectionLatencyTest, TheSenderCountsEchoesBeyondTheNewest100AsLost)
    {
        StubConnection* stub = nullptr;
        auto algorithm = stubAlgorithm(stub);
        algorithm->p_timeBetweenMessagesMs.setValue(1);
        algorithm->start();
        ASSERT_TRUE(stub->waitForSent([](const auto& sent) { return timestampLines(sent) >= 150; }));
        int echoed = 0;
        for (const std::string& text : stub->sent())
        {
            if (isTimestampLine(text) && echoed < 150)
            {
                stub->deliver(text);
                ++echoed;
            }
        }
        algorithm->stop();
        const auto lost = loggedNumber(m_log, "Lost Echo Messages: ");
        ASSERT_TRUE(lost);
        EXPECT_GE(*lost, 50.0);
        EXPECT_EQ(*lost, double(timestampLines(stub->sent()) - 100));
        const auto echo = loggedNumber(m_log, "Average Echo Latency: ");
        ASSERT_TRUE(echo);
        EXPECT_GE(*echo, 0.0);
    }

    // Before the fix, a "STOP" handled on the I/O thread and a Stop press on the GUI thread could both join
    // and destroy the same sending loop. Now exactly one of them ends it: one "STOP" goes out and the loop is
    // interrupted once.
    TEST_F(ConnectionLatencyTest, PeerStopRacingAStopPressEndsTheLoopOnce)
    {
        for (int round = 0; round < 20; ++round)
        {
            SCOPED_TRACE(round);
            m_log.clear();
            StubConnection* stub = nullptr;
            auto algorithm = stubAlgorithm(stub);
            algorithm->p_timeBetweenMessagesMs.setValue(3600 * 1000);
            algorithm->start();
            ASSERT_TRUE(stub->waitForSent([](const auto& sent) { return timestampLines(sent) >= 1; }));
            std::promise<void> go;
            std::shared_future<void> ready = go.get_future().share();
            runWithWatchdog("STOP against Stop", [&] {
                std::thread io([&] {
                    ready.wait();
                    stub->deliver("STOP");
                });
                std::thread gui([&] {
                    ready.wait();
                    algorithm->stop();
                });
                go.set_value();
                io.join();
                gui.join();
            });
            EXPECT_EQ(stub->count("STOP"), 1u);
            EXPECT_EQ(m_log.count(1, "Core.Threading.StoppableThread", "Thread interrupted."), 1);
            EXPECT_EQ(m_log.countContaining("Lost Echo Messages: ") + m_log.countContaining("No Latency computed"), 2)
                << "one average for the peer's STOP, one for the loop's end";
        }
    }

    // Before the fix, compute replaced the connection while the sending loop still sent on it (a use after
    // free) and while its I/O thread still read it. Now compute ends the test first: the old connection's
    // last message is the STOP, and nothing reaches it afterwards.
    TEST_F(ConnectionLatencyTest, ComputeDuringARunningTestEndsItBeforeReplacingTheConnection)
    {
        StubConnection* first = nullptr;
        auto algorithm = stubAlgorithm(first);
        algorithm->p_timeBetweenMessagesMs.setValue(0);
        algorithm->start();
        ASSERT_TRUE(first->waitForSent([](const auto& sent) { return timestampLines(sent) >= 20; }));
        const size_t made = CreatedConnections::instance().size();
        algorithm->compute();
        EXPECT_EQ(algorithm->status(), 0);
        ASSERT_EQ(CreatedConnections::instance().size(), made + 1);
        StubConnection* second = lastStub();
        EXPECT_TRUE(second->sent().empty());
        algorithm->start();
        ASSERT_TRUE(second->waitForSent([](const auto& sent) { return timestampLines(sent) >= 1; }));
        algorithm->stop();
        EXPECT_EQ(second->sent().back(), "STOP");
    }

    // The same over real sockets: a server computed again on its own port, during a test, must be able to
    // listen there again, which it can only once the first server is gone.
    TEST_F(ConnectionLatencyTest, ComputingAgainDuringATestOverTcpEndsWithAListeningServer)
    {
        Algorithm server, client;
        uint16_t port = 0;
        ASSERT_TRUE(withFreePort([&](uint16_t candidate) {
            port = candidate;
            setSettings(server, "Recorded TCP Socket Server", {{"host", std::string("127.0.0.1")}, {"hostPort", int(candidate)}});
            server.compute();
            auto* made = dynamic_cast<Network::ServerConnectionBase<std::string>*>(CreatedConnections::instance().last());
            return server.status() == 0 && made && made->isRunning();
        }));
        setSettings(client, "Recorded TCP Socket Client", {{"host", std::string("127.0.0.1")}, {"hostPort", int(port)}});
        client.compute();
        ASSERT_EQ(client.status(), 0);
        LogWaiter forwarding("Forwarding: ");
        client.p_timeBetweenMessagesMs.setValue(1);
        client.start();
        ASSERT_TRUE(forwarding.wait(10));

        client.compute();
        EXPECT_EQ(client.status(), 0);
        server.compute();
        EXPECT_EQ(server.status(), 0);
        auto* again = dynamic_cast<Network::ServerConnectionBase<std::string>*>(CreatedConnections::instance().last());
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(again->isRunning());
        Network::TCPSocketClient<std::string> probe("127.0.0.1", port);
        EXPECT_TRUE(probe.connect(5000));
    }

    // Two of our algorithms against each other over each kind of pair the factory makes.
    struct PairKind
    {
        const char* name;
        // Sets up the receiver side (a) and the sender side (b); false when a port was taken meanwhile.
        std::function<bool(Algorithm& a, Algorithm& b)> setUp;
    };

    bool serverRuns()
    {
        auto* server = dynamic_cast<Network::ServerConnectionBase<std::string>*>(CreatedConnections::instance().last());
        return server && server->isRunning();
    }

    bool clientConnected()
    {
        auto* client = dynamic_cast<Network::ClientConnectionBase<std::string>*>(CreatedConnections::instance().last());
        return client && eventually([&] { return client->isConnected(); });
    }

    const Properties::Value kLoopback = std::string("127.0.0.1");

    const PairKind kPairs[] = {
        {"TCP",
         [](Algorithm& a, Algorithm& b) {
             const uint16_t port = freePort();
             setSettings(a, "Recorded TCP Socket Server", {{"host", kLoopback}, {"hostPort", int(port)}});
             a.compute();
             if (a.status() != 0 || !serverRuns())
                 return false;
             setSettings(b, "Recorded TCP Socket Client", {{"host", kLoopback}, {"hostPort", int(port)}});
             b.compute();
             return b.status() == 0 && clientConnected();
         }},
        {"WebSocket",
         [](Algorithm& a, Algorithm& b) {
             const uint16_t port = freePort();
             setSettings(a, "Recorded Websocket Server", {{"host", kLoopback}, {"hostPort", int(port)}});
             a.compute();
             if (a.status() != 0 || !serverRuns())
                 return false;
             setSettings(b, "Recorded Websocket Client",
                         {{"host", kLoopback}, {"hostPort", int(port)}, {"connectionTimeout", 5000}});
             b.compute();
             return b.status() == 0 && clientConnected();
         }},
        {"UDP",
         [](Algorithm& a, Algorithm& b) {
             const uint16_t portA = freePort(PortKind::Udp), portB = freePort(PortKind::Udp);
             setSettings(a, "Recorded UDP Socket",
                         {{"ownIp", kLoopback}, {"ownPort", int(portA)}, {"peerIp", kLoopback}, {"peerPort", int(portB)}});
             a.compute();
             setSettings(b, "Recorded UDP Socket",
                         {{"ownIp", kLoopback}, {"ownPort", int(portB)}, {"peerIp", kLoopback}, {"peerPort", int(portA)}});
             b.compute();
             return a.status() == 0 && b.status() == 0;
         }},
    };

    class LatencyPairTest : public ConnectionLatencyTest, public ::testing::WithParamInterface<PairKind>
    {
    };

    TEST_P(LatencyPairTest, StartOnOneSideMakesTheOtherAReceiverAndStopReportsBothSides)
    {
        Flag peerStarted;
        LogWaiter forwarding("Forwarding: ");
        LogWaiter peerAverage("Average Peer Latency: ");
        Algorithm a, b;
        a.signalPeerStarted.connect([&] { peerStarted.set(); });
        bool ready = false;
        for (int attempt = 0; attempt < 2 && !ready; ++attempt)
            ready = GetParam().setUp(a, b);
        ASSERT_TRUE(ready);
        AnswerWatcher answer(*CreatedConnections::instance().last());

        b.p_timeBetweenMessagesMs.setValue(5);
        b.start();
        ASSERT_TRUE(peerStarted.wait());
        EXPECT_EQ(m_log.count(2, "ConnectionLatencyTestAlgorithm", "Receiver: START received"), 1);
        ASSERT_TRUE(forwarding.wait(20));
        b.stop();

        EXPECT_EQ(m_log.countContaining("Lost Echo Messages: "), 1);
        EXPECT_EQ(m_log.countContaining("Average Echo Latency: "), 1);
        ASSERT_TRUE(peerAverage.wait());
        ASSERT_TRUE(answer.wait()) << answer.text();
        EXPECT_EQ(m_log.countContaining("Failed to parse message"), 0);
        const auto echo = loggedNumber(m_log, "Average Echo Latency: ");
        ASSERT_TRUE(echo);
        EXPECT_GE(*echo, 0.0);
        EXPECT_EQ(a.linkFailure(), "") << "a link that came up is no failure";
        EXPECT_EQ(b.linkFailure(), "");
    }

    INSTANTIATE_TEST_SUITE_P(Transports, LatencyPairTest, ::testing::ValuesIn(kPairs),
                             [](const auto& info) { return std::string(info.param.name); });

    // An independent receiver that merges five echoes into one write and splits every seventh: before the
    // fix, our sender counted about four lines in five as lost. Now only what the peer never sent back (its
    // unfilled batch, one line in flight) may be missing.
    TEST_F(ConnectionLatencyTest, PythonReceiverMergingAndSplittingEchoes)
    {
        PeerProcess peer(PeerProcess::python("latency_peer.py", {"receiver"}));
        const int port = peer.port();
        ASSERT_GT(port, 0);
        Algorithm algorithm;
        setSettings(algorithm, "Recorded TCP Socket Client", {{"host", kLoopback}, {"hostPort", port}});
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), 0);
        ASSERT_TRUE(clientConnected());
        algorithm.p_timeBetweenMessagesMs.setValue(20);
        algorithm.start();
        ASSERT_TRUE(peer.waitForLine("SEEN 50", std::chrono::milliseconds(30000)));
        algorithm.stop();
        const auto lost = loggedNumber(m_log, "Lost Echo Messages: ");
        ASSERT_TRUE(lost);
        EXPECT_GE(*lost, 0.0);
        EXPECT_LE(*lost, 6.0);
        EXPECT_EQ(m_log.countContaining("Average Echo Latency: "), 1);
        EXPECT_EQ(m_log.countContaining("Failed to parse message"), 0);
        EXPECT_TRUE(peer.waitForLine("STOPPED"));
        peer.writeLine("");
    }

    // An independent sender with known time stamps, in merged and split writes: every line must come back
    // exactly once, byte for byte, and the answer to its STOP must have six decimals.
    TEST_F(ConnectionLatencyTest, PythonSenderGetsEveryLineBackOnceAndASixDecimalAnswer)
    {
        PeerProcess peer(PeerProcess::python("latency_peer.py", {"sender", "40"}));
        const int port = peer.port();
        ASSERT_GT(port, 0);
        Flag started, stopped;
        Algorithm algorithm;
        algorithm.signalPeerStarted.connect([&] { started.set(); });
        algorithm.signalPeerStopped.connect([&] { stopped.set(); });
        setSettings(algorithm, "Recorded TCP Socket Client", {{"host", kLoopback}, {"hostPort", port}});
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), 0);
        ASSERT_TRUE(clientConnected());
        ASSERT_TRUE(peer.writeLine("go"));
        const auto result = peer.waitForLine("RESULT", std::chrono::milliseconds(30000));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->rfind("RESULT OK Latency: ", 0), 0u) << *result;
        ASSERT_TRUE(stopped.wait());
        EXPECT_TRUE(started.isSet());
        // The forwarded lines are limited by the log: a few of them, and the tool's counts (which stand for the
        // held lines of every kind of its one source, its connection's reads included) for the others.
        Log::flushHeld();
        uint64_t forwarded = 0;
        uint64_t held = 0;
        for (const Log::Record& record : m_log.records())
        {
            if (record.count == 1 && record.message.rfind("Forwarding: ", 0) == 0)
                ++forwarded;
            else if (record.count > 1 && record.message.find(" held back") != std::string::npos)
                held += record.count;
        }
        EXPECT_GT(forwarded, 0u);
        EXPECT_GE(forwarded + held, 40u);
        EXPECT_EQ(m_log.countContaining("Average Peer Latency: "), 1);
        EXPECT_EQ(m_log.countContaining("Failed to parse message"), 0);
        // The peer's time stamps are 5 ms old when sent.
        const auto average = loggedNumber(m_log, "Average Peer Latency: ");
        ASSERT_TRUE(average);
        EXPECT_GE(*average, 4.0);
        peer.writeLine("");
    }
}
