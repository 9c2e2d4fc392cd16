// Hostile input on a live link: sizes the library would truncate, bodies whose counts overrun them, broken
// version-2 framing and other protocols. No row may crash, read outside a body or allocate what it announces.
// Peers that announce the largest body we take and send little of it, in both roles: memory follows what came,
// and the link closes at once.
#include "Stream/igtl/Connection.h"

#include "IgtlTestSupport.h"
#include "ResidentPeak.h"
#include "Stream/igtl/Wire_p.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    Bytes be32(std::initializer_list<uint32_t> values)
    {
        Bytes bytes;
        for (uint32_t value : values)
        {
            uint8_t word[4];
            IGTL::Wire::writeBigEndian32(word, value);
            bytes.insert(bytes.end(), word, word + 4);
        }
        return bytes;
    }

    // The 40-byte POLYDATA header: points, (count, bytes) of the four cell sections, attributes.
    Bytes polyHeader(uint32_t points, uint32_t vertices, uint32_t vertexBytes, uint32_t attributes)
    {
        return be32({points, vertices, vertexBytes, 0, 0, 0, 0, 0, 0, attributes});
    }

    // An IMAGE body header: one uint8 component, the given extents for both the volume and the sub-volume.
    Bytes imageHeader(uint16_t x, uint16_t y, uint16_t z)
    {
        Bytes bytes(72, 0);
        IGTL::Wire::writeBigEndian16(bytes.data(), 1);
        bytes[2] = 1;
        bytes[3] = 3;
        bytes[4] = 2;
        bytes[5] = 1;
        for (size_t base : {size_t(6), size_t(66)})
        {
            IGTL::Wire::writeBigEndian16(bytes.data() + base, x);
            IGTL::Wire::writeBigEndian16(bytes.data() + base + 2, y);
            IGTL::Wire::writeBigEndian16(bytes.data() + base + 4, z);
        }
        return bytes;
    }

    struct Row
    {
        const char* name;
        Bytes bytes;
        uint64_t announced;  // the body size the bad message announces
        bool crc = false;
        bool closeAfter = false;  // the peer closes after the bytes
        bool survives = true;     // the link stays up
    };

    std::vector<Row> rows()
    {
        std::vector<Row> rows;
        const Bytes chunk(64 * 1024, 0xAB);
        for (uint64_t size : {~uint64_t(0), uint64_t(1) << 63, uint64_t(1) << 40, (uint64_t(1) << 31) + 10})
            rows.push_back({"huge size, 64 KB, close", concat({header(1, "TRANSFORM", "Huge", size), chunk}), size,
                            false, true, false});
        const Bytes transform = transformFrame("Cut", 1.0f);
        rows.push_back({"truncated body, close", Bytes(transform.begin(), transform.begin() + 58 + 20), 48, false,
                        true, false});
        rows.push_back({"IMAGE of 10 bytes", frame("IMAGE", "Img", Bytes(10, 1)), 10});
        rows.push_back({"IMAGE 4096x4096 with 100 pixel bytes",
                        frame("IMAGE", "Img", concat({imageHeader(4096, 4096, 1), Bytes(100, 7)})), 172});
        rows.push_back({"POLYDATA with 10^9 points in 40 bytes", frame("POLYDATA", "Poly", polyHeader(1000000000, 0, 0, 0)),
                        40});
        rows.push_back({"POLYDATA with 1000 cells in a 16-byte section",
                        frame("POLYDATA", "Poly", concat({polyHeader(0, 1000, 16, 0), Bytes(16, 0)})), 56});
        rows.push_back({"POLYDATA name without NUL",
                        frame("POLYDATA", "Poly", concat({polyHeader(0, 0, 0, 1), Bytes{0, 1, 0, 0, 0, 0}, Bytes{'a', 'b', 'c', 'd'}})),
                        50});
        // RGBA: four floats per element on the wire, while the library reads nine.
        rows.push_back({"POLYDATA RGBA attribute of 2 elements with 8 floats",
                        frame("POLYDATA", "Poly",
                              concat({polyHeader(2, 0, 0, 1), Bytes(24, 0), Bytes{4, 4, 0, 0, 0, 2}, Bytes{'c', 0},
                                      Bytes(32, 0)})),
                        40 + 24 + 6 + 2 + 32});
        rows.push_back({"SENSOR count 255 in 10 bytes", frame("SENSOR", "Sensor", concat({Bytes{255, 0}, Bytes(8, 0)})), 10});
        rows.push_back({"TRANSFORM of 20 bytes", frame("TRANSFORM", "Short", Bytes(20, 0)), 20});
        rows.push_back({"TRANSFORM of 0 bytes", frame("TRANSFORM", "Empty", Bytes()), 0});
        rows.push_back({"TRACKING_VLO of 48 bytes", frame("TRACKING_VLO", "Vlo", Bytes(48, 0)), 48});
        Bytes damaged = transformFrame("Crc", 1.0f);
        damaged[58 + 9] ^= 0x10;
        rows.push_back({"CRC mismatch", damaged, 48, true});
        Bytes shortExtended = version2Frame("TRANSFORM", "V2", bodyOf(transform), {});
        IGTL::Wire::writeBigEndian16(shortExtended.data() + 58, 8);
        rows.push_back({"version 2, extended header of 8 bytes", shortExtended, shortExtended.size() - 58});
        Bytes bigMetadata = version2Frame("TRANSFORM", "V2", bodyOf(transform), {{"k", "v"}});
        IGTL::Wire::writeBigEndian32(bigMetadata.data() + 58 + 4, 100000);
        rows.push_back({"version 2, metadata larger than the body", bigMetadata, bigMetadata.size() - 58});
        rows.push_back({"GET / HTTP/1.1 and a blank line", Bytes{}, 0, false, false, false});
        const std::string http = "GET / HTTP/1.1\r\n\r\n";
        rows.back().bytes.assign(http.begin(), http.end());
        return rows;
    }
}

