// The CPU path of the expression engine: node queries, dispatch by pixel type, the element rules of the two
// trees (the worked disc example, coordinate kinds, the checker's cells), the fork rule and its broadcast
// cache, and the rejection of trees that would read past their constants. No thread here has an OpenGL
// context, so every assignment runs on the CPU.
#include "Stream/imagemath/Expressions.h"

#include "ImageMathTestSupport.h"

#include <gtest/gtest.h>


#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

using namespace Veltrano;
using namespace Veltrano::ImageMath;
using namespace Veltrano::ImageMath::internal;
using namespace Veltrano::ImageMathTest;

namespace
{
    using S = Scalar<double>;

    // A representation of its own kind, to see which representations an assignment marks as out of date.
    class ProbeImage : public Image
    {
    public:
        using Image::Image;
        Location location() const override { return CUSTOM; }
    };

    // A memory image of a class the engine does not know.
    class ForeignImage : public MemImage
    {
    public:
        explicit ForeignImage(const ImageDescriptor& d) : MemImage(d), m_bytes(d.numElements(), 7) {}
        std::unique_ptr<MemImage> clone() const override { return std::make_unique<ForeignImage>(m_descriptor); }
        void* rawPointer() override { return m_bytes.data(); }
        const void* rawPointer() const override { return m_bytes.data(); }
        int elementSize() const override { return 1; }

    private:
        std::vector<uint8_t> m_bytes;
    };

    template <typename T>
    const T* elements(const SharedImage& image)
    {
        auto* typed = dynamic_cast<TypedImage<T>*>(image.sharedMem().get());
        return typed ? typed->pointer() : nullptr;
    }

    // A constant 1 that notes the largest team that evaluated it.
    struct TeamProbe : Scalar<double>
    {
        explicit TeamProbe(std::atomic<int>* largest) : Scalar<double>(1.0), largest(largest) {}
        template <typename U>
        TeamProbe convertToMemImgExpr() const
        {
            return *this;
        }
        double value(const Position& p) const
        {
            int seen = largest->load();
            const int team = CpuTeam::currentTeamSize();
            while (team > seen && !largest->compare_exchange_weak(seen, team))
            {
            }
            return Scalar<double>::value(p);
        }
        std::atomic<int>* largest;
    };

    struct Queries
    {
        ImageDescriptor descriptor;
        int32_t images;
        int32_t strategy;
    };

    template <typename E>
    Queries ask(const E& node)
    {
        return Queries{node.imgDesc(), node.numImgs(), node.deviceStrategy()};
    }
}

