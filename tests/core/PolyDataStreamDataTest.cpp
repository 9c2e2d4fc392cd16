// The poly-data frame and stream base: the deep copy that keeps only the stream, polyDataStream() for every
// kind of producer, and the stream kind.
#include "Stream/core/PolyDataStreamData.h"

#include "Stream/core/PolyDataStream.h"
#include "tests/core/ImageStreamTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // A producer that does no work: its hooks report success at once and doWork() asks for no
    // further call. The tests here never open or start it; they use only its address and its kind.
    class TestPolyDataStream : public PolyDataStream
    {
    public:
        TestPolyDataStream() : PolyDataStream("Test poly-data stream") {}
        // Closing belongs in this destructor because the overrides below are out of reach once the
        // base destructor runs. The wait gives up after ten seconds.
        ~TestPolyDataStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    // The offset is the x of all three vertices, so it tells meshes apart: triangle(5) has
    // (5,0,0), (5,1,0) and (5,0,1).
    std::shared_ptr<const Mesh> triangle(double offset)
    {
        auto mesh = std::make_shared<Mesh>("triangle");
        mesh->addVertex({offset, 0, 0});
        mesh->addVertex({offset, 1, 0});
        mesh->addVertex({offset, 0, 1});
        mesh->addFace({0, 1, 2});
        return mesh;
    }
} // namespace

TEST(PolyDataStreamData, NewFrameIsEmpty)
{
    TestPolyDataStream stream;
    PolyDataStreamData frame(&stream);
    EXPECT_EQ(frame.stream(), &stream);
    EXPECT_EQ(frame.name(), "");
    EXPECT_TRUE(frame.meshes().empty());
    EXPECT_TRUE(frame.pointClouds().empty());
    EXPECT_EQ(frame.timestampArrival(), 0u);
    EXPECT_EQ(frame.timestampDevice(), 0u);
    EXPECT_TRUE(frame.components().empty());
}

TEST(PolyDataStreamData, CopyDeepCopiesContentAndKeepsOnlyTheStream)
{
    TestPolyDataStream stream;
    PolyDataStreamData frame(&stream);
    // Name, timestamps and component all get non-default values, so the checks for empty and 0
    // below would catch a copy that carried them over.
    frame.setName("scan");
    frame.setMeshes({triangle(0), triangle(5)});
    auto cloud = std::make_shared<PointCloud>();
    cloud->setPoints({{1, 2, 3}, {4, 5, 6}});
    frame.setPointClouds({cloud});
    frame.setTimestampArrival(uint64_t{1000});
    frame.setTimestampDevice(2000);
    frame.components().add(std::make_unique<Tag>(3));

    // Both ways of copying are held to the same checks: the copy constructor, and clone() through
    // the base pointer, where the cast also proves that the derived type survives.
    const PolyDataStreamData copy(frame);
    std::unique_ptr<StreamData> cloned = frame.clone();
    const auto* clone = dynamic_cast<const PolyDataStreamData*>(cloned.get());
    ASSERT_NE(clone, nullptr);

    for (const PolyDataStreamData* c : {&copy, clone})
    {
        EXPECT_EQ(c->stream(), &stream);
        EXPECT_EQ(c->name(), "");
        EXPECT_EQ(c->timestampArrival(), 0u);
        EXPECT_EQ(c->timestampDevice(), 0u);
        EXPECT_TRUE(c->components().empty());
        ASSERT_EQ(c->meshes().size(), 2u);
        for (size_t i = 0; i < 2; ++i)
        {
            // Different pointers with equal vertices and faces are what make the copy deep;
            // sharing the mesh would fail here.
            EXPECT_NE(c->meshes()[i], frame.meshes()[i]) << "a distinct object";
            EXPECT_EQ(c->meshes()[i]->vertices(), frame.meshes()[i]->vertices());
            EXPECT_EQ(c->meshes()[i]->faces(), frame.meshes()[i]->faces());
        }
        ASSERT_EQ(c->pointClouds().size(), 1u);
        EXPECT_NE(c->pointClouds()[0], frame.pointClouds()[0]);
        EXPECT_EQ(c->pointClouds()[0]->points(), cloud->points());
    }
}

TEST(PolyDataStreamData, CopyKeepsANullEntryInsteadOfCrashing)
{
    PolyDataStreamData frame(nullptr);
    // The null comes first, so the copy must both keep its slot and go on to the real mesh behind
    // it.
    frame.setMeshes({nullptr, triangle(1)});
    const PolyDataStreamData copy(frame);
    ASSERT_EQ(copy.meshes().size(), 2u);
    EXPECT_EQ(copy.meshes()[0], nullptr);
    EXPECT_EQ(copy.meshes()[1]->numFaces(), 1);
}

TEST(PolyDataStreamData, SettersReplaceThePreviousLists)
{
    PolyDataStreamData frame(nullptr);
    frame.setMeshes({triangle(0), triangle(1)});
    frame.setMeshes({triangle(2)});
    ASSERT_EQ(frame.meshes().size(), 1u);
    // Appending would have left three meshes; x = 2.0 shows that the one left is triangle(2).
    EXPECT_EQ(frame.meshes()[0]->vertices()[0].x(), 2.0);
}

TEST(PolyDataStreamData, PolyDataStreamIsTheProducerOnlyWhenItIsOne)
{
    TestPolyDataStream polyStream;
    ScriptedImageStream imageStream;
    EXPECT_EQ(polyStream.kind(), 13);
    EXPECT_EQ(PolyDataStreamData(&polyStream).polyDataStream(), &polyStream);
    // Null comes back for a producer of another type as well as for no producer, so the result
    // alone does not tell the two apart.
    EXPECT_EQ(PolyDataStreamData(&imageStream).polyDataStream(), nullptr);
    EXPECT_EQ(PolyDataStreamData(nullptr).polyDataStream(), nullptr);
}
