// Meshes and point clouds to POLYDATA messages and back. Every message is packed with Pack(), copied into a
// fresh message of the class the receiver creates and unpacked with the CRC checked before it is converted back.
#include "Stream/igtl/DataConversion.h"

#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "IgtlTestSupport.h"
#include "Stream/igtl/ReceivedPolyDataMessage.h"
#include "Stream/igtl/Wire_p.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Packs a message, unpacks it as the receiver's class and hands back the result. EXPECT_TRUE
    // rather than ASSERT_TRUE, because the fatal macros need a function returning void; after a
    // failed unpack the caller therefore gets a null pointer and has to check it.
    igtl::PolyDataMessage::Pointer roundTrip(igtl::PolyDataMessage& message)
    {
        // Wrapping the raw pointer in a second igtl smart pointer takes a reference of its own, so
        // the message outlives the temporary that unpackedAs returns.
        igtl::PolyDataMessage::Pointer back(unpackedAs<IGTL::ReceivedPolyDataMessage>(packed(message)).GetPointer());
        EXPECT_TRUE(back);
        return back;
    }

    // A square of two triangles, with normals and colours when asked.
    Mesh square(bool normals, bool colors)
    {
        // Both faces run counter-clockwise seen from +z, e.g. (1,0,0) x (1,1,0) = (0,0,1) for the
        // first. Turning one around would break the check on recomputed normals.
        Mesh mesh("Square");
        mesh.addVertex({0, 0, 0});
        mesh.addVertex({1, 0, 0});
        mesh.addVertex({1, 1, 0});
        mesh.addVertex({0, 1, 0});
        mesh.addFace({0, 1, 2});
        mesh.addFace({0, 2, 3});
        for (int v = 0; v < 4; ++v)
        {
            if (normals)
                mesh.setVertexNormal(v, {0, 0, 1});
            // Red is 0, 0.25, 0.5, 0.75 for the four vertices: different for each, so a mixed-up
            // order shows, and exact in binary, so colours can be compared with == after the trip.
            if (colors)
                mesh.setVertexColor(v, Eigen::Vector4f(0.25f * v, 0.5f, 1.0f, 0.75f));
        }
        return mesh;
    }

    // Lists name and type in message order, so that one comparison checks the attributes' number,
    // order, names and types.
    std::vector<std::pair<std::string, int>> attributes(igtl::PolyDataMessage& message)
    {
        std::vector<std::pair<std::string, int>> result;
        for (int i = 0; i < message.GetNumberOfAttributes(); ++i)
        {
            igtl::PolyDataAttribute* attribute = message.GetAttribute(static_cast<unsigned int>(i));
            result.emplace_back(attribute->GetName(), attribute->GetType());
        }
        return result;
    }

    // Type and size are set before the data because together they decide how many floats SetData
    // copies: `values` must hold size times components, e.g. 5 RGBA elements need 20 floats and 3
    // normals need 9.
    igtl::PolyDataAttribute::Pointer attribute(int type, const std::string& name, std::vector<float> values,
                                               unsigned int size)
    {
        igtl::PolyDataAttribute::Pointer result = igtl::PolyDataAttribute::New();
        result->SetType(type);
        result->SetName(name.c_str());
        result->SetSize(size);
        result->SetData(values.data());
        return result;
    }

    // A message with `points` points along x and the given cells.
    igtl::PolyDataMessage::Pointer message(int points, const std::vector<std::vector<igtlUint32>>& cells)
    {
        igtl::PolyDataMessage::Pointer result = igtl::PolyDataMessage::New();
        result->SetDeviceName("Poly");
        igtl::PolyDataPointArray::Pointer array = igtl::PolyDataPointArray::New();
        for (int i = 0; i < points; ++i)
            array->AddPoint(float(i), float(i % 2), 0.0f);
        // With no points, or no cells, the array is not set at all, which is how the tests below
        // get a message without polygons. Cell indices go in unchecked, so a test can name points
        // that do not exist.
        if (points > 0)
            result->SetPoints(array);
        if (!cells.empty())
        {
            igtl::PolyDataCellArray::Pointer polygons = igtl::PolyDataCellArray::New();
            // Each cell is copied because `cells` is const while AddCell takes a pointer to
            // non-const indices.
            for (auto cell : cells)
                polygons->AddCell(static_cast<int>(cell.size()), cell.data());
            result->SetPolygons(polygons);
        }
        return result;
    }
}

