// OpenIGTLink clients against peers that misbehave, each held to its bound: a host that never answers a
// connect (a listener on 127.0.0.1 whose accept queue is full, so its SYNs go unanswered, as a firewalled
// host's) and one that refuses, with the GUI thread's longest gap while the connection IO algorithm computes
// on it; peers that make up a new device name for every message, with resident memory and the warning lines.
#include "Stream/igtl/ConnectionIoAlgorithm.h"
#include "Stream/igtl/Wire_p.h"

#include "IgtlTestSupport.h"
#include "SilentHost.h"

#include "Host/testing/LogLineBound.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
    // The longest the GUI thread may go without running its timers while a connect is under way, and what a
    // connect may take beyond its time-out: room for a loaded two-core machine and the sanitizers (a thread-
    // sanitized run beside seven others once stalled 2.5 s). Still under the 3 s a GUI thread that waited for
    // the connect would lose.
    constexpr Milliseconds kGapBound{kSanitized ? 2800 : 500};
    constexpr Milliseconds kSlack{kSanitized ? 3000 : 1000};

    double millisecondsOf(Clock::duration duration)
    {
        return std::chrono::duration<double, std::milli>(duration).count();
    }

    // Runs `work` on the GUI thread from its event loop while a 10 ms timer probes it: the longest time
    // between two of the probe's runs, from the start of the work to its end.
    Clock::duration longestGapWhile(const std::function<void()>& work)
    {
        QEventLoop loop;
        QTimer probe;
        Clock::time_point last = Clock::now();
        Clock::duration longest{};
        bool working = false;
        QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
            const Clock::time_point now = Clock::now();
            if (working)
                longest = std::max(longest, now - last);
            last = now;
        });
        probe.start(10);
        QTimer::singleShot(20, &loop, [&] {
            working = true;
            last = Clock::now();
            work();
            const Clock::time_point now = Clock::now();
            longest = std::max(longest, now - last);
            working = false;
            loop.quit();
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(static_cast<int>(kBound.count()));
        loop.exec();
        EXPECT_FALSE(working) << "the work did not end within the bound";
        return longest;
    }

    // A host a client connects to, and how it answers.
    struct ConnectCase
    {
        const char* name;
        // Whether the host never answers (the client waits out its time-out) or answers at once.
        bool silent;
        // What the could-not-connect line gives as the reason.
        const char* reason;
    };

    void PrintTo(const ConnectCase& host, std::ostream* out)
    {
        *out << host.name;
    }

    class IgtlClientConnect : public ::testing::TestWithParam<ConnectCase>
    {
    };
}

// The connection IO algorithm computes on the GUI thread, as the host runs it. It returns once the attempt is
// over, with the link's outcome already in its state and log; a host that never answers costs the time-out
// and no more, and the GUI thread's timers keep running meanwhile.
TEST_P(IgtlClientConnect, ComputeEndsWithinTheTimeOutAndTheGuiThreadRuns)
{
    const ConnectCase& host = GetParam();
    std::optional<SilentHost> silent;
    int port = 0;
    if (host.silent)
    {
        silent.emplace(kBound);
        ASSERT_TRUE(silent->full()) << "the listener's accept queue could not be filled";
        port = silent->port();
    }
    else
        port = freePort();

    LogWaiter log;
    IGTL::ConnectionIoAlgorithm algorithm;
    algorithm.p_isServer.setValue(false);
    algorithm.p_connectionName.setValue("Client");
    algorithm.p_port.setValue(port);
    Clock::duration took{};
    const Clock::duration gap = longestGapWhile([&] {
        const auto start = Clock::now();
        algorithm.compute();
        took = Clock::now() - start;
    });

    // Read at once: compute has waited for the attempt.
    EXPECT_EQ(log.count("Client could not connect to the server!"), 1u);
    EXPECT_EQ(log.count(": " + std::string(host.reason) + ")"), 2u) << "the connection's line and compute's";
    // Nothing to carry: the run fails, with the reason; the connection is still handed over.
    EXPECT_EQ(algorithm.status(), Algorithm::Error);
    EXPECT_EQ(log.count(4, "IGTL.ConnectionIoAlgorithm",
                        "The connection \"Client\" could not connect to the server (127.0.0.1:" +
                            std::to_string(port) + ": " + host.reason + ")"),
              1u);
    OwningDataList output = algorithm.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(static_cast<Connection*>(output[0])->state(), Connection::Disconnected);
    std::cout << host.name << ": compute took " << millisecondsOf(took) << " ms; the GUI thread's longest gap "
              << millisecondsOf(gap) << " ms\n";
    const double timeOut = millisecondsOf(IGTL::Wire::kConnectTimeout);
    if (host.silent)
    {
        EXPECT_GE(millisecondsOf(took), timeOut - 50.0) << "the host answered";
    }
    EXPECT_LE(millisecondsOf(took), (host.silent ? timeOut : 0.0) + millisecondsOf(kSlack));
    EXPECT_LT(millisecondsOf(gap), millisecondsOf(kGapBound));
}