// The descriptor, image count and device strategy of the node kinds, with the strategy's edge cases: images
// of int, unsigned int or double elements and of more than four channels refuse the GPU, broadcasts of more
// than four channels too, and a root requesting 1 reports at most 1.
TEST(ImageMathNodes, Queries)
{
    auto ubyte4 = memoryImage(descriptor(PixelType::UByte, 8, 6, 1, 4));
    auto int1 = memoryImage(descriptor(PixelType::Int, 8, 6, 1, 1));
    auto double1 = memoryImage(descriptor(PixelType::Double, 8, 6, 1, 1));
    auto float5 = memoryImage(descriptor(PixelType::Float, 8, 6, 1, 5));
    auto uint2 = memoryImage(descriptor(PixelType::UInt, 8, 6, 1, 2));
    const Coordinates<SharedImage> coordinates(*ubyte4, PixelCoordinates);
    using Coords = Coordinates<SharedImage>;

    struct Row
    {
        const char* name;
        std::function<Queries()> node;
        int channels;
        PixelType type;
        int width;
        int32_t images;
        int32_t strategy;
    };
    const Row rows[] = {
        {"scalar", [] { return ask(S(2)); }, 1, PixelType::Double, 1, 0, 2},
        {"channel-wise 4", [] { return ask(ChannelWiseScalar<double, 4>({1, 2, 3, 4})); }, 4, PixelType::Double, 1, 0,
         2},
        {"coordinates", [&] { return ask(coordinates); }, 3, PixelType::UByte, 8, 1, 2},
        {"array ubyte 4", [&] { return ask(Array<SharedImage>(*ubyte4)); }, 4, PixelType::UByte, 8, 1, 2},
        {"over int", [&] { return ask(BinaryOpTpl<ImgOps::add, S, Array<SharedImage>>(S(1), Array<SharedImage>(*int1), {})); },
         1, PixelType::Double, 8, 1, 0},
        {"over uint", [&] { return ask(BinaryOpTpl<ImgOps::add, S, Array<SharedImage>>(S(1), Array<SharedImage>(*uint2), {})); },
         2, PixelType::Double, 8, 1, 0},
        {"over double", [&] { return ask(BinaryOpTpl<ImgOps::add, S, Array<SharedImage>>(S(1), Array<SharedImage>(*double1), {})); },
         1, PixelType::Double, 8, 1, 0},
        {"over float 5", [&] { return ask(BinaryOpTpl<ImgOps::add, S, Array<SharedImage>>(S(1), Array<SharedImage>(*float5), {})); },
         5, PixelType::Double, 8, 1, 0},
        {"over ubyte 4", [&] { return ask(BinaryOpTpl<ImgOps::mult, S, Array<SharedImage>>(S(1), Array<SharedImage>(*ubyte4), {})); },
         4, PixelType::Double, 8, 1, 2},
        {"comparison", [&] { return ask(BinaryOpTpl<ImgOps::less, Coords, S>(coordinates, S(1), {})); }, 3,
         PixelType::UByte, 8, 1, 2},
        {"root 1 over 2s", [&] { return ask(DeviceStrategyWrapperTpl<Coords>(coordinates, 1)); }, 3, PixelType::UByte, 8,
         1, 1},
        {"root 1 over 0", [&] { return ask(DeviceStrategyWrapperTpl<Array<SharedImage>>(Array<SharedImage>(*int1), 1)); },
         1, PixelType::Int, 8, 1, 0},
        {"broadcast 4", [] { return ask(BroadcastChannelsTpl<S>(S(1), 4)); }, 4, PixelType::Double, 1, 0, 2},
        {"broadcast 5", [] { return ask(BroadcastChannelsTpl<S>(S(1), 5)); }, 5, PixelType::Double, 1, 0, 0},
        {"reduction", [&] { return ask(ChannelReductionTpl<ImgOps::add, Coords>(coordinates, {})); }, 1,
         PixelType::Double, 8, 1, 2},
        {"reduction of floats",
         [&] { return ask(ChannelReductionTpl<ImgOps::add, CastWrapperTpl<Coords, float>>(CastWrapperTpl<Coords, float>(coordinates), {})); },
         1, PixelType::Float, 8, 1, 2},
        {"pow2", [&] { return ask(UnaryOpTpl<ImgOps::pow2, Coords>(coordinates, {})); }, 3, PixelType::Double, 8, 1, 2},
        {"typed array", [&] { return ask(Array<SharedImage>(*ubyte4).convertToMemImgExpr<unsigned char>()); }, 4,
         PixelType::UByte, 8, 1, 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const Queries q = row.node();
        EXPECT_EQ(q.descriptor.channels, row.channels);
        EXPECT_EQ(q.descriptor.pixelType, row.type);
        EXPECT_EQ(q.descriptor.width, row.width);
        EXPECT_EQ(q.images, row.images);
        EXPECT_EQ(q.strategy, row.strategy);
    }

    EXPECT_EQ((ChannelReductionTpl<ImgOps::add, Coords>(coordinates, {}).reducedChannels()), 3);
    EXPECT_THROW(BroadcastChannelsTpl<S>(S(1), -1), std::length_error);
    // A selection whose first alternative has one channel combines the condition with one channel.
    const SelectTpl<BinaryOpTpl<ImgOps::less, Coords, S>, S, S> select(
        BinaryOpTpl<ImgOps::less, Coords, S>(coordinates, S(1), {}), S(1), S(0));
    EXPECT_EQ(select.conditionDescriptor().channels, 3);
    EXPECT_EQ(select.imgDesc().channels, 1);
    // With four channels in the first alternative the three-channel condition is stretched to four.
    const SelectTpl<BinaryOpTpl<ImgOps::less, Coords, S>, ChannelWiseScalar<double, 4>, S> four(
        BinaryOpTpl<ImgOps::less, Coords, S>(coordinates, S(1), {}), ChannelWiseScalar<double, 4>({1, 2, 3, 4}), S(0));
    EXPECT_EQ(four.imgDesc().channels, 4);
    EXPECT_EQ(four.conditionDescriptor().channels, 3);
    // The two trees of the stream.
    const FrameInputs in = frameInputs(ubyte4->descriptor(), 0);
    const auto checker = makeCheckerPattern(coordinates, in.amplitude, in.cellSize, in.threshold, in.levelScale, 4);
    EXPECT_EQ(checker.deviceStrategy(), 1);
    EXPECT_EQ(checker.numImgs(), 1);
    EXPECT_EQ(checker.imgDesc().channels, 4);
    EXPECT_EQ(checker.imgDesc().pixelType, PixelType::Double);
    const auto disc = makeDiscOverlay(*ubyte4, coordinates, in.discs[0].centre, 4, 4, 10, in.colour, in.indices, 0.5, 0);
    EXPECT_EQ(disc.deviceStrategy(), 1);
    EXPECT_EQ(disc.imgDesc().channels, 4);
    const Coordinates<SharedImage> intCoordinates(*int1, PixelCoordinates);
    EXPECT_EQ(makeDiscOverlay(*int1, intCoordinates, in.discs[0].centre, 4, 4, 10, in.colour, {0}, 0.5, 0)
                  .deviceStrategy(),
              0);
}

// A binary node's copy is built anew from its operands; a broadcast's copy carries its cache slots along,
// while the conversion for the CPU path builds a fresh cache.
TEST(ImageMathNodes, CopiesAndConversion)
{
    auto image = memoryImage(descriptor(PixelType::Float, 4, 3, 1, 2));
    const Coordinates<SharedImage> coordinates(*image, PixelCoordinates);
    const auto checker = makeCheckerPattern(coordinates, 1, 2, 0.5, 1, 2);
    auto typed = checker.convertToMemImgExpr<float>();
    auto target = Array<SharedImage>(*image).convertToMemImgExpr<float>();
    target = typed;
    const auto& cache = typed.operandExpr().rhsExpr().cacheSlots();
    ASSERT_FALSE(cache.empty());
    EXPECT_NE(cache[0].key, -1);
    const auto copy = typed;
    EXPECT_EQ(copy.operandExpr().rhsExpr().cacheSlots()[0].key, cache[0].key);
    const auto again = checker.convertToMemImgExpr<float>();
    for (const auto& slot : again.operandExpr().rhsExpr().cacheSlots())
        EXPECT_EQ(slot.key, -1);
    EXPECT_EQ(sizeof(BroadcastCacheSlot), 64u);
}

// The typed target of the CPU path: named afresh, strategy 0, sampling settings of the source.
TEST(ImageMathDispatch, TypedTarget)
{
    auto image = memoryImage(descriptor(PixelType::UByte, 4, 3, 1, 1));
    Array<SharedImage> source(*image);
    EXPECT_TRUE(source.setMagFilter(MagFilter::Linear));
    EXPECT_FALSE(source.setMagFilter(MagFilter::Linear));
    EXPECT_TRUE(source.setWrap(Wrap::Repeat));
    source.evalString(true);
    EXPECT_EQ(source.glslName(), "image0");
    const auto typed = source.convertToMemImgExpr<unsigned char>();
    EXPECT_EQ(typed.glslName(), "uninitialized");
    EXPECT_EQ(typed.deviceStrategy(), 0);
    EXPECT_EQ(typed.magFilter(), MagFilter::Linear);
    EXPECT_EQ(typed.wrap(), Wrap::Repeat);
    EXPECT_EQ(typed.pointer(), elements<unsigned char>(*image));
    EXPECT_EQ(source.convertToMemImgExpr<float>().pointer(), nullptr);
}

// Which element type an assignment computes in, and what it marks. A probe representation tells whether the
// memory was marked as the newest: marking puts every other representation out of date.
TEST(ImageMathDispatch, ByPixelType)
{
    auto withProbe = [](std::unique_ptr<SharedImage> image) {
        image->addOrReplaceRepresentation(std::make_shared<ProbeImage>(image->descriptor()), false);
        return image;
    };
    const FrameInputs in{};
    auto checker = [&](SharedImage& image) {
        const Coordinates<SharedImage> coordinates(image, PixelCoordinates);
        Array<SharedImage> target(image);
        target = makeCheckerPattern(coordinates, 0.30000000000000004, 4, 0.5, 100, image.descriptor().channels);
    };

    {
        SCOPED_TRACE("double");
        auto image = withProbe(memoryImage(descriptor(PixelType::Double, 8, 1, 1, 1)));
        checker(*image);
        // q = 4: x = 3 and 7 lie beyond the middle of their cells, x = 2 exactly on it.
        EXPECT_EQ(elements<double>(*image)[2], 0.0);
        EXPECT_EQ(elements<double>(*image)[7], 30.000000000000004);
        EXPECT_FALSE(image->isCurrent(typeid(ProbeImage)));
    }
    {
        SCOPED_TRACE("unsigned byte");
        auto image = withProbe(memoryImage(descriptor(PixelType::UByte, 8, 1, 1, 1)));
        checker(*image);
        EXPECT_EQ(elements<unsigned char>(*image)[7], 30);
        EXPECT_FALSE(image->isCurrent(typeid(ProbeImage)));
    }
    {
        SCOPED_TRACE("half float takes the float path");
        auto image = withProbe(memoryImage(descriptor(PixelType::HalfFloat, 8, 1, 1, 1)));
        checker(*image);
        EXPECT_EQ(elements<float>(*image)[7], 30.000000000000004f);
        EXPECT_FALSE(image->isCurrent(typeid(ProbeImage)));
    }
    {
        SCOPED_TRACE("a pixel type without an element type: unchanged, marked");
        ImageDescriptor d(static_cast<PixelType>(0x1234), 8, 1, 1, 1);
        auto image = withProbe(std::make_unique<SharedImage>(std::make_unique<ForeignImage>(d)));
        checker(*image);
        EXPECT_EQ(static_cast<const uint8_t*>(image->sharedMem()->rawPointer())[7], 7);
        EXPECT_FALSE(image->isCurrent(typeid(ProbeImage)));
    }
    {
        SCOPED_TRACE("a memory image of a foreign class: skipped, unchanged, marked");
        auto image = withProbe(std::make_unique<SharedImage>(
            std::make_unique<ForeignImage>(ImageDescriptor(PixelType::UByte, 8, 1, 1, 1))));
        checker(*image);
        EXPECT_EQ(static_cast<const uint8_t*>(image->sharedMem()->rawPointer())[7], 7);
        EXPECT_FALSE(image->isCurrent(typeid(ProbeImage)));
    }
    {
        SCOPED_TRACE("no representation: nothing happens");
        SharedImage empty;
        checker(empty);
        EXPECT_TRUE(empty.empty());
    }
}

// Element (x 1, y 2, z 0, c 2) of a three-channel image of width 4 is at index 29; coordinates of kind 3 put
// x, y and z in channels 0 to 2.
TEST(ImageMathCpu, IndexLayout)
{
    auto image = memoryImage(descriptor(PixelType::Double, 4, 3, 1, 3));
    Array<SharedImage> target(*image);
    const Coordinates<SharedImage> coordinates(*image, PixelCoordinates);
    target = DeviceStrategyWrapperTpl<BinaryOpTpl<ImgOps::add, Coordinates<SharedImage>, S>>(
        BinaryOpTpl<ImgOps::add, Coordinates<SharedImage>, S>(coordinates, S(0.25), {}), 1);
    const double* e = elements<double>(*image);
    EXPECT_EQ(e[27], 1.25);
    EXPECT_EQ(e[28], 2.25);
    EXPECT_EQ(e[29], 0.25);
}

// Every coordinate kind through the coordinate data built from parts: kind 1 centred and scaled by the
// spacing, kind 2 as (index + 0.5) / size, kind 0 through a matrix, 1.0 beyond the third channel, and the
// flag's row projection in every channel.
TEST(ImageMathCpu, CoordinateKinds)
{
    ImageDescriptor d(PixelType::Double, 4, 2, 1, 4);
    d.spacing = Eigen::Vector3d(0.5, 2.0, 1.0);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 0) = 2.0;
    m(0, 3) = 10.0;
    m(1, 0) = 1.0;
    auto evaluate = [&](CoordinateType kind, bool flag, const Eigen::Vector4d& v) {
        TypedImage<double> image(d);
        using C = Coordinates<const TypedImage<double>>;
        SharedImage owner(d);
        Array<TypedImage<double>, double, false> target(&image, false, Array<SharedImage>(owner));
        target = DeviceStrategyWrapperTpl<C>(C({d}, {m}, {}, v, flag, kind), 1);
        return std::vector<double>(image.pointer(), image.pointer() + d.numElements());
    };
    auto at = [&](const std::vector<double>& e, int x, int y, int c) { return e[elementIndex(d, x, y, 0, c)]; };

    const auto centred = evaluate(CenteredCoordinates, false, {});
    EXPECT_EQ(at(centred, 0, 0, 0), -0.75);
    EXPECT_EQ(at(centred, 1, 0, 0), -0.25);
    EXPECT_EQ(at(centred, 2, 0, 0), 0.25);
    EXPECT_EQ(at(centred, 3, 0, 0), 0.75);
    EXPECT_EQ(at(centred, 0, 1, 1), 1.0);
    EXPECT_EQ(at(centred, 0, 1, 2), 0.0);
    EXPECT_EQ(at(centred, 0, 1, 3), 1.0);

    const auto texture = evaluate(TextureCoordinates, false, {});
    EXPECT_EQ(at(texture, 0, 0, 0), 0.125);
    EXPECT_EQ(at(texture, 3, 1, 0), 0.875);
    EXPECT_EQ(at(texture, 3, 1, 1), 0.75);
    EXPECT_EQ(at(texture, 3, 1, 2), 0.5);

    const auto pixel = evaluate(PixelCoordinates, false, {});
    EXPECT_EQ(at(pixel, 3, 1, 0), 3.0);
    EXPECT_EQ(at(pixel, 3, 1, 1), 1.0);
    EXPECT_EQ(at(pixel, 3, 1, 3), 1.0);

    const auto world = evaluate(WorldCoordinates, false, {});
    // Pixel (3, 1): metric (0.75, 1.0, 0.0); x' = 2 * 0.75 + 10, y' = 0.75 + 1.0.
    EXPECT_EQ(at(world, 3, 1, 0), 11.5);
    EXPECT_EQ(at(world, 3, 1, 1), 1.75);
    EXPECT_EQ(at(world, 3, 1, 2), 0.0);
    EXPECT_EQ(at(world, 3, 1, 3), 1.0);

    // The row is v^T M: (2, 3, 5, 7) x M = (2 * 2 + 3 * 1, 3, 5, 2 * 10 + 7).
    const auto row = evaluate(PixelCoordinates, true, Eigen::Vector4d(2, 3, 5, 7));
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(at(row, 3, 1, c), 7.0 * 3 + 3.0 * 1 + 27.0);
}