TEST(IgtlPolyDataConversion, MeshAttributesInOrderAndBack)
{
    struct Case
    {
        const char* what;
        bool normals;
        bool colors;
        std::string tag;
        std::vector<std::pair<std::string, int>> expected;
    };
    // The expected lists fix the order normals, colours, tag. A part that is not there leaves no
    // gap: without normals the colours move up to the first place. Types are the library's
    // numbers: 2 point normals, 4 point RGBA, 0 point scalar.
    const Case cases[] = {
        {"normals, colours, tag", true, true, "label", {{"normals", 2}, {"vertex colors", 4}, {"label", 0}}},
        {"colours first without normals", false, true, "", {{"vertex colors", 4}}},
        {"bare", false, false, "", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Mesh mesh = square(c.normals, c.colors);
        // The name has 25 letters, while the device name field of an OpenIGTLink header holds 20
        // bytes: A to T arrive and U to Y are cut off.
        igtl::PolyDataMessage::Pointer sent = IGTL::meshToIgtl(mesh, "ABCDEFGHIJKLMNOPQRSTUVWXY", c.tag);
        igtl::PolyDataMessage::Pointer back = roundTrip(*sent);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->GetDeviceName()), "ABCDEFGHIJKLMNOPQRST");
        EXPECT_EQ(attributes(*back), c.expected);
        // Index 2 is right only because the one case with a tag also has normals and colours
        // before it. The tag travels as the attribute's name alone, with no elements. A new case
        // with a tag but fewer attributes needs another index.
        if (!c.tag.empty())
        {
            EXPECT_EQ(back->GetAttribute(2)->GetSize(), 0u);
        }

        std::unique_ptr<Mesh> received = IGTL::igtlToMesh(*back);
        ASSERT_TRUE(received);
        // Exact comparison works because the coordinates are 0 and 1, which pass through the
        // message's 32-bit floats unchanged.
        EXPECT_EQ(received->vertices(), mesh.vertices());
        EXPECT_EQ(received->faces(), mesh.faces());
        EXPECT_EQ(received->hasVertexColors(), c.colors);
        if (c.colors)
        {
            EXPECT_EQ(received->vertexColors(), mesh.vertexColors());
        }
        // Normals are recomputed from the faces: the square faces +z.
        ASSERT_TRUE(received->hasVertexNormals());
        // Vertex 2 belongs to both triangles. The check also holds for the cases that sent no
        // normals.
        EXPECT_TRUE(received->vertexNormals()[2].isApprox(Eigen::Vector3d(0, 0, 1)));
    }
}

// Point clouds name their normals "vertex normals", where meshes use "normals". All values here
// are exact in 32-bit floats, so the doubles of the cloud compare equal after the trip.
TEST(IgtlPolyDataConversion, PointCloudRoundTrip)
{
    PointCloud cloud("Cloud");
    cloud.setPoints({{1, 2, 3}, {4, 5, 6}});
    cloud.setNormals({{0, 0, 1}, {0, 1, 0}});
    cloud.setColors({{0.5, 0.25, 1.0}, {0, 0, 0}});
    igtl::PolyDataMessage::Pointer sent = IGTL::pointCloudToIgtl(cloud, "Cloud", "tag");
    igtl::PolyDataMessage::Pointer back = roundTrip(*sent);
    ASSERT_TRUE(back);
    const std::vector<std::pair<std::string, int>> expected{{"vertex normals", 2}, {"vertex colors", 4}, {"tag", 0}};
    EXPECT_EQ(attributes(*back), expected);
    float rgba[9] = {};
    back->GetAttribute(1)->GetNthData(0, rgba);
    // The cloud's colours have three components: the sender adds an alpha of 1, and the way back
    // drops it again, as the comparison of colors() below shows.
    EXPECT_EQ(std::vector<float>(rgba, rgba + 4), (std::vector<float>{0.5f, 0.25f, 1.0f, 1.0f}));

    std::unique_ptr<PointCloud> received = IGTL::igtlToPointCloud(*back);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->points(), cloud.points());
    EXPECT_EQ(received->normals(), cloud.normals());
    EXPECT_EQ(received->colors(), cloud.colors());
}

// The library packs RGBA as 9 floats an element: ours are the 4 colour floats followed by zeros, never bytes read
// past the colour buffer.
TEST(IgtlPolyDataConversion, ColoursArePackedInTheLibraryLayoutFromTheirOwnBuffer)
{
    PointCloud cloud;
    cloud.setPoints({{1, 2, 3}, {4, 5, 6}});
    cloud.setColors({{0.5, 0.25, 1.0}, {0.125, 0.75, 0.0}});
    igtl::PolyDataMessage::Pointer sent = IGTL::pointCloudToIgtl(cloud, "Cloud", "");
    const Bytes body = bodyOf(packed(*sent));
    // 40 bytes of body header, 24 of points, 6 of attribute header, 14 of name and 2 x 9 x 4 = 72
    // of data make 156. The offsets below follow the same sum, so a change to the points or the
    // name moves them all.
    ASSERT_EQ(body.size(), 156u);
    const size_t header = 40 + 2 * 12;
    EXPECT_EQ(body[header], 4);      // type: point RGBA
    EXPECT_EQ(body[header + 1], 9);  // components, as the library writes them
    EXPECT_EQ(IGTL::Wire::readBigEndian32(body.data() + header + 2), 2u);
    const size_t data = header + 6 + 14;  // "vertex colors" and its terminator
    // The two colours lie next to each other: the second starts at float 4, not at float 9 as nine
    // components an element would suggest. The ten floats without an initialiser are zero and
    // stand for the rest of the 18.
    const float expected[18] = {0.5f, 0.25f, 1.0f, 1.0f, 0.125f, 0.75f, 0.0f, 1.0f};
    for (size_t i = 0; i < 18; ++i)
    {
        const uint32_t bits = IGTL::Wire::readBigEndian32(body.data() + data + 4 * i);
        float value;
        // Copies the bits into a float; a pointer cast would break the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        EXPECT_EQ(value, expected[i]) << "float " << i;
    }
    // Packing twice gives the same bytes: the colour attribute is the caller's again after each pack.
    EXPECT_EQ(bodyOf(packed(*sent)), body);
    EXPECT_EQ(sent->GetAttribute(0)->GetType(), 4);
}

