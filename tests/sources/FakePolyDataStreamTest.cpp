// The simulated poly-data stream and its IO algorithm: default and data-made content, device timestamps at
// several rates, the per-frame moves, colours and normals, the counts set through the configuration (also the
// removal that used to deadlock), and the actions' log lines.
#include "Stream/sources/FakePolyDataStream.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/image/SharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/MeshCreator.h"
#include "Host/mesh/PointCloud.h"
#include "Stream/plugin/CreateStreamAlgorithm.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/sources/FakePolyDataStreamIoAlgorithm.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <future>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    // The cast shares ownership of the collected frame and gives null for a frame of another type.
    // Callers dereference the result unchecked, so pass entries collected from a poly-data stream.
    std::shared_ptr<const PolyDataStreamData> polyData(const FrameCollector::Entry& e)
    {
        return std::dynamic_pointer_cast<const PolyDataStreamData>(e.frame);
    }

    // Changes one whole-number key and repeats the present shape counts in the same record, so the
    // shapes stay as they are while the key changes.
    void setParam(FakePolyDataStream& stream, const char* key, int value)
    {
        Properties record;
        record.setParam(key, value);
        record.setParam("numMeshes", stream.numMeshes());
        record.setParam("numPointClouds", stream.numClouds());
        stream.configure(&record);
    }

    // Does the same for a flag. A bool passed to setParam above would convert to int and enter the
    // record as a number, hence the separate bool parameter.
    void setFlag(FakePolyDataStream& stream, const char* key, bool value)
    {
        Properties record;
        record.setParam(key, value);
        record.setParam("numMeshes", stream.numMeshes());
        record.setParam("numPointClouds", stream.numClouds());
        stream.configure(&record);
    }

    // One vertex is enough to measure a move along x when the same vertex is compared before and
    // after. The mesh must have at least one vertex, since the index is unchecked.
    double firstX(const Mesh& mesh) { return mesh.vertices()[0][0]; }
}

TEST(FakePolyDataStream, DefaultContent)
{
    FakePolyDataStream stream;
    EXPECT_EQ(stream.name(), "Fake PolyData Stream");
    EXPECT_EQ(stream.kind(), Data::KIND_POLY_DATA_STREAM);
    EXPECT_EQ(stream.numMeshes(), 1);
    EXPECT_EQ(stream.numClouds(), 0);
    // The type adds 1 for having meshes and 2 for having point clouds, however many there are: 1
    // here, 2 for clouds alone, 3 for both and 0 for neither.
    EXPECT_EQ(stream.polyDataType(), 1);
    const auto meshes = stream.buildMeshSharedPtr();
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_TRUE(meshes[0]->hasVertexNormals());
    EXPECT_FALSE(meshes[0]->hasVertexColors());
    std::vector<std::string> keys;
    for (const ParameterBase* p : stream.parameters())
        keys.push_back(p->name());
    // The vectors are compared element by element, so the order of the parameters counts as well
    // as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"isMoving", "fps", "applyColors", "applyNormals"}));
    EXPECT_EQ(stream.parameter("fps")->attributes().at("min"), "0");
    EXPECT_EQ(stream.parameter("isMoving")->attributes().at("label"), "Is Moving");
    Properties saved;
    stream.configuration(&saved);
    // The two counts are not among parameters(), yet the saved record carries them after the
    // parameters, marked hidden.
    EXPECT_EQ(saved.params(), (std::vector<std::string>{"isMoving", "fps", "applyColors", "applyNormals",
                                                         "numMeshes", "numPointClouds"}));
    EXPECT_EQ(saved.paramAttributes("numMeshes").at("hidden"), "true");
    uint64_t count = 0;
    EXPECT_TRUE(saved.param("numMeshes", count));
    EXPECT_EQ(count, 1u);
}