// The loop takes a faster version when every coordinates leaf yields the pixel index; a tree that also holds a
// leaf of another kind, first or last, must evaluate each leaf in its own kind.
TEST(ImageMathCpu, MixedCoordinateKinds)
{
    const ImageDescriptor d(PixelType::Double, 4, 2, 1, 3);
    using C = Coordinates<const TypedImage<double>>;
    const C pixel({d}, {}, {}, {}, false, PixelCoordinates);
    const C texture({d}, {}, {}, {}, false, TextureCoordinates);
    auto difference = [&](const C& a, const C& b) {
        TypedImage<double> image(d);
        SharedImage owner(d);
        Array<TypedImage<double>, double, false> target(&image, false, Array<SharedImage>(owner));
        using Minus = BinaryOpTpl<ImgOps::minus, C, C>;
        target = DeviceStrategyWrapperTpl<Minus>(Minus(a, b, {}), 1);
        return image.pointer()[elementIndex(d, 3, 1, 0, 0)];
    };
    // Pixel (3, 1), channel 0: index 3, texture coordinate (3 + 0.5) / 4.
    EXPECT_EQ(difference(pixel, texture), 3.0 - 0.875);
    EXPECT_EQ(difference(texture, pixel), 0.875 - 3.0);
    EXPECT_EQ(difference(pixel, pixel), 0.0);
}