// Each block builds its own message, so the blocks do not depend on one another's order.
TEST(IgtlPolyDataConversion, ReceivedCellsAndAttributes)
{
    {
        SCOPED_TRACE("a cell of 2 indices and one naming point 99 are skipped; a quad gives its first three");
        auto m = message(4, {{0, 1}, {0, 1, 99}, {0, 1, 2, 3}, {1, 2, 3}});
        std::unique_ptr<Mesh> mesh = IGTL::igtlToMesh(*roundTrip(*m));
        ASSERT_TRUE(mesh);
        EXPECT_EQ(mesh->numVertices(), 4);
        // Skipped cells leave no empty place, so face numbers are not cell numbers: the fourth
        // cell received becomes face 1.
        EXPECT_EQ(mesh->faces(), (std::vector<Eigen::Vector3i>{{0, 1, 2}, {1, 2, 3}}));
    }
    {
        SCOPED_TRACE("surplus point colours stop at the vertex count; RGBA alone gives colours, no normals read");
        auto m = message(3, {{0, 1, 2}});
        std::vector<float> colors;
        for (int i = 0; i < 5; ++i)
            colors.insert(colors.end(), {0.1f * i, 0.2f, 0.3f, 1.0f});
        // Five colours for three vertices. Red is 0.1 times the index, so vertex 2 must show 0.2;
        // a shift by one would give 0.1 or 0.3.
        m->AddAttribute(attribute(4, "c", colors, 5));
        std::unique_ptr<Mesh> mesh = IGTL::igtlToMesh(*roundTrip(*m));
        ASSERT_TRUE(mesh);
        ASSERT_EQ(mesh->vertexColors().size(), 3u);
        EXPECT_FLOAT_EQ(mesh->vertexColors()[2][0], 0.2f);
    }
    {
        SCOPED_TRACE("cell normals go to each face's first corner");
        auto m = message(4, {{0, 1, 2}, {1, 2, 3}});
        // Three normals for two faces: the third, (0, 0, 1), has no face to go to.
        m->AddAttribute(attribute(0x12, "n", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3));
        std::unique_ptr<Mesh> mesh = IGTL::igtlToMesh(*roundTrip(*m));
        ASSERT_TRUE(mesh);
        EXPECT_TRUE(mesh->hasHalfedgeNormals());
        // Face 0 begins at vertex 0 and face 1 at vertex 1, hence the equal pairs of arguments.
        EXPECT_EQ(mesh->halfedgeNormal(0, 0), Eigen::Vector3d(1, 0, 0));
        EXPECT_EQ(mesh->halfedgeNormal(1, 1), Eigen::Vector3d(0, 1, 0));
    }
    {
        SCOPED_TRACE("points without polygons: no mesh, a point cloud");
        auto m = message(10, {});
        auto back = roundTrip(*m);
        EXPECT_FALSE(IGTL::igtlToMesh(*back));
        std::unique_ptr<PointCloud> cloud = IGTL::igtlToPointCloud(*back);
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud->size(), 10);
    }
    {
        SCOPED_TRACE("point-cloud colours and normals of the wrong size are dropped");
        auto m = message(3, {});
        // Two colours are too few for three points and four normals too many, so both directions
        // are covered. This is stricter than for meshes, where surplus colours are cut to the
        // vertex count.
        m->AddAttribute(attribute(4, "c", {1, 0, 0, 1, 0, 1, 0, 1}, 2));
        m->AddAttribute(attribute(2, "n", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 4));
        std::unique_ptr<PointCloud> cloud = IGTL::igtlToPointCloud(*roundTrip(*m));
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud->size(), 3);
        EXPECT_TRUE(cloud->colors().empty());
        EXPECT_FALSE(cloud->hasNormals());
    }
    {
        SCOPED_TRACE("an empty message gives neither, and leaves a given mesh untouched");
        // Converted directly, with no round trip. The square keeping its two faces shows that a
        // failed conversion does not clear the mesh it was given.
        igtl::PolyDataMessage::Pointer empty = igtl::PolyDataMessage::New();
        Mesh mesh = square(false, false);
        EXPECT_FALSE(IGTL::igtlToMesh(*empty, &mesh));
        EXPECT_EQ(mesh.numFaces(), 2);
        EXPECT_FALSE(IGTL::igtlToPointCloud(*empty));
    }
}