INSTANTIATE_TEST_SUITE_P(Hosts, IgtlClientConnect,
                         ::testing::Values(ConnectCase{"SilentHost", true, "no answer within 3000 ms"},
                                           ConnectCase{"RefusingPort", false, "Connection refused"}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

namespace
{
    // A peer that names a new device in every message, with messages of one type.
    struct NameFloodCase
    {
        const char* name;
        const char* type;
    };

    void PrintTo(const NameFloodCase& flooding, std::ostream* out)
    {
        *out << flooding.name;
    }

    class IgtlNameFlood : public ::testing::TestWithParam<NameFloodCase>
    {
    };

    // One message of the case's type for the device name: a STATUS header without a body (a type the
    // connection skips), or a whole TRANSFORM (a type it dispatches).
    Bytes floodMessage(const std::string& type, const std::string& deviceName, float x = 0.0f)
    {
        return type == "TRANSFORM" ? transformFrame(deviceName, x) : header(1, type, deviceName, 0);
    }

    // Writes messages of `count` new names "n<first>", "n<first + 1>", ... in batches, so that the peer's own
    // buffers stay small.
    bool flood(RawPeer& peer, const std::string& type, int first, int count)
    {
        Bytes batch;
        for (int i = first; i < first + count; ++i)
        {
            const Bytes message = floodMessage(type, "n" + std::to_string(i));
            batch.insert(batch.end(), message.begin(), message.end());
            if (batch.size() >= 64 * 1024 || i + 1 == first + count)
            {
                if (!peer.write(batch))
                    return false;
                batch.clear();
            }
        }
        return true;
    }
}

// Past the bound of remembered (type, name) pairs the connection remembers no more, says so once, and keeps
// dispatching: a known device's messages and those of names past the bound still arrive. Resident memory
// stays flat while hundreds of thousands of new names go by.
TEST_P(IgtlNameFlood, RemembersABoundedSetAndWarnsOnce)
{
    const NameFloodCase& flooding = GetParam();
    const std::string type = flooding.type;
    LogWaiter log;
    RawServer server;
    Connection connection("Client", "127.0.0.1", server.port(), false, true, false);
    ASSERT_TRUE(resolved(connection.openAsync()));
    std::optional<RawPeer> peer = server.accept();
    ASSERT_TRUE(peer && connection.isConnected());

    // Every dispatched message is counted; the awaited one is a TRANSFORM with x = 42 of the known device.
    std::atomic<int> dispatched{0};
    std::atomic<int> pastTheBound{0};
    Event marker;
    const auto slot = connection.signalMessageReceived.connect([&](const IGTL::ParsedMessage& parsed) {
        dispatched.fetch_add(1);
        if (parsed.deviceName == "pastTheBound")
            pastTheBound.fetch_add(1);
        auto* transform = dynamic_cast<igtl::TransformMessage*>(parsed.message);
        igtl::Matrix4x4 matrix;
        if (transform && parsed.deviceName == "Known")
        {
            transform->GetMatrix(matrix);
            if (matrix[0][3] == 42.0f)
                marker.set();
        }
    });
    const auto sendMarker = [&] { return peer->write(transformFrame("Known", 42.0f)); };

    // The known device first, then enough new names to fill the set and go past it.
    ASSERT_TRUE(peer->write(floodMessage(type, "Known")));
    ASSERT_TRUE(flood(*peer, type, 0, 2 * static_cast<int>(Connection::kMaxConnectedDevices)));
    ASSERT_TRUE(sendMarker() && marker.waitForCount(1));
    const std::string warning = "Client: more than " + std::to_string(Connection::kMaxConnectedDevices) +
                                " device names were seen";
    EXPECT_TRUE(log.waitFor(warning));
    const uint64_t residentBefore = residentBytes();

    const int names = kSanitized ? 100000 : 400000;
    const auto start = Clock::now();
    ASSERT_TRUE(flood(*peer, type, 1000000, names));
    ASSERT_TRUE(peer->write(floodMessage("TRANSFORM", "pastTheBound")));
    ASSERT_TRUE(sendMarker() && marker.waitForCount(2));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t residentAfter = residentBytes();
    std::cout << flooding.name << ": " << names << " new names in " << seconds << " s; resident memory "
              << residentBefore / 1048576.0 << " -> " << residentAfter / 1048576.0 << " MiB\n";

    const std::set<std::pair<std::string, std::string>> devices = connection.getConnectedDevices();
    EXPECT_EQ(devices.size(), Connection::kMaxConnectedDevices);
    EXPECT_EQ(devices.count({type, "Known"}), 1u);
    EXPECT_EQ(devices.count({"TRANSFORM", "pastTheBound"}), 0u);
    EXPECT_EQ(pastTheBound.load(), 1);
    // The known device's first message and the flood (when their type is dispatched), the one past the bound
    // and the two markers.
    const bool dispatchedType = type == "TRANSFORM";
    const int floodMessages = 1 + 2 * static_cast<int>(Connection::kMaxConnectedDevices) + names;
    EXPECT_EQ(dispatched.load(), (dispatchedType ? floodMessages : 0) + 1 + 2);
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_TRUE(connection.isConnected());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Remembering every name would take tens of MiB; the sanitizers' allocators keep freed memory for a
    // while, so only the normal build checks.
    EXPECT_LT(residentAfter, residentBefore + 8 * 1048576);
#endif
    slot->disconnect();
    EXPECT_TRUE(resolved(connection.closeAsync()));
}

INSTANTIATE_TEST_SUITE_P(Peers, IgtlNameFlood,
                         ::testing::Values(NameFloodCase{"SkippedStatusHeaders", "STATUS"},
                                           NameFloodCase{"DispatchedTransforms", "TRANSFORM"}),
                         [](const ::testing::TestParamInfo<NameFloodCase>& info) { return info.param.name; });

namespace
{
    // What a flooding peer sends, over and over.
    enum class FloodKind
    {
        BadCrc,       // TRANSFORM messages whose CRC does not match their body
        EmptyBody,    // TRANSFORM headers announcing an empty body
        ShortBody,    // TRANSFORM bodies of 20 bytes, too short for the type
        BigMetadata,  // version-2 TRANSFORM messages whose metadata is larger than the body
        Mixed,        // the four above in turn
        Churn,        // a client that connects, sends the mixed four and leaves, again and again
        Distinct,     // short TRANSFORM bodies whose device names all differ
    };

    struct FloodCase
    {
        const char* name;
        FloodKind kind;
        bool ourServer;
    };

    void PrintTo(const FloodCase& flooding, std::ostream* out)
    {
        *out << flooding.name;
    }

    class IgtlLogFlood : public ::testing::TestWithParam<FloodCase>
    {
    };

    Bytes floodUnit(FloodKind kind)
    {
        Bytes badCrc = transformFrame("Crc", 1.0f);
        badCrc[58 + 9] ^= 0x10;
        const Bytes empty = header(1, "TRANSFORM", "Empty", 0);
        const Bytes shortBody = frame("TRANSFORM", "Short", Bytes(20, 0));
        // With its CRC over the patched body, so that the sizes are what is refused.
        Bytes metadataBody = bodyOf(version2Frame("TRANSFORM", "V2", bodyOf(transformFrame("V2", 1.0f)), {{"k", "v"}}));
        IGTL::Wire::writeBigEndian32(metadataBody.data() + 4, 100000);
        const Bytes bigMetadata = frame("TRANSFORM", "V2", metadataBody, 2);
        switch (kind)
        {
        case FloodKind::BadCrc:
            return badCrc;
        case FloodKind::EmptyBody:
            return empty;
        case FloodKind::ShortBody:
            return shortBody;
        case FloodKind::BigMetadata:
            return bigMetadata;
        default:
            return concat({badCrc, empty, shortBody, bigMetadata});
        }
    }

    // Counts the log lines of every level from debug up from start() on, and those of each shape
    // (LogLineBound::shapeOf); keeps the first few texts. Counts only: a flood's lines must not grow the memory
    // that is measured (a flood's names differ in their numbers, which a shape leaves out).
    class LineCounter
    {
    public:
        LineCounter() : m_previousLevel(Log::g_globalLevel.load())
        {
            Log::g_globalLevel.store(1);
            m_sink = Log::addSink(
                [this](const Log::Record& record) {
                    const Clock::time_point now = Clock::now();
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (!m_start || now < *m_start)
                        return;
                    ++m_all;
                    ++m_shapes[LogLineBound::shapeOf(record)];
                    if (m_samples.size() < 12)
                        m_samples.push_back(record.category + ": " + record.message);
                },
                false);
        }
        ~LineCounter()
        {
            Log::removeSink(m_sink);
            Log::g_globalLevel.store(m_previousLevel);
        }
        void start(Clock::time_point at)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_start = at;
        }
        // Lines since start().
        size_t count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_all;
        }
        std::map<std::string, size_t> shapes() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_shapes;
        }
        std::vector<std::string> samples() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_samples;
        }

    private:
        mutable std::mutex m_mutex;
        std::optional<Clock::time_point> m_start;
        size_t m_all = 0;
        std::map<std::string, size_t> m_shapes;
        std::vector<std::string> m_samples;
        int m_sink;
        int m_previousLevel;
    };

    // How long each flood lasts: a few seconds, or $VELTRANO_IGTL_FLOOD_SECONDS.
    std::chrono::duration<double> floodLength()
    {
        const char* text = std::getenv("VELTRANO_IGTL_FLOOD_SECONDS");
        const double seconds = text ? std::atof(text) : 3.0;
        return std::chrono::duration<double>(seconds > 1.0 ? seconds : 3.0);
    }
}