// The worked example: an unsigned byte image of three channels, centre (2, 2, 0), r2 = r2' = 4, h = 10,
// colour (1, 2, 3, 4), w = 0.5, o = 0. Pixel (3, 2) has d2 = 1 and g = 2.5: 1.75, 2.25, 2.75 stored as 2, 2, 3.
// Pixel (4, 2) lies on the rim (d2 = 4, not less than r2) and keeps 0. A second pass adds the disc again.
TEST(ImageMathCpu, WorkedDiscExample)
{
    auto image = memoryImage(descriptor(PixelType::UByte, 6, 5, 1, 3));
    const Coordinates<SharedImage> coordinates(*image, PixelCoordinates);
    Array<SharedImage> target(*image);
    target = makeDiscOverlay(*image, coordinates, {2, 2, 0}, 4, 4, 10, {1, 2, 3, 4}, {0, 1, 2}, 0.5, 0);
    const unsigned char* e = elements<unsigned char>(*image);
    const ImageDescriptor d = image->descriptor();
    EXPECT_EQ(e[elementIndex(d, 3, 2, 0, 0)], 2);
    EXPECT_EQ(e[elementIndex(d, 3, 2, 0, 1)], 2);
    EXPECT_EQ(e[elementIndex(d, 3, 2, 0, 2)], 3);
    EXPECT_EQ(e[elementIndex(d, 4, 2, 0, 0)], 0);
    // The centre: g = 0, so channel c gets 0.5 * colour[c].
    EXPECT_EQ(e[elementIndex(d, 2, 2, 0, 0)], 1);    // 0.5 rounds away from zero
    EXPECT_EQ(e[elementIndex(d, 2, 2, 0, 2)], 2);    // 1.5
    target = makeDiscOverlay(*image, coordinates, {2, 2, 0}, 4, 4, 10, {1, 2, 3, 4}, {0, 1, 2}, 0.5, 0);
    EXPECT_EQ(e[elementIndex(d, 3, 2, 0, 2)], 6);    // 3 + 2.75 = 5.75
}