TEST(IgtlHostile, MustRejectTable)
{
    for (const Row& row : rows())
    {
        SCOPED_TRACE(row.name);
        RawServer server;
        Connection connection("Hostile", "127.0.0.1", server.port(), false, row.crc, false);
        Collector collector(connection);
        Event lost;
        auto slot = connection.signalConnectionLost.connect([&] { lost.set(); });
        ASSERT_TRUE(resolved(connection.openAsync()));
        std::optional<RawPeer> peer = server.accept();
        ASSERT_TRUE(peer && connection.isConnected());
        IGTL::Wire::resetLargestBodyBuffer();

        ASSERT_TRUE(peer->write(row.bytes) || !row.survives);
        if (row.closeAfter)
            peer->close();
        const uint64_t allowed = std::min<uint64_t>(row.announced, IGTL::Wire::kBodyCap);
        if (row.survives)
        {
            ASSERT_TRUE(peer->write(transformFrame("Good", 9.0f)));
            ASSERT_TRUE(collector.waitForCount(1));
            EXPECT_TRUE(connection.isConnected());
            EXPECT_LE(IGTL::Wire::largestBodyBuffer(), std::max<uint64_t>(allowed, 48));
        }
        else
        {
            EXPECT_TRUE(lost.wait());
            EXPECT_FALSE(connection.isConnected());
            EXPECT_LE(IGTL::Wire::largestBodyBuffer(), allowed);
        }
        const std::vector<Received> received = collector.received();
        ASSERT_EQ(received.size(), row.survives ? 1u : 0u);
        if (row.survives)
        {
            EXPECT_EQ(received[0].deviceName, "Good");
        }
        EXPECT_TRUE(resolved(connection.closeAsync()));
        slot->disconnect();
    }
}

namespace
{
    using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator and shadow memory slow every step; still far below the seconds a body buffer
    // made and cleared from the announced size took.
    constexpr std::chrono::milliseconds kCloseBound{2000};
#else
    constexpr std::chrono::milliseconds kCloseBound{1000};
#endif

    double millisecondsOf(Clock::duration duration)
    {
        return std::chrono::duration<double, std::milli>(duration).count();
    }