// Peers that make us log as fast as they send, in both roles: bodies that fail their checks, headers announcing
// empty bodies, and (against our server with reconnection) clients that come and go. Each kind of line is
// written a few times and then about once a second with a count; memory stays flat, and a good message sent
// after the flood still arrives.
TEST_P(IgtlLogFlood, LinesAreLimitedAndTheLinkStaysUsable)
{
    const FloodCase& flooding = GetParam();
    const bool churn = flooding.kind == FloodKind::Churn;
    std::optional<RawServer> server;
    if (!flooding.ourServer)
        server.emplace();
    const int port = flooding.ourServer ? freePort() : server->port();
    Connection connection("Flood", "127.0.0.1", port, flooding.ourServer, true, churn);
    Collector collector(connection);
    Event accepted;
    auto acceptedSlot = connection.signalClientConnected.connect([&] { accepted.set(); });
    ASSERT_TRUE(resolved(connection.openAsync()));
    // The peer's next link. Against our server it connects again as soon as the server listens again: a
    // refused connect costs microseconds, so it is simply tried again, within the bound.
    const auto join = [&]() -> std::optional<RawPeer> {
        if (!flooding.ourServer)
            return server->accept();
        const auto deadline = Clock::now() + kBound;
        while (Clock::now() < deadline)
            if (std::optional<RawPeer> peer = RawPeer::connect(port))
                return peer;
        return std::nullopt;
    };

    Bytes batch;
    const Bytes unit = floodUnit(flooding.kind);
    const bool distinct = flooding.kind == FloodKind::Distinct;
    size_t named = 0;
    // A batch of messages, each with a device name of its own when the names are to differ.
    const auto fill = [&] {
        batch.clear();
        while (batch.size() < 64 * 1024)
        {
            const Bytes next = distinct ? frame("TRANSFORM", "N" + std::to_string(named++), Bytes(20, 0)) : unit;
            batch.insert(batch.end(), next.begin(), next.end());
        }
    };
    fill();

    std::optional<RawPeer> peer = join();
    ASSERT_TRUE(peer);
    if (flooding.ourServer)
    {
        ASSERT_TRUE(accepted.wait());
    }
    ASSERT_TRUE(connection.isConnected());

    LineCounter lines;
    const uint64_t residentBefore = residentBytes();
    const auto length = floodLength();
    const Testing::LogLineBound lineBound;
    const auto start = Clock::now();
    lines.start(start);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(length);
    size_t sent = 0;
    while (Clock::now() < end)
    {
        if (churn)
        {
            // A client that leaves once it was taken: the server waits for the next one. (A connect is complete
            // before the server takes it, and the next one could still find that listener.)
            ASSERT_TRUE(accepted.waitForCount(static_cast<int>(sent) + 1));
            ASSERT_TRUE(peer->write(unit));
            peer->close();
            peer = join();
            ASSERT_TRUE(peer);
            ++sent;
        }
        else
        {
            ASSERT_TRUE(peer->write(batch));
            sent += distinct ? named - sent : batch.size() / unit.size();
            if (distinct)
                fill();
        }
    }
    // The link still carries a good message, once what was queued before it was read.
    ASSERT_TRUE(peer->write(transformFrame("Good", 7.0f)));
    ASSERT_TRUE(collector.waitForCount(1));
    const auto done = Clock::now();
    const double seconds = std::chrono::duration<double>(done - start).count();
    const uint64_t residentAfter = residentBytes();
    const std::map<std::string, size_t> shapes = lines.shapes();
    const size_t most = lineBound.perSource();
    std::cout << flooding.name << ": " << sent << (churn ? " clients" : " messages") << " in " << seconds
              << " s; " << lines.count() << " log lines in " << shapes.size() << " shapes, at most " << most
              << " of a shape; resident memory " << residentBefore / 1048576.0 << " -> "
              << residentAfter / 1048576.0 << " MiB\n";
    for (const std::string& sample : lines.samples())
        std::cout << "  " << sample << "\n";

    const std::vector<Received> received = collector.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().deviceName, "Good");
    EXPECT_TRUE(connection.isConnected());
    // Each kind within the bound the README states for the link's one source, which holds all its kinds.
    for (const auto& [shape, count] : shapes)
        EXPECT_LE(count, most) << shape;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(residentAfter, residentBefore + 16 * 1048576);