// The checker of the stream's 100 x 100 single-channel image: q = 10, a column counts from x mod 10 = 6 (not
// 5, where the fraction equals the threshold exactly), giving 0, 30 and 60; every channel alike.
TEST(ImageMathCpu, CheckerCells)
{
    auto image = memoryImage(descriptor(PixelType::UByte, 100, 100, 1, 2));
    const FrameInputs in = frameInputs(image->descriptor(), 0);
    ASSERT_EQ(in.cellSize, 10.0);
    std::shared_ptr<MemImage> memory = image->sharedMem();
    ASSERT_TRUE(memory);
    std::memset(memory->rawPointer(), 99, memory->storageSize());
    assignChecker(*image, in);
    const unsigned char* e = elements<unsigned char>(*image);
    const ImageDescriptor d = image->descriptor();
    EXPECT_EQ(e[elementIndex(d, 5, 0, 0, 0)], 0);
    EXPECT_EQ(e[elementIndex(d, 6, 0, 0, 0)], 30);
    EXPECT_EQ(e[elementIndex(d, 9, 0, 0, 1)], 30);
    EXPECT_EQ(e[elementIndex(d, 10, 0, 0, 0)], 0);
    EXPECT_EQ(e[elementIndex(d, 16, 27, 0, 1)], 60);
    EXPECT_EQ(e[elementIndex(d, 16, 25, 0, 0)], 30);
}

