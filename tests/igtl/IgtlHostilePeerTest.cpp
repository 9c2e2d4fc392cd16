// OpenIGTLink clients against peers that misbehave, each held to its bound: a host that never answers a
// connect (a listener on 127.0.0.1 whose accept queue is full, so its SYNs go unanswered, as a firewalled
// host's) and one that refuses, with the GUI thread's longest gap while the connection IO algorithm computes
// on it; peers that make up a new device name for every message, with resident memory and the warning lines.
#include "Stream/igtl/ConnectionIoAlgorithm.h"
#include "Stream/igtl/Wire_p.h"

#include "IgtlTestSupport.h"
#include "SilentHost.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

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
    EXPECT_EQ(algorithm.status(), 0);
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
                         ::testing::Values(ConnectCase{"SilentHost", true}, ConnectCase{"RefusingPort", false}),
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

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