// Device timestamps advance by 1000 / fps milliseconds in integers; a rate above 1000 fps runs at 1000 (the
// period of 0 it gave called the worker back at once, and the device time stood still).
TEST(FakePolyDataStream, DeviceTimestamps)
{
    struct Row
    {
        int fps;
        std::vector<uint64_t> timestamps;
    };
    // The integer period is what is added up: 1000 / 30 gives 33, so the third frame reads 66 and
    // not the 67 that rounding 66.7 would give. The row of 2000 runs at 1000, hence steps of 1 ms.
    const Row rows[] = {{20, {0, 50, 100}}, {30, {0, 33, 66}}, {2000, {0, 1, 2}}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.fps);
        FakePolyDataStream stream;
        setParam(stream, "fps", row.fps);
        // The collector is attached before the start, so entry 0 is the run's first frame, whose
        // device timestamp is 0.
        FrameCollector frames(stream, 3);
        ASSERT_TRUE(succeeded(stream.openAsync()));
        // Taken before startAsync, so that any set-up time only lengthens the measured span and
        // cannot make the lower bound below fail.
        const auto startedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(3));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        const auto entries = frames.entries();
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(entries[i].frame->timestampDevice(), row.timestamps[i]) << i;
            EXPECT_EQ(polyData(entries[i])->meshes().size(), 1u);
            EXPECT_TRUE(polyData(entries[i])->pointClouds().empty());
        }
        if (row.fps == 30)
        {
            // The third frame is due two periods after the start, however late the ones before it came (a late
            // frame shortens the step after it, so a single step proves nothing on a busy machine).
            EXPECT_GT(entries[2].stamp - startedAt, std::chrono::milliseconds(60)) << "paced, not back to back";
        }
    }
}

// A rate of 0 that arrives through a record: no frame and no division by zero; the stream stays Running.
TEST(FakePolyDataStream, ZeroRateSendsNothing)
{
    FakePolyDataStream stream;
    setParam(stream, "fps", 0);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    // The wait is expected to run out. At the rate of 50 set below, the same 300 ms would hold
    // about 15 frames.
    EXPECT_FALSE(frames.waitFor(1, std::chrono::milliseconds(300)));
    EXPECT_EQ(stream.currentState(), Stream::Running);
    // The new rate reaches the running stream without a stop and start. The first frame still has
    // device timestamp 0, so the time spent at rate 0 did not advance the device clock.
    setParam(stream, "fps", 50);
    EXPECT_TRUE(frames.waitFor(1));
    EXPECT_EQ(frames.entries()[0].frame->timestampDevice(), 0u);
}

TEST(FakePolyDataStream, MovesColoursAndNormals)
{
    FakePolyDataStream stream;  // already moved once by frame 0 (sin 0 = 0: not at all)
    // The reference position is read after the constructor's own update, and the later offsets are
    // measured from it.
    const double start = firstX(*stream.buildMeshSharedPtr()[0]);
    // sin(frame * pi / 5) has a period of ten frames, and its values for frames 1 to 10 sum to 0,
    // so the tolerance only has to absorb rounding.
    for (uint32_t frame = 1; frame <= 10; ++frame)
        stream.updatePolyData(frame);
    EXPECT_NEAR(firstX(*stream.buildMeshSharedPtr()[0]), start, 1e-9) << "back after a full swing";
    stream.updatePolyData(11);
    // sin(11 * pi / 5) equals sin(pi / 5), about 0.588, which puts the mesh about 11.76 from where
    // it started.
    EXPECT_NEAR(firstX(*stream.buildMeshSharedPtr()[0]) - start, 20 * std::sin(11 * 3.141592653589793 / 5), 1e-9);

    stream.addMesh();
    // The returned meshes are a snapshot: the update that follows must not change them, or the
    // differences below would be 0.
    const auto before = stream.buildMeshSharedPtr();
    stream.updatePolyData(3);
    const auto after = stream.buildMeshSharedPtr();
    const double d0 = firstX(*after[0]) - firstX(*before[0]);
    const double d1 = firstX(*after[1]) - firstX(*before[1]);
    EXPECT_NEAR(d0, -d1, 1e-9) << "two meshes swing in opposition";
    // Two meshes standing still would also satisfy the check for opposite moves, as 0 equals -0,
    // so this one makes sure that they moved. Frame 3 is well away from a zero of the sine.
    EXPECT_GT(std::abs(d0), 1.0);

    // From here on, flags are changed first and an update follows before colours or normals are
    // read, because updatePolyData is what rebuilds the content under the new flags.
    setFlag(stream, "applyColors", true);
    stream.updatePolyData(4);
    EXPECT_TRUE(stream.buildMeshSharedPtr()[0]->hasVertexColors());
    EXPECT_EQ(stream.buildMeshSharedPtr()[0]->vertexColors()[0], Eigen::Vector4f(1, 0, 0, 1));
    setFlag(stream, "applyColors", false);
    setFlag(stream, "applyNormals", false);
    setFlag(stream, "isMoving", false);
    const double still = firstX(*stream.buildMeshSharedPtr()[0]);
    stream.updatePolyData(5);
    EXPECT_FALSE(stream.buildMeshSharedPtr()[0]->hasVertexColors());
    EXPECT_FALSE(stream.buildMeshSharedPtr()[0]->hasVertexNormals());
    EXPECT_EQ(firstX(*stream.buildMeshSharedPtr()[0]), still);
    setFlag(stream, "applyNormals", true);
    stream.addPointCloud();
    stream.updatePolyData(6);
    EXPECT_TRUE(stream.buildMeshSharedPtr()[0]->hasVertexNormals());
    // This snapshot is kept while the flag goes off and on again, and the restored normals are
    // compared with it at the end. It therefore has to stay independent of later updates.
    const auto clouds = stream.buildPointCloudSharedPtr();
    ASSERT_EQ(clouds.size(), 1u);
    // A cloud has one normal for each of its points.
    EXPECT_EQ(clouds[0]->normals().size(), static_cast<size_t>(clouds[0]->size()));
    setFlag(stream, "applyNormals", false);
    stream.updatePolyData(7);
    EXPECT_FALSE(stream.buildPointCloudSharedPtr()[0]->hasNormals());
    setFlag(stream, "applyNormals", true);
    stream.updatePolyData(8);
    EXPECT_EQ(stream.buildPointCloudSharedPtr()[0]->normals(), clouds[0]->normals()) << "the remembered normals";
}