// The team follows the amount of work, never one dimension: one thread per kTeamElements elements (channels
// counted; of the box, where there is one), so below twice that the calling thread works alone, however many
// slices; never more than the limit or the CPUs the process may use. A small volume of many slices (16^3, the
// shape that once started a team for 4096 elements) stays on the calling thread. The team is seen by a leaf
// that notes the size of the team evaluating it: which rows each thread takes is the runtime's.
TEST(ImageMathCpu, ForkRule)
{
    ASSERT_EQ(kTeamElements, 131072);
    const int cpus = CpuTeam::capacity();
    struct Row
    {
        const char* name;
        ImageDescriptor d;
        std::optional<PixelBox> box;
        int limit;
        int team;
    };
    const Row rows[] = {
        {"16^3 volume", descriptor(PixelType::Float, 16, 16, 16, 1), std::nullopt, 8, 1},
        {"12 thin slices", descriptor(PixelType::Float, 5, 4, 12, 3), std::nullopt, 8, 1},
        {"one element short of two threads' work", descriptor(PixelType::Float, 131071, 1, 1, 2), std::nullopt, 8, 1},
        {"two threads' work", descriptor(PixelType::Float, 512, 256, 1, 2), std::nullopt, 8, std::min(2, cpus)},
        {"two threads' work in a volume", descriptor(PixelType::Float, 32, 32, 128, 2), std::nullopt, 8,
         std::min(2, cpus)},
        {"much work", descriptor(PixelType::Float, 256, 256, 16, 4), std::nullopt, 8, std::min(8, cpus)},
        {"much work, limit 3", descriptor(PixelType::Float, 256, 256, 16, 4), std::nullopt, 3, std::min(3, cpus)},
        {"much work, limit 1", descriptor(PixelType::Float, 256, 256, 16, 4), std::nullopt, 1, 1},
        // Boxes count their own elements (clipped first: the last box reaches past the image).
        {"small box in a large image", descriptor(PixelType::Float, 400, 300, 1, 3), PixelBox{7, 9, 0, 107, 109, 1},
         8, 1},
        {"box of two threads' work", descriptor(PixelType::Float, 400, 300, 1, 3), PixelBox{0, 0, 0, 400, 220, 1}, 8,
         std::min(2, cpus)},
        {"box past the image", descriptor(PixelType::Float, 5, 4, 12, 3), PixelBox{0, 0, 2, 5, 4, 40}, 8, 1},
        {"empty box", descriptor(PixelType::Float, 400, 300, 1, 3), PixelBox{7, 9, 0, 7, 300, 1}, 8, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CpuTeam::ThreadLimit count(row.limit);
        auto image = memoryImage(row.d);
        std::atomic<int> largest{0};
        const DeviceStrategyWrapperTpl<BinaryOpTpl<ImgOps::mult, TeamProbe, S>> root(
            BinaryOpTpl<ImgOps::mult, TeamProbe, S>(TeamProbe(&largest), S(2), ImgOps::mult()), 1);
        auto typed = root.convertToMemImgExpr<float>();
        auto target = Array<SharedImage>(*image).convertToMemImgExpr<float>();
        if (row.box)
            target.restrictTo(*row.box);
        target = typed;
        if (!row.box)
        {
            EXPECT_EQ(elements<float>(*image)[0], 2.0f);
        }
        EXPECT_EQ(largest.load(), row.team);
    }
}

// An assignment restricted to a box computes the box's elements as the whole image's assignment does, reading
// each at its own place, and leaves every other element alone, where the whole assignment would change them
// all (a disc overlay with a non-zero outside value, over the checker). Boxes inside, along an edge, of one row
// or column, clipped at either end, wholly outside, empty, and over a volume's middle slices; on the calling
// thread and on a team (where the box has twice kTeamElements elements or more).
TEST(ImageMathCpu, RestrictedAssignment)
{
    struct Row
    {
        ImageDescriptor d;
        PixelBox box;
    };
    const Row rows[] = {
        {descriptor(PixelType::UByte, 211, 157, 1, 1), {0, 0, 0, 211, 157, 1}},
        {descriptor(PixelType::UByte, 211, 157, 1, 3), {17, 9, 0, 200, 150, 1}},
        {descriptor(PixelType::UShort, 211, 157, 1, 4), {5, 156, 0, 100, 157, 1}},
        {descriptor(PixelType::UByte, 211, 157, 1, 2), {210, 0, 0, 211, 157, 1}},
        {descriptor(PixelType::Float, 211, 157, 1, 2, 10, 2), {-20, -5, -1, 30, 40, 3}},
        {descriptor(PixelType::Short, 181, 61, 1, 3), {150, 50, 0, 400, 400, 9}},
        {descriptor(PixelType::UByte, 64, 48, 1, 1), {70, 0, 0, 90, 48, 1}},
        {descriptor(PixelType::UByte, 64, 48, 1, 1), {10, 10, 0, 10, 20, 1}},
        {descriptor(PixelType::Double, 13, 11, 12, 3), {2, 3, 4, 11, 9, 10}},
        {descriptor(PixelType::Int, 41, 37, 30, 2), {1, 2, 3, 40, 36, 29}},
        {descriptor(PixelType::UByte, 600, 300, 1, 3), {10, 10, 0, 590, 290, 1}},
        {descriptor(PixelType::Float, 64, 64, 40, 2), {3, 5, 2, 60, 61, 37}},
    };
    for (int threads : {1, 8})
        for (const Row& row : rows)
        {
            const ImageDescriptor& d = row.d;
            const PixelBox& b = row.box;
            SCOPED_TRACE(::testing::Message() << threads << " thread(s), " << d.width << " x " << d.height << " x "
                                              << d.slices << " x " << d.channels << ", box " << b.x0 << ".." << b.x1
                                              << ", " << b.y0 << ".." << b.y1 << ", " << b.z0 << ".." << b.z1);
            CpuTeam::ThreadLimit count(threads);
            const FrameInputs in = frameInputs(d, 30);
            auto whole = memoryImage(d);
            assignChecker(*whole, in);
            const std::vector<uint8_t> start = bytes(*whole);
            assignOverlayEverywhere(*whole, in, nullptr);
            const std::vector<uint8_t> all = bytes(*whole);
            auto restricted = memoryImage(d);
            assignChecker(*restricted, in);
            assignOverlayEverywhere(*restricted, in, &b);
            const std::vector<uint8_t> got = bytes(*restricted);
            ASSERT_EQ(got.size(), all.size());
            EXPECT_EQ(boxMismatches(d, b.clippedTo(d.width, d.height, d.slices), got, all, start), 0u);
            EXPECT_NE(all, start) << "the whole assignment changes the image";
        }
}

// The disc's box (discOverlayBox) leaves the frame as the whole passes do, byte for byte, on integer images
// without shift and scale, 1 to 4 channels, 2D of odd sizes and a volume: the stream's discs, discs across an
// edge or a corner, off a fractional centre at a radius that passes near pixel centres, wholly outside the image
// (an empty box), and one larger than the image. Every such disc gets a box, and a small one a small box. (The
// images are small enough for the calling thread alone: RestrictedAssignment covers boxes on a team.)
TEST(ImageMathCpu, DiscBoxesKeepTheFrame)
{
    struct Shape
    {
        int w, h, s, c;
    };
    const Shape shapes[] = {{97, 61, 1, 1}, {67, 43, 1, 2}, {53, 39, 1, 3}, {41, 37, 1, 4}, {23, 19, 8, 3}};
    for (PixelType type : {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int,
                           PixelType::UInt})
        for (const Shape& shape : shapes)
        {
            const ImageDescriptor d = descriptor(type, shape.w, shape.h, shape.s, shape.c);
            SCOPED_TRACE(::testing::Message() << shape.w << " x " << shape.h << " x " << shape.s << " x " << shape.c
                                              << ", type 0x" << std::hex << static_cast<unsigned>(type));
            FrameInputs in = frameInputs(d, 40, 1);
            const double w = shape.w, h = shape.h, s = shape.s;
            in.discs.push_back({{-3, h * 0.5, 0}, 100});
            in.discs.push_back({{w - 1, h - 1, s - 1}, 30.25});
            in.discs.push_back({{0, 0, 0}, 2});
            in.discs.push_back({{10.5, 7.25, 0.5}, 25.0000001});
            in.discs.push_back({{-50, -60, 0}, 100});
            in.discs.push_back({{w * 0.5, h * 0.5, s * 0.5}, 1e12});
            auto whole = memoryImage(d);
            auto boxed = memoryImage(d);
            assignChecker(*whole, in);
            assignChecker(*boxed, in);
            for (const Disc& disc : in.discs)
            {
                assignDisc(*whole, in, disc);
                EXPECT_TRUE(assignDiscInBox(*boxed, in, disc));
                ASSERT_EQ(bytes(*boxed), bytes(*whole)) << "disc at " << disc.centre[0] << ", " << disc.centre[1]
                                                        << ", " << disc.centre[2] << ", r2 " << disc.r2;
            }
            const Coordinates<SharedImage> coordinates(*boxed, PixelCoordinates);
            const auto small = discOverlayBox(*boxed, coordinates, {10.5, 7.25, 0.5}, 25, in.weight, in.outside);
            ASSERT_TRUE(small);
            EXPECT_LE(small->x1 - small->x0, 15);
            EXPECT_LE(small->y1 - small->y0, 15);
            const auto outside = discOverlayBox(*boxed, coordinates, {-50, -60, 0}, 100, in.weight, in.outside);
            ASSERT_TRUE(outside);
            EXPECT_TRUE(outside->isEmpty());
        }
}

// No box where the elements outside the disc would not come back as they are, or where the disc cannot be
// placed: float types, a shift or scale, an outside value, a weight that is not finite, a centre or radius that
// is not finite, coordinates other than pixel indices.
TEST(ImageMathCpu, NoDiscBoxWhereTheRestWouldChange)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Row
    {
        const char* what;
        ImageDescriptor d;
        std::array<double, 3> centre;
        double r2, weight, outside;
        CoordinateType kind;
    };
    const ImageDescriptor u8 = descriptor(PixelType::UByte, 40, 30, 1, 2);
    const Row rows[] = {
        {"float", descriptor(PixelType::Float, 40, 30, 1, 2), {5, 5, 0}, 9, 0.7, 0, PixelCoordinates},
        {"double", descriptor(PixelType::Double, 40, 30, 1, 2), {5, 5, 0}, 9, 0.7, 0, PixelCoordinates},
        {"half float", descriptor(PixelType::HalfFloat, 40, 30, 1, 2), {5, 5, 0}, 9, 0.7, 0, PixelCoordinates},
        {"shift", descriptor(PixelType::UByte, 40, 30, 1, 2, 1, 1), {5, 5, 0}, 9, 0.7, 0, PixelCoordinates},
        {"scale", descriptor(PixelType::UByte, 40, 30, 1, 2, 0, 2), {5, 5, 0}, 9, 0.7, 0, PixelCoordinates},
        {"outside value", u8, {5, 5, 0}, 9, 0.7, 1e-300, PixelCoordinates},
        {"infinite weight", u8, {5, 5, 0}, 9, inf, 0, PixelCoordinates},
        {"NaN weight", u8, {5, 5, 0}, 9, nan, 0, PixelCoordinates},
        {"NaN centre", u8, {5, nan, 0}, 9, 0.7, 0, PixelCoordinates},
        {"infinite centre", u8, {-inf, 5, 0}, 9, 0.7, 0, PixelCoordinates},
        {"infinite radius", u8, {5, 5, 0}, inf, 0.7, 0, PixelCoordinates},
        {"NaN radius", u8, {5, 5, 0}, nan, 0.7, 0, PixelCoordinates},
        {"texture coordinates", u8, {5, 5, 0}, 9, 0.7, 0, TextureCoordinates},
        {"centred coordinates", u8, {5, 5, 0}, 9, 0.7, 0, CenteredCoordinates},
    };
    for (const Row& row : rows)
    {
        auto image = memoryImage(row.d);
        const Coordinates<SharedImage> coordinates(*image, row.kind);
        EXPECT_FALSE(discOverlayBox(*image, coordinates, row.centre, row.r2, row.weight, row.outside)) << row.what;
    }
    auto image = memoryImage(u8);
    const Coordinates<SharedImage> coordinates(*image, PixelCoordinates);
    EXPECT_TRUE(discOverlayBox(*image, coordinates, {5, 5, 0}, 9, -0.7, -0.0)) << "a negative weight, outside -0";
}

