// The poly-data stream, the poly-data out-stream and the mesh and point-cloud data devices over a raw peer on
// 127.0.0.1. The data devices replace their content on the GUI thread, so the tests run a QCoreApplication.
#include "Stream/igtl/IgtlPolyDataOutStream.h"
#include "Stream/igtl/IgtlPolyDataStream.h"
#include "Stream/igtl/MeshData.h"
#include "Stream/igtl/PointCloudData.h"
#include "Stream/igtl/ReceivedPolyDataMessage.h"

#include "IgtlGuiTestSupport.h"
#include "IgtlTestSupport.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Stream/igtl/DataConversion.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // `points` points along x, and a fan of `triangles` triangles over them.
    igtl::PolyDataMessage::Pointer polyData(const std::string& name, int points, int triangles)
    {
        // The fan needs at least triangles + 2 points, since its last cell names point triangles +
        // 1: 4 points carry 2 triangles. With y = x * x no three points lie on one line, so every
        // triangle has an area. Zero points or triangles leave that array out of the message.
        igtl::PolyDataMessage::Pointer message = igtl::PolyDataMessage::New();
        message->SetDeviceName(name.c_str());
        if (points > 0)
        {
            igtl::PolyDataPointArray::Pointer array = igtl::PolyDataPointArray::New();
            for (int i = 0; i < points; ++i)
                array->AddPoint(float(i), float(i * i), 0.0f);
            message->SetPoints(array);
        }
        if (triangles > 0)
        {
            igtl::PolyDataCellArray::Pointer cells = igtl::PolyDataCellArray::New();
            for (int i = 0; i < triangles; ++i)
            {
                igtlUint32 cell[3] = {0, igtlUint32(i + 1), igtlUint32(i + 2)};
                cells->AddCell(3, cell);
            }
            message->SetPolygons(cells);
        }
        return message;
    }

    Bytes polyDataFrame(const std::string& name, int points, int triangles)
    {
        return packed(*polyData(name, points, triangles));
    }

    // The first vertex lies at x, so a test can tell from the first point of a received message
    // which mesh was sent.
    std::shared_ptr<Mesh> triangle(double x)
    {
        auto mesh = std::make_shared<Mesh>("t");
        mesh->addVertex({x, 0, 0});
        mesh->addVertex({x + 1, 0, 0});
        mesh->addVertex({x, 1, 0});
        mesh->addFace({0, 1, 2});
        return mesh;
    }

    using Frames = StreamFrames<PolyDataStreamData>;

    // An output connection that is not an OpenIGTLink connection.
    class OtherOutput : public OutputConnection
    {
    public:
        // Reports itself open, connected and compatible with every kind of data, so when the
        // out-stream refuses it, the reason can only be the connection's type.
        bool openConnection() override { return true; }
        bool closeConnection() override { return true; }
        bool isConnected() const override { return true; }
        bool isCompatible(Data::Kind) const override { return true; }
    };

    // The returned smart pointer takes its own reference, which keeps the message alive after the
    // temporary from unpackedAs is gone.
    igtl::PolyDataMessage::Pointer receivedPolyData(const Bytes& frame)
    {
        return igtl::PolyDataMessage::Pointer(unpackedAs<IGTL::ReceivedPolyDataMessage>(frame).GetPointer());
    }
}

TEST(IgtlPolyDataStream, WhichMessagesBecomeFrames)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlPolyDataStream stream(&link.connection, "Poly");
    Frames frames(stream);
    Handled handled(link.connection);
    LogWaiter log;

    // Not running: ignored.
    ASSERT_TRUE(link.peer->write(polyDataFrame("Poly", 4, 2)));
    // Waits until the connection has dealt with this message before the stream starts. Otherwise
    // it could still be on its way at the start and become a third frame.
    ASSERT_TRUE(handled.event.waitForCount(1));
    ASSERT_TRUE(resolved(stream.openAsync()));
    ASSERT_TRUE(resolved(stream.startAsync()));

    ASSERT_TRUE(link.peer->write(polyDataFrame("Poly", 4, 2)));      // a mesh
    ASSERT_TRUE(link.peer->write(polyDataFrame("Other", 4, 2)));     // another name
    ASSERT_TRUE(link.peer->write(transformFrame("Poly", 1.0f)));     // another type
    // A device name that continues after a colon still belongs to the stream "Poly". With no
    // polygons, the content becomes a point cloud instead of a mesh.
    ASSERT_TRUE(link.peer->write(polyDataFrame("Poly:sub", 10, 0))); // a point cloud
    ASSERT_TRUE(frames.arrived.waitForCount(2));
    // Only two of the five messages give frames, so waiting for frames alone would not show that
    // the ignored ones had been looked at before the frames are counted.
    ASSERT_TRUE(handled.event.waitForCount(5));
    // An empty message does not unpack on the connection: it is handed to the handler directly.
    igtl::PolyDataMessage::Pointer empty = polyData("Poly", 0, 0);
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // The message is refused with false and adds no frame. The log check below matches the text
    // letter by letter, so it and the stream's log line have to change together.
    EXPECT_FALSE(stream.handleMessage(IGTL::ParsedMessage{empty.GetPointer(), "Poly", "Poly", now, 0.0}));
    const auto all = frames.all();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0]->meshes().size(), 1u);
    EXPECT_TRUE(all[0]->pointClouds().empty());
    EXPECT_EQ(all[0]->meshes()[0]->numVertices(), 4);
    EXPECT_EQ(all[0]->meshes()[0]->numFaces(), 2);
    EXPECT_EQ(all[0]->name(), "Poly");
    EXPECT_GT(all[0]->timestampArrival(), 0u);
    ASSERT_EQ(all[1]->pointClouds().size(), 1u);
    EXPECT_TRUE(all[1]->meshes().empty());
    EXPECT_EQ(all[1]->pointClouds()[0]->size(), 10);
    EXPECT_EQ(log.count(4, "IgtlPolyDataStream", "Receoved polydata message is empty"), 1u);
}