// Before the fix, the removal loop of configure held the stream's mutex and removeMesh took it again: the
// second configure below never returned.
TEST(FakePolyDataStream, CountsThroughConfiguration)
{
    FakePolyDataStream stream;
    // A plain int is enough although configure runs on another thread: run waits until the task is
    // ready, which orders its increments before the reads here.
    int changes = 0;
    stream.signalParametersChanged.connect([&] { ++changes; });
    auto run = [&](const Properties& record) {
        // The async policy is needed: a deferred task would not start by itself, and wait_for
        // would report deferred instead of ready.
        auto done = std::async(std::launch::async, [&] { stream.configure(&record); });
        return done.wait_for(kWait) == std::future_status::ready;
    };
    Properties grow;
    grow.setParam("numMeshes", 3);
    grow.setParam("numPointClouds", 2);
    ASSERT_TRUE(run(grow));
    EXPECT_EQ(stream.numMeshes(), 3);
    EXPECT_EQ(stream.numClouds(), 2);
    EXPECT_EQ(stream.polyDataType(), 3);
    // The signal comes once per shape, not once per record: two meshes added to the default one
    // and two clouds added to none make 4.
    EXPECT_EQ(changes, 4);
    // A record without counts keeps the shapes there are.
    ASSERT_TRUE(run(Properties()));
    EXPECT_EQ(stream.numMeshes(), 3);
    EXPECT_EQ(stream.numClouds(), 2);
    EXPECT_EQ(changes, 4);
    Properties shrink;
    shrink.setParam("numMeshes", 1);
    shrink.setParam("numPointClouds", 0);
    ASSERT_TRUE(run(shrink));
    EXPECT_EQ(stream.numMeshes(), 1);
    EXPECT_EQ(stream.numClouds(), 0);
    // Going from 3 meshes to 1 and from 2 clouds to 0 removes four shapes, which brings the total
    // from 4 to 8.
    EXPECT_EQ(changes, 8);
    Properties negative;
    negative.setParam("numMeshes", -4);
    negative.setParam("numPointClouds", -1);
    ASSERT_TRUE(run(negative));
    // A negative count acts as 0. The one mesh left is removed, which is the ninth change; there
    // was no cloud left to remove.
    EXPECT_EQ(stream.numMeshes(), 0);
    EXPECT_EQ(stream.polyDataType(), 0);
    stream.removeMesh();
    EXPECT_EQ(changes, 9) << "removing from an empty list announces nothing";
}