// A team computes every element as one thread does: whole frames (the checker, then five discs that read the
// image and make 8-bit stores wrap) with one thread and with eight give the same bytes, for every element type
// and half float, with and without a shift and scale, on 2D images of odd sizes (rows that do not fill the last
// chunk, a row count that is not a multiple of the team) of 1 to 4 channels and on a volume, each with work for
// two threads at least.
TEST(ImageMathCpu, TeamMatchesOneThread)
{
    const PixelType types[] = {PixelType::Byte,  PixelType::UByte, PixelType::Short,  PixelType::UShort,
                               PixelType::Int,   PixelType::UInt,  PixelType::Float,  PixelType::Double,
                               PixelType::HalfFloat};
    struct Shape
    {
        int w, h, s, c;
    };
    const Shape shapes[] = {{262147, 1, 1, 1}, {421, 631, 1, 1}, {397, 337, 1, 2}, {363, 241, 1, 3},
                            {257, 263, 1, 4},   {47, 37, 51, 3}};
    for (const Shape& shape : shapes)
        for (PixelType type : types)
            for (const auto& [shift, scale] : {std::pair<double, double>{0, 1}, {10, 2}})
            {
                const ImageDescriptor d = descriptor(type, shape.w, shape.h, shape.s, shape.c, shift, scale);
                SCOPED_TRACE(::testing::Message() << shape.w << " x " << shape.h << " x " << shape.s << " x "
                                                  << shape.c << ", type 0x" << std::hex
                                                  << static_cast<unsigned>(type) << std::dec << ", shift " << shift);
                ASSERT_GT(teamThreads(static_cast<int64_t>(d.numElements()), 8), 1);
                auto frame = [&](int threads) {
                    CpuTeam::ThreadLimit count(threads);
                    auto image = memoryImage(d);
                    const FrameInputs in = frameInputs(d, 20, 1);
                    assignChecker(*image, in);
                    for (const Disc& disc : in.discs)
                        assignDisc(*image, in, disc);
                    return bytes(*image);
                };
                EXPECT_EQ(frame(1), frame(8));
            }
}