TEST(IgtlPolyDataOutStream, SendsMeshesThenCloudsInAnyState)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlPolyDataOutStream out(link.connection, "Out");
    LogWaiter log;

    // Only built (not started): sent all the same.
    PolyDataStreamData frame(nullptr);
    auto cloud = std::make_shared<PointCloud>();
    cloud->setPoints({{1, 2, 3}});
    // The meshes start at x = 0 and x = 10, which is how their order is recognised on the wire.
    frame.setMeshes({triangle(0), triangle(10)});
    frame.setPointClouds({cloud});
    out.sendStreamData(frame);
    std::vector<igtl::PolyDataMessage::Pointer> received;
    // Each mesh and each cloud travels as a message of its own, so this frame gives three.
    for (int i = 0; i < 3; ++i)
    {
        std::optional<Bytes> bytes = link.peer->readFrame();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(headerName(*bytes), "Out");
        received.push_back(receivedPolyData(*bytes));
        ASSERT_TRUE(received.back());
        EXPECT_EQ(received.back()->GetNumberOfAttributes(), 0);  // no tag
    }
    igtlFloat32 p[3];
    received[0]->GetPoints()->GetPoint(0, p);
    EXPECT_EQ(p[0], 0.0f);
    received[1]->GetPoints()->GetPoint(0, p);
    EXPECT_EQ(p[0], 10.0f);
    // The third message is the cloud. Both a missing polygon array and an empty one count as
    // having no polygons.
    EXPECT_TRUE(!received[2]->GetPolygons() || received[2]->GetPolygons()->GetNumberOfCells() == 0);
    EXPECT_EQ(log.count(4, "IgtlPolyDataOutStream", "Failed to send Stream Data"), 0u);

    // Nothing to send, and a frame of another kind: one line each.
    out.sendStreamData(PolyDataStreamData(nullptr));
    out.sendStreamData(ImageStreamData(nullptr));
    // The counts are running totals for the whole test: 2 here and 3 at the end. The frame sent
    // over the foreign connection adds a single line although it holds three items, and the direct
    // sendMesh call adds none.
    EXPECT_EQ(log.count(4, "IgtlPolyDataOutStream", "Failed to send Stream Data"), 2u);

    // Over an output connection of another kind nothing is sent.
    OtherOutput other;
    IGTL::IgtlPolyDataOutStream foreign(other, "Out");
    EXPECT_FALSE(foreign.sendMesh(*triangle(0), ""));
    foreign.sendStreamData(frame);
    EXPECT_EQ(log.count(4, "IgtlPolyDataOutStream", "Failed to send Stream Data"), 3u);
}

TEST(IgtlPointCloudData, ReplacesItsPointsAndSendsWhatItIsGiven)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::PointCloudData data(link.connection, "Cloud");
    int emissions = 0;
    // A plain int is enough, since the signal is raised on the GUI thread, which is also the
    // thread running this test.
    auto slot = data.signalDataReceived.connect([&](bool value) { emissions += value ? 1 : 0; });
    ASSERT_TRUE(link.peer->write(polyDataFrame("Cloud", 5, 0)));
    ASSERT_TRUE(link.peer->write(polyDataFrame("Cloud", 0, 0)));  // no points: ignored
    ASSERT_TRUE(link.peer->write(polyDataFrame("Cloud", 3, 0)));
    ASSERT_TRUE(spinUntil([&] { return emissions == 2; }));
    // Runs whatever is still queued, so that a late third emission for the message without points
    // would show in the count below.
    ASSERT_TRUE(drainGuiThread());
    // 3 and not 5 + 3 = 8: new points replace the old ones and are not added to them.
    EXPECT_EQ(data.size(), 3);
    EXPECT_EQ(emissions, 2);

    PointCloud given;
    given.setPoints({{7, 8, 9}, {1, 1, 1}});
    EXPECT_TRUE(data.sendData(&given));
    Mesh notACloud;
    EXPECT_FALSE(data.sendData(&notACloud));
    EXPECT_FALSE(data.sendData(nullptr));
    // Only the first of the three calls sends. Its two points also tell the given cloud from the
    // three points the device itself holds.
    std::optional<Bytes> bytes = link.peer->readFrame();
    ASSERT_TRUE(bytes);
    igtl::PolyDataMessage::Pointer sent = receivedPolyData(*bytes);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->GetPoints()->GetNumberOfPoints(), 2);
    // `emissions` is destroyed before `data`, so the slot that refers to it is disconnected first.
    slot->disconnect();
}