    // A bounded wait for a state that no signal announces.
    template <typename Predicate>
    bool eventually(Predicate predicate)
    {
        const auto deadline = Clock::now() + kBound;
        while (!predicate())
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
}

// An IMAGE header announcing 2^30 bytes (the largest body taken) followed by nothing, or by 1 MiB and the peer's
// close. A body buffer made (and cleared) from the announced size cost 1 GiB of resident memory at once, and
// seconds of a core that a close then waited for. The resident set may grow by what was sent and 16 MiB; our
// close, or the lost link after the peer's, comes within the bound.
TEST(IgtlHostile, AnnouncedBodiesCostOnlyTheBytesThatCame)
{
    struct Row
    {
        const char* name;
        uint16_t version;
        size_t sent;  // body bytes that follow the header; with any, the peer closes after them
        bool ourServer;
    };
    const size_t mebibyte = 1024 * 1024;
    const Row rows[] = {
        {"our client, version 2, no body", 2, 0, false},
        {"our client, version 1, no body", 1, 0, false},
        {"our client, version 2, 1 MiB then a close", 2, mebibyte, false},
        {"our client, version 1, 1 MiB then a close", 1, mebibyte, false},
        {"our server, version 2, no body", 2, 0, true},
        {"our server, version 1, no body", 1, 0, true},
        {"our server, version 2, 1 MiB then a close", 2, mebibyte, true},
        {"our server, version 1, 1 MiB then a close", 1, mebibyte, true},
    };
    const uint64_t announced = IGTL::Wire::kBodyCap;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::optional<RawServer> server;
        if (!row.ourServer)
            server.emplace();
        const int port = row.ourServer ? freePort() : server->port();
        Connection connection("Hostile", "127.0.0.1", port, row.ourServer, false, false);
        Event lost;
        Event clientConnected;
        auto lostSlot = connection.signalConnectionLost.connect([&] { lost.set(); });
        auto connectedSlot = connection.signalClientConnected.connect([&] { clientConnected.set(); });
        ASSERT_TRUE(resolved(connection.openAsync()));
        std::optional<RawPeer> peer;
        if (row.ourServer)
        {
            ASSERT_TRUE(waitForListen(port));
            peer = RawPeer::connect(port);
            ASSERT_TRUE(peer && clientConnected.wait());
        }
        else
            peer = server->accept();
        ASSERT_TRUE(peer && connection.isConnected());
        IGTL::Wire::resetLargestBodyBuffer();
        const Bytes body(row.sent, 0x5A);

        std::optional<ResidentPeak> resident;
        resident.emplace();
        ASSERT_TRUE(peer->write(header(row.version, "IMAGE", "Big", announced)));
        Clock::duration closing{};
        if (row.sent > 0)
        {
            ASSERT_TRUE(peer->write(body));
            peer->close();
            const auto start = Clock::now();
            ASSERT_TRUE(lost.wait());
            closing = Clock::now() - start;
            EXPECT_FALSE(connection.isConnected());
        }
        else
        {
            // The header was read once its device is remembered; nothing of the body ever comes.
            ASSERT_TRUE(eventually([&] { return connection.getConnectedDevices().count({"IMAGE", "Big"}) == 1; }));
            EXPECT_TRUE(connection.isConnected());
        }
        const auto start = Clock::now();
        EXPECT_TRUE(resolved(connection.closeAsync()));
        if (row.sent == 0)
            closing = Clock::now() - start;
        const long long growth = resident->growth();
        resident.reset();
        std::cout << row.name << ": resident set grew by " << growth / double(mebibyte) << " MiB; the close took "
                  << millisecondsOf(closing) << " ms\n";
        EXPECT_LT(growth, static_cast<long long>(row.sent + 16 * mebibyte));
        EXPECT_LT(closing, kCloseBound) << millisecondsOf(closing) << " ms";
        // The buffer grew with what came: at most twice that, never the announced size.
        EXPECT_LE(IGTL::Wire::largestBodyBuffer(), std::max<uint64_t>(2 * row.sent, 64 * 1024));
        EXPECT_EQ(lost.count(), row.sent > 0 ? 1 : 0);
        lostSlot->disconnect();
        connectedSlot->disconnect();
    }
}