// A second assignment of the same trees gives the same result: nothing from the first one's cache remains.
TEST(ImageMathCpu, SecondAssignmentSameResult)
{
    auto image = memoryImage(descriptor(PixelType::Short, 13, 11, 12, 2, 10, 2));
    const FrameInputs in = frameInputs(image->descriptor(), 45);
    assignChecker(*image, in);
    const auto first = bytes(*image);
    assignChecker(*image, in);
    EXPECT_EQ(bytes(*image), first);
}

// Before the fix, a disc tree for more than four channels (or coordinates of more axes than the centre) read
// past the colour's or the centre's entries. Building such a tree throws before any element is written; the
// checker, which reads no constant per channel, still evaluates five channels.
TEST(ImageMathCpu, TreesThatWouldReadPastTheirConstants)
{
    auto five = memoryImage(descriptor(PixelType::UByte, 6, 5, 1, 5));
    const FrameInputs in = frameInputs(five->descriptor(), 0);
    const auto before = bytes(*five);
    EXPECT_THROW(assignDisc(*five, in, in.discs[0]), std::invalid_argument);
    EXPECT_EQ(bytes(*five), before);

    auto three = memoryImage(descriptor(PixelType::UByte, 6, 5, 1, 3));
    ImageDescriptor four = three->descriptor();
    four.channels = 4;
    const Coordinates<SharedImage> fourAxes({four}, {Eigen::Matrix4d::Identity()}, {}, Eigen::Vector4d::Zero(), false,
                                            PixelCoordinates);
    EXPECT_THROW(makeDiscOverlay(*three, fourAxes, {1, 1, 0}, 4, 4, 10, in.colour, {0, 1, 2}, 0.5, 0),
                 std::invalid_argument);

    assignChecker(*five, in);
    const unsigned char* e = elements<unsigned char>(*five);
    const ImageDescriptor d = five->descriptor();
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(e[elementIndex(d, 4, 0, 0, c)], 0) << c;
    const Coordinates<SharedImage> coordinates(*five, PixelCoordinates);
    Array<SharedImage> target(*five);
    target = makeCheckerPattern(coordinates, 0.30000000000000004, 4, 0.5, 100, 5);
    for (int c = 0; c < 5; ++c)
    {
        EXPECT_EQ(e[elementIndex(d, 3, 0, 0, c)], 30) << c;
        EXPECT_EQ(e[elementIndex(d, 3, 3, 0, c)], 60) << c;
    }
}