TEST(IgtlMeshData, HoldsTheLatestMeshReadOnTheGuiThread)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::MeshData data(link.connection, "Mesh");
    // Holds one entry for each signal, true if it came on the GUI thread. Its size therefore
    // counts the replacements as well.
    std::vector<bool> onGuiThread;
    auto slot = data.signalDataReceived.connect(
        [&](bool) { onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread()); });

    // Two meshes (4, then 3 points): the second only.
    ASSERT_TRUE(link.peer->write(polyDataFrame("Mesh", 4, 2)));
    ASSERT_TRUE(link.peer->write(polyDataFrame("Mesh", 10, 0)));  // no polygons: ignored
    ASSERT_TRUE(link.peer->write(polyDataFrame("Mesh", 3, 1)));
    ASSERT_TRUE(spinUntil([&] { return onGuiThread.size() == 2; }));
    EXPECT_EQ(data.numVertices(), 3);
    EXPECT_EQ(data.numFaces(), 1);

    // The GUI thread reads the mesh the whole time while 100 more arrive.
    constexpr int kCount = 100;
    std::thread writer([&] {
        // Some frames have more triangles than their points allow: i = 5 gives 3 points and 3
        // triangles, whose cells name points up to 4. Cells beyond the points are skipped in
        // conversion, but the first one, (0, 1, 2), is valid with 3 points or more, so every frame
        // still gives a mesh and a signal.
        for (int i = 0; i < kCount; ++i)
            link.peer->write(polyDataFrame("Mesh", 3 + i % 5, 1 + i % 3));
    });
    size_t reads = 0;
    // The second function reads the mesh between turns of the event loop. As replacements run on
    // this same thread, faces and vertices always belong to the same mesh while it reads.
    const bool done = spinUntil([&] { return onGuiThread.size() == 2 + kCount; },
                                [&] {
                                    for (const Eigen::Vector3i& face : data.faces())
                                        reads += face[2] < data.numVertices() ? 1 : 0;
                                });
    // Joined before the assertion: ASSERT_TRUE returns on failure, and destroying a thread that is
    // still joinable ends the program.
    writer.join();
    ASSERT_TRUE(done) << onGuiThread.size();
    // Guards against a loop that never read a face, which would leave the test passing without
    // having tested anything.
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(onGuiThread, std::vector<bool>(2 + kCount, true));
    // The last frame has i = 99: 3 + 99 % 5 = 7 points and 1 + 99 % 3 = 1 triangle.
    EXPECT_EQ(data.numVertices(), 3 + (kCount - 1) % 5);
    EXPECT_EQ(data.numFaces(), 1 + (kCount - 1) % 3);

    Mesh given = *triangle(5);
    EXPECT_TRUE(data.sendData(&given));
    std::optional<Bytes> bytes = link.peer->readFrame();
    ASSERT_TRUE(bytes);
    igtl::PolyDataMessage::Pointer sent = receivedPolyData(*bytes);
    ASSERT_TRUE(sent);
    igtlFloat32 p[3];
    sent->GetPoints()->GetPoint(0, p);
    // The mesh the device holds starts at x = 0, so 5 proves that the given mesh was sent.
    EXPECT_EQ(p[0], 5.0f);
    slot->disconnect();
}

TEST(IgtlMeshData, DestroyedWithReplacementsPending)
{
    Link link;
    ASSERT_TRUE(link.ready());
    Handled handled(link.connection);
    // Declared outside the block so that it outlives both devices: a callback arriving after their
    // end would still have a counter to raise, and the last check would see it.
    std::atomic<int> emissions{0};
    {
        IGTL::MeshData mesh(link.connection, "Mesh");
        // Takes the same name as the mesh device, so each message concerns both; its 4 points and
        // 2 triangles suit either kind.
        IGTL::PointCloudData cloud(link.connection, "Mesh");
        auto meshSlot = mesh.signalDataReceived.connect([&](bool) { ++emissions; });
        auto cloudSlot = cloud.signalDataReceived.connect([&](bool) { ++emissions; });
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(link.peer->write(polyDataFrame("Mesh", 4, 2)));
        // Waits without turning the event loop, unlike spinUntil, so the replacements stay queued
        // until the devices are destroyed.
        ASSERT_TRUE(handled.event.waitForCount(20));
        // Every replacement is queued; none has run, since the event loop has not turned.
        EXPECT_EQ(mesh.numVertices(), 0);
    }
    // Only now does the event loop turn. Whatever was queued for the destroyed devices has to come
    // to nothing, without a signal and without touching them.
    ASSERT_TRUE(drainGuiThread());
    EXPECT_EQ(emissions.load(), 0);
}

int main(int argc, char** argv)
{
    // Needs its own main, because the application object must exist before the tests run. It is
    // created on the thread that runs them, which makes this the GUI thread the tests compare
    // against.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