TEST(FakePolyDataStream, FromData)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> meshes;
        std::vector<std::string> clouds;
        const char* streamName;
        int polyDataType;
    };
    // The stream is named after the first mesh, or after the first cloud if there is no mesh. A
    // second mesh changes neither the name nor the type.
    const Row rows[] = {
        {"one mesh", {"liver"}, {}, "liver Fake Stream", 1},
        {"two meshes", {"first", "second"}, {}, "first Fake Stream", 1},
        {"cloud only", {}, {"points"}, "points Fake Stream", 2},
        {"mesh and cloud", {"m"}, {"c"}, "m Fake Stream", 3},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The list takes plain pointers, so this vector owns the objects. It is declared before
        // the list and the stream and thus outlives both; moving a unique_ptr into it leaves the
        // object at the same address.
        std::vector<std::unique_ptr<Data>> owned;
        DataList list;
        for (const std::string& name : row.meshes)
        {
            auto mesh = MeshCreator::createSphere(3.0, 8, false);
            mesh->setName(name);
            list.add(mesh.get());
            owned.push_back(std::move(mesh));
        }
        for (const std::string& name : row.clouds)
        {
            auto cloud = std::make_unique<PointCloud>(name);
            cloud->setPoints({Eigen::Vector3d(1, 2, 3)});
            list.add(cloud.get());
            owned.push_back(std::move(cloud));
        }
        ASSERT_TRUE(FakePolyDataStream::isCompatible(list));
        FakePolyDataStream stream(list);
        EXPECT_EQ(stream.name(), row.streamName);
        EXPECT_EQ(stream.polyDataType(), row.polyDataType);
        const auto before = stream.buildMeshSharedPtr();
        for (const auto& mesh : before)
            EXPECT_TRUE(mesh->hasVertexNormals());
        // Frame 3 is one at which a moving mesh would be clearly displaced, so equal vertices show
        // that movement is off. In the row with only a cloud both lists are empty and the loop
        // compares nothing.
        stream.updatePolyData(3);
        const auto after = stream.buildMeshSharedPtr();
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(before[i]->vertices(), after[i]->vertices()) << "from data: not moving";
        // Meshes are added before clouds, so owned[0] is a Mesh exactly when the row names one.
        // The static_cast depends on this check.
        if (!row.meshes.empty())
        {
            EXPECT_FALSE(static_cast<Mesh*>(owned[0].get())->hasVertexNormals()) << "the input stays as it was";
        }
        // Counts belong to the generated content. A stream made from data ignores the 5 asked for,
        // keeps the shapes it was given and leaves the count out of its saved record.
        Properties counts;
        counts.setParam("numMeshes", 5);
        stream.configure(&counts);
        EXPECT_EQ(stream.numMeshes(), static_cast<int>(row.meshes.size()));
        Properties saved;
        stream.configuration(&saved);
        EXPECT_FALSE(saved.hasParam("numMeshes"));
    }

    LogCapture log;
    // The braces matter: with round ones the line would declare a function taking a function that
    // returns a DataList. The empty list gives the default single mesh, but under a name different
    // from the default constructor's.
    FakePolyDataStream fallback{DataList()};
    EXPECT_EQ(fallback.name(), "PolyData Fake Stream");
    EXPECT_EQ(fallback.numMeshes(), 1);
    EXPECT_EQ(log.count(2, "",
                        "The DataList given to FakePolyDataStream doesn't have a single Mesh or PointCloud. Using "
                        "default constructor behaviour."),
              1);
}

TEST(FakePolyDataStream, Compatibility)
{
    Mesh mesh("m");
    PointCloud cloud("c");
    SharedImageSet images;
    struct Row
    {
        const char* name;
        DataList list;
        bool compatible;
    };
    // One item of another kind rules the whole list out, even next to a mesh. An empty list
    // passes, as the constructor then falls back to its default content.
    const Row rows[] = {
        {"empty", DataList(), true},
        {"mesh", DataList{&mesh}, true},
        {"cloud", DataList{&cloud}, true},
        {"mesh and cloud", DataList{&mesh, &cloud}, true},
        {"image set", DataList{&images}, false},
        {"mesh and image set", DataList{&mesh, &images}, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FakePolyDataStream::isCompatible(row.list), row.compatible);
        // The outer parentheses keep the commas of the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((CreateStreamAlgorithm<FakePolyDataStream, true, true, true>::createCompatible(row.list, nullptr)),
                  row.compatible);
        // The IO algorithm makes its stream without input, so it accepts an empty list and refuses
        // even a mesh.
        EXPECT_EQ(FakePolyDataStreamIoAlgorithm::createCompatible(row.list, nullptr), row.list.empty());
    }
}