#endif
    // The close joins the accept thread that emits the signal: only then is its slot cut.
    EXPECT_TRUE(resolved(connection.closeAsync()));
    acceptedSlot->disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, IgtlLogFlood,
    ::testing::Values(FloodCase{"ClientBadCrc", FloodKind::BadCrc, false},
                      FloodCase{"ServerBadCrc", FloodKind::BadCrc, true},
                      FloodCase{"ClientEmptyBodies", FloodKind::EmptyBody, false},
                      FloodCase{"ServerEmptyBodies", FloodKind::EmptyBody, true},
                      FloodCase{"ClientShortBodies", FloodKind::ShortBody, false},
                      FloodCase{"ServerShortBodies", FloodKind::ShortBody, true},
                      FloodCase{"ClientMetadataPastTheBody", FloodKind::BigMetadata, false},
                      FloodCase{"ServerMetadataPastTheBody", FloodKind::BigMetadata, true},
                      FloodCase{"ClientMixed", FloodKind::Mixed, false},
                      FloodCase{"ServerMixed", FloodKind::Mixed, true},
                      FloodCase{"ServerClientChurn", FloodKind::Churn, true},
                      FloodCase{"ClientDistinctNames", FloodKind::Distinct, false},
                      FloodCase{"ServerDistinctNames", FloodKind::Distinct, true}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
