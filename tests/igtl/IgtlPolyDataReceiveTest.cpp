// POLYDATA messages received over a connection leave nothing behind: 10,000 of them through a client
// connection from a raw server keep the heap flat (glibc's in-use count), and under AddressSanitizer the leak
// check at exit sees every allocation released. The messages carry every part of the type, so that each of the
// library's arrays (points, four cell kinds, attribute names and data) is exercised.
#include "Stream/igtl/Connection.h"

#include "IgtlTestSupport.h"

#include <igtlPolyDataMessage.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    // Bytes in use on glibc's heap (all arenas).
    size_t heapInUse()
    {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    }

    // A POLYDATA message with points, every cell kind and attributes of several kinds.
    Bytes polyDataFrame()
    {
        igtl::PolyDataMessage::Pointer poly = igtl::PolyDataMessage::New();
        poly->SetDeviceName("Mesh");
        igtl::PolyDataPointArray::Pointer points = igtl::PolyDataPointArray::New();
        for (int i = 0; i < 6; ++i)
            points->AddPoint(float(i), float(i * i), -1.0f);
        poly->SetPoints(points);
        igtlUint32 cell[4] = {0, 1, 2, 3};
        igtl::PolyDataCellArray::Pointer kinds[4];
        for (int k = 0; k < 4; ++k)
        {
            kinds[k] = igtl::PolyDataCellArray::New();
            kinds[k]->AddCell(k + 1, cell);
        }
        poly->SetVertices(kinds[0]);
        poly->SetLines(kinds[1]);
        poly->SetPolygons(kinds[2]);
        poly->SetTriangleStrips(kinds[3]);
        const std::pair<int, int> types[] = {{igtl::PolyDataAttribute::POINT_SCALAR, 2},
                                             {igtl::PolyDataAttribute::POINT_NORMAL, 3},
                                             {igtl::PolyDataAttribute::POINT_TENSOR, 9}};
        for (const auto& [type, components] : types)
        {
            igtl::PolyDataAttribute::Pointer attribute = igtl::PolyDataAttribute::New();
            attribute->SetType(type, components);
            attribute->SetName(("attribute" + std::to_string(type)).c_str());
            attribute->SetSize(6);
            std::vector<igtlFloat32> values(size_t(6 * components), 0.5f);
            attribute->SetData(values.data());
            poly->AddAttribute(attribute);
        }
        return packed(*poly);
    }

    // Counts the POLYDATA messages a connection dispatches whose content arrived whole.
    class WholeCounter
    {
    public:
        explicit WholeCounter(Connection& connection)
            : m_slot(connection.signalMessageReceived.connect([this](const IGTL::ParsedMessage& parsed) {
                  auto* poly = dynamic_cast<igtl::PolyDataMessage*>(parsed.message);
                  const bool whole = poly && poly->GetPoints() && poly->GetPoints()->GetNumberOfPoints() == 6 &&
                                     poly->GetTriangleStrips() && poly->GetTriangleStrips()->GetNumberOfCells() == 1 &&
                                     poly->GetNumberOfAttributes() == 3;
                  (whole ? m_whole : m_broken).fetch_add(1);
                  m_arrived.set();
              }))
        {
        }
        ~WholeCounter() { m_slot->disconnect(); }

        // Waits until `count` messages arrived in all.
        bool waitFor(int count) { return m_arrived.waitForCount(count); }
        int whole() const { return m_whole.load(); }
        int broken() const { return m_broken.load(); }

    private:
        std::atomic<int> m_whole{0};
        std::atomic<int> m_broken{0};
        Event m_arrived;
        std::shared_ptr<SignalConnection> m_slot;
    };
}

TEST(IgtlPolyDataReceive, TenThousandMessagesLeaveTheHeapFlat)
{
    RawServer server;
    Connection connection("Poly", "127.0.0.1", server.port(), false, true, false);
    WholeCounter counter(connection);
    ASSERT_TRUE(resolved(connection.openAsync()));
    std::optional<RawPeer> peer = server.accept();
    ASSERT_TRUE(peer && connection.isConnected());

    const Bytes frame = polyDataFrame();
    // A hundred frames a write, so that the loop is the receiver's, not the writes'.
    Bytes batch;
    for (int i = 0; i < 100; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());

    // The first messages settle what the receive path keeps for good (buffers, the thread's arena).
    constexpr int kWarmUp = 500;
    for (int i = 0; i < kWarmUp / 100; ++i)
        ASSERT_TRUE(peer->write(batch));
    ASSERT_TRUE(counter.waitFor(kWarmUp));
    const size_t before = heapInUse();

    constexpr int kMessages = 10000;
    for (int i = 0; i < kMessages / 100; ++i)
        ASSERT_TRUE(peer->write(batch));
    ASSERT_TRUE(counter.waitFor(kWarmUp + kMessages));
    const size_t after = heapInUse();
    EXPECT_EQ(counter.whole(), kWarmUp + kMessages);
    EXPECT_EQ(counter.broken(), 0);
    EXPECT_TRUE(resolved(connection.closeAsync()));

#if !defined(__SANITIZE_ADDRESS__)
    // A leak of a single allocation a message would show as at least 10,000 x 16 bytes; the library's own
    // unpack lost about 1 kB a message.
    EXPECT_LT(after, before + 64 * 1024) << "in use before " << before << " and after " << after;
#else
    // The sanitizer's allocator keeps no glibc counts: the leak check at exit speaks instead.
    (void)before;
    (void)after;
#endif
}