TEST(FakePolyDataStreamIoAlgorithm, ActionsAndLogLines)
{
    LogCapture log;
    FakePolyDataStreamIoAlgorithm algorithm;
    std::vector<std::pair<std::string, std::string>> actions;
    for (const Algorithm::Action& a : algorithm.actions())
    {
        actions.emplace_back(a.id, a.name);
        EXPECT_FALSE(a.flag) << a.id;
    }
    EXPECT_EQ(actions, (std::vector<std::pair<std::string, std::string>>{{"addMesh", "Add mesh"},
                                                                          {"addPointCloud", "Add point cloud"},
                                                                          {"removeMesh", "Remove mesh"},
                                                                          {"removePointCloud", "Remove point cloud"}}));
    // Without a stream, both ways in, by action id and by direct call, leave a status of 0 and no
    // log line.
    EXPECT_EQ(algorithm.runAction("removePointCloud"), 0) << "no stream yet: nothing done, success";
    algorithm.addMesh();
    EXPECT_EQ(algorithm.status(), 0) << "no stream yet: nothing done, success";
    EXPECT_TRUE(log.records().empty());

    // compute creates the stream and leaves it running; from then on the actions have something to
    // work on.
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), 0);
    auto* stream = dynamic_cast<FakePolyDataStream*>(algorithm.stream());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->currentState(), Stream::Running);
    algorithm.addMesh();
    algorithm.addPointCloud();
    algorithm.removeMesh();
    algorithm.removeMesh();
    // The stream starts with one mesh and addMesh makes two, so this third removal finds an empty
    // list. It still logs a line with 0 and leaves the status at 0.
    algorithm.removeMesh();
    algorithm.removePointCloud();
    EXPECT_EQ(algorithm.status(), 0);
    const std::vector<std::string> expected = {
        "FakePolyDataStreamIoAlgorithm addMesh(), number of meshes: 2",
        "FakePolyDataStreamIoAlgorithm addPointCloud(), number of pointclouds: 1",
        "FakePolyDataStreamIoAlgorithm removeMesh(), number of meshes: 1",
        "FakePolyDataStreamIoAlgorithm removeMesh(), number of meshes: 0",
        "FakePolyDataStreamIoAlgorithm removeMesh(), number of meshes: 0",
        "FakePolyDataStreamIoAlgorithm removePointCloud(), number of pointclouds: 0",
    };
    std::vector<std::string> lines;
    // Starting the stream may log too, so the list is narrowed to uncategorised records of level
    // 2. Their order is compared as well.
    for (const Log::Record& r : log.records())
        if (r.level == 2 && r.category.empty())
            lines.push_back(r.message);
    EXPECT_EQ(lines, expected);
}

TEST(FakePolyDataStreamIoAlgorithm, CreateFakePolyDataStreamById)
{
    Mesh first("first");
    first.addVertex(Eigen::Vector3d::Zero());
    // This mesh has no vertices, and the stream is still created and started with it.
    Mesh second("second");
    StreamAlgorithmFactory factory;
    std::unique_ptr<Algorithm> algorithm =
        factory.instantiateAlgorithm("Stream.CreateFakePolyDataStream", DataList{&first, &second});
    ASSERT_NE(algorithm, nullptr);
    algorithm->compute();
    ASSERT_EQ(algorithm->status(), 0);
    auto* base = dynamic_cast<StreamAlgorithmBase*>(algorithm.get());
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->stream(), nullptr);
    EXPECT_EQ(base->stream()->name(), "first Fake Stream");
    EXPECT_EQ(base->stream()->currentState(), Stream::Running);
    // The same mesh listed twice is accepted as well.
    EXPECT_EQ(factory.instantiateAlgorithm("Stream.CreateFakePolyDataStream", DataList{&first, &first}) != nullptr,
              true);
    std::unique_ptr<Algorithm> io = factory.instantiateAlgorithm("Stream.CreateStreamIoFakePolyData", {});
    EXPECT_NE(dynamic_cast<FakePolyDataStreamIoAlgorithm*>(io.get()), nullptr);
}
