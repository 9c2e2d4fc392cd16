// The image frame: the six constructors as a table (valid, empty or null input, a copy that fails), clone and
// the shallow clone into an image set, setImages against setImageSet, and the skipping of empty entries.
#include "Stream/core/ImageStreamData.h"

#include "Host/core/LogCapture.h"
#include "Stream/core/ThreadSafeSharedImage.h"
#include "tests/core/ImageStreamTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // The tests compare both texts whole, so a change to the logged wording has to be made here as
    // well.
    const std::string nullLine = "Input image is nullptr, not adding it to the ImageStreamData container";
    const std::string cloneLine = "Could not clone input image, not adding it to the ImageStreamData container";

    // A set of `count` 4 x 3 images filled 10, 11, ..., with the set tag 7 and the elementwise tag 100 + i.
    SharedImageSet taggedSet(int count)
    {
        SharedImageSet set;
        for (int i = 0; i < count; ++i)
        {
            set.add(filledImage(4, 3, static_cast<uint8_t>(10 + i)));
            // components(i) is the list that belongs to image i, so the image is added first. With
            // a count of 3 the lists carry the tags 100, 101 and 102.
            set.components(i).add(std::make_unique<Tag>(100 + i));
        }
        // The qualified call reaches the set's own list rather than that of one image. It runs
        // after the loop, so a set of count 0 carries the tag 7 too.
        set.Data::components().add(std::make_unique<Tag>(7));
        return set;
    }

    // What a table row hands back: the frame, and what the test needs to tell shared pixels from
    // copied ones. Where pixels are shared, sourcePixels serves as an address to compare and is
    // not read through, so the local input of the row may be gone by then.
    struct Built
    {
        explicit Built(std::unique_ptr<ImageStreamData> f, const void* source = nullptr,
                       std::shared_ptr<const void> keep = {})
            : frame(std::move(f)), sourcePixels(source), input(std::move(keep))
        {
        }
        std::unique_ptr<ImageStreamData> frame;
        const void* sourcePixels;          // the input's pixels, null when there are none
        std::shared_ptr<const void> input; // keeps an input alive that the frame does not hold
    };

    // One row of the table. The test calls build after its log capture is in place, so whatever
    // the constructor logs is recorded, and an expectation inside build counts for that row.
    struct ConstructorCase
    {
        std::string name;
        std::function<Built(Stream*)> build;
        size_t size;
        std::string error; // the one error line expected; empty for none
        int tag;           // the frame's Tag; -1 for none
        bool copiesPixels;
    };

    std::vector<ConstructorCase> constructorCases()
    {
        // Null inputs are written with their full pointer type, so that overload resolution picks
        // the constructor the row is about. The names become test names, so they must be unique
        // and hold nothing but letters, digits and underscores.
        return {
            {"StreamAlone", [](Stream* s) { return Built{std::make_unique<ImageStreamData>(s)}; }, 0, "", -1, false},
            {"SetOfTwo",
             [](Stream* s)
             {
                 SharedImageSet set = taggedSet(2);
                 // The address is taken before the move, because the set gives its contents away
                 // in the next line.
                 const void* source = pixels(*set.get(0));
                 return Built{std::make_unique<ImageStreamData>(s, std::move(set)), source};
             },
             2, "", 7, false},
            {"EmptySet", [](Stream* s) { return Built{std::make_unique<ImageStreamData>(s, taggedSet(0))}; }, 0, "", 7,
             false},
            {"UniqueImage",
             [](Stream* s)
             {
                 auto image = std::make_unique<SharedImage>(filledMem(4, 3, 10));
                 const void* source = pixels(*image);
                 auto frame = std::make_unique<ImageStreamData>(s, std::move(image));
                 // Although the pointer is passed with std::move, it must still be set afterwards:
                 // the constructor takes the contents out of the SharedImage and leaves the
                 // emptied object with the caller. The null test comes first so that a lost
                 // pointer fails the row instead of being dereferenced.
                 EXPECT_TRUE(image && image->empty()) << "the caller keeps the moved-from object";
                 return Built{std::move(frame), source};
             },
             1, "", -1, false},
            {"UniqueNull",
             [](Stream* s) { return Built{std::make_unique<ImageStreamData>(s, std::unique_ptr<SharedImage>())}; }, 0,
             nullLine, -1, false},
            {"SharedImage",
             [](Stream* s)
             {
                 // The elements of a braced list are evaluated from left to right, so below the
                 // frame is built first and the address is then read from the input.
                 std::shared_ptr<SharedImage> image = filledImage(4, 3, 10);
                 return Built{std::make_unique<ImageStreamData>(s, image), pixels(*image)};
             },
             1, "", -1, false},
            {"SharedNull",
             [](Stream* s) { return Built{std::make_unique<ImageStreamData>(s, std::shared_ptr<SharedImage>())}; }, 0,
             nullLine, -1, false},
            {"SharedConstImage",
             [](Stream* s)
             {
                 // The const element type is what selects the constructor for shared_ptr<const
                 // SharedImage>.
                 std::shared_ptr<const SharedImage> image = filledImage(4, 3, 10);
                 return Built{std::make_unique<ImageStreamData>(s, image), pixels(*image)};
             },
             1, "", -1, false},
            {"SharedConstNull",
             [](Stream* s)
             { return Built{std::make_unique<ImageStreamData>(s, std::shared_ptr<const SharedImage>())}; },
             0, nullLine, -1, false},
            {"MemImage",
             [](Stream* s)
             {
                 // This constructor gets a raw pointer and copies, so the frame does not keep the
                 // input alive. The shared pointer travels along in Built because the test still
                 // reads the source bytes for its memcmp.
                 std::shared_ptr<MemImage> image = filledMem(4, 3, 10);
                 return Built{std::make_unique<ImageStreamData>(s, image.get()), image->rawPointer(), image};
             },
             1, "", -1, true},
            {"MemImageNull",
             [](Stream* s)
             { return Built{std::make_unique<ImageStreamData>(s, static_cast<const MemImage*>(nullptr))}; },
             0, nullLine, -1, false},
            {"MemImageCloneFails",
             [](Stream* s)
             {
                 // clone() of this image returns null, so the frame must stay empty and log the
                 // clone error rather than the null error. The image can live on the stack, as
                 // nothing is compared with it later.
                 UncopyableMem image;
                 return Built{std::make_unique<ImageStreamData>(s, &image)};
             },
             0, cloneLine, -1, false},
        };
    }

    class ImageStreamDataConstructor : public ::testing::TestWithParam<ConstructorCase>
    {
    };
} // namespace

// Runs one row: common state first, then the log, then the images. The checks on the images are
// skipped by themselves for rows that expect an empty frame, since the loop has no element and the
// size test below is false.
TEST_P(ImageStreamDataConstructor, BuildsFrameAsSpecified)
{
    const ConstructorCase& c = GetParam();
    ScriptedImageStream stream;
    // Must exist before build is called, otherwise the constructor's error line would be missed.
    LogCapture capture;
    Built built = c.build(&stream);
    const ImageStreamData& frame = *built.frame;

    EXPECT_EQ(frame.stream(), &stream);
    EXPECT_EQ(frame.size(), c.size);
    EXPECT_EQ(frame.images().size(), c.size);
    EXPECT_EQ(frame.timestampArrival(), 0u);
    EXPECT_EQ(frame.timestampDevice(), 0u);
    EXPECT_EQ(tagOf(frame.components()), c.tag);
    EXPECT_FALSE(frame.containsGlImage());

    const auto records = capture.recordsAtLeast(1);
    if (c.error.empty())
        EXPECT_TRUE(records.empty());
    else
    {
        // An assertion rather than an expectation, because the next lines index the first record.
        // Exactly one is required, so an input reported twice fails as well.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 4);
        EXPECT_EQ(records[0].category, "ImageStreamData");
        EXPECT_EQ(records[0].message, c.error);
    }

    for (const auto& image : frame.images())
    {
        ASSERT_TRUE(image);
        // The frame wraps what it is given: even a plain SharedImage or a MemImage has to come out
        // as a ThreadSafeSharedImage.
        EXPECT_NE(dynamic_cast<const ThreadSafeSharedImage*>(image.get()), nullptr);
        EXPECT_FALSE(image->empty());
    }
    if (built.sourcePixels && c.size > 0)
    {
        const SharedImage& first = *frame.images().front();
        if (c.copiesPixels)
        {
            // A real copy has another address but the same bytes; either check alone would let a
            // shared buffer or a wrong copy pass.
            EXPECT_NE(pixels(first), built.sourcePixels);
            EXPECT_EQ(std::memcmp(pixels(first), built.sourcePixels, first.sharedMem()->storageSize()), 0);
        }
        else
            EXPECT_EQ(pixels(first), built.sourcePixels) << "no pixel may be copied";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ImageStreamDataConstructor, ::testing::ValuesIn(constructorCases()),
                         [](const ::testing::TestParamInfo<ConstructorCase>& info) { return info.param.name; });

TEST(ImageStreamData, SetConstructorMovesElementwiseListsAndKeepsOrder)
{
    SharedImageSet set = taggedSet(3);
    // The addresses are collected before the move so that order and identity can be compared
    // afterwards.
    std::vector<const void*> source;
    for (const auto& image : set.images())
        source.push_back(pixels(*image));
    ImageStreamData frame(nullptr, std::move(set));

    ASSERT_EQ(frame.size(), 3u);
    ASSERT_EQ(frame.elementwiseComponents().size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(pixels(*frame.images()[i]), source[i]);
        EXPECT_EQ(tagOf(frame.elementwiseComponents()[i]), 100 + static_cast<int>(i));
    }
    EXPECT_EQ(set.elementwiseComponents().size(), 0u) << "the lists were moved, not copied";
}

TEST(ImageStreamData, CloneSharesImagesAndKeepsTimestampsAndComponents)
{
    ScriptedImageStream stream;
    ImageStreamData frame(&stream, taggedSet(2));
    frame.setTimestampArrival(uint64_t{1234});
    frame.setTimestampDevice(99);

    std::unique_ptr<StreamData> copy = frame.clone();
    const auto* clone = dynamic_cast<const ImageStreamData*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->stream(), &stream);
    EXPECT_EQ(clone->timestampArrival(), 1234u);
    EXPECT_EQ(clone->timestampDevice(), 99u);
    // Comparing vectors of shared pointers compares the pointers, so equality means shared objects
    // and not merely equal contents.
    EXPECT_EQ(clone->images(), frame.images()) << "the very same image objects";
    EXPECT_EQ(tagOf(clone->components()), 7);
    ASSERT_EQ(clone->elementwiseComponents().size(), 2u);
    EXPECT_EQ(tagOf(clone->elementwiseComponents()[1]), 101);
    // Unlike the images, the component lists are copied: the clone has the same tag 101 in a list
    // of its own.
    EXPECT_NE(&clone->elementwiseComponents()[1], &frame.elementwiseComponents()[1]);
}

TEST(ImageStreamData, ShallowCloneToSetMakesNewImagesOverTheSamePixels)
{
    ImageStreamData frame(nullptr, taggedSet(3));
    std::shared_ptr<SharedImageSet> set = frame.shallowCloneToSharedImageSet();

    ASSERT_TRUE(set);
    ASSERT_EQ(set->size(), 3);
    const auto images = frame.images();
    for (int i = 0; i < 3; ++i)
    {
        const SharedImage* image = set->get(i);
        // The counterpart to clone(): the image objects must differ while their pixel addresses
        // agree, so no image object is shared between the set and the frame.
        EXPECT_NE(image, images[static_cast<size_t>(i)].get());
        EXPECT_NE(dynamic_cast<const ThreadSafeSharedImage*>(image), nullptr);
        EXPECT_EQ(pixels(*image), pixels(*images[static_cast<size_t>(i)])) << "frame order, no pixels copied";
    }
    EXPECT_EQ(tagOf(set->Data::components()), 7);
    ASSERT_EQ(set->elementwiseComponents().size(), 3u);
    EXPECT_EQ(tagOf(set->elementwiseComponents()[2]), 102);
}

TEST(ImageStreamData, SetImagesKeepsComponentsSetImageSetReplacesThem)
{
    ImageStreamData frame(nullptr, taggedSet(1));
    ASSERT_EQ(tagOf(frame.components()), 7);

    std::shared_ptr<const SharedImage> a = filledImage(2, 2, 1);
    std::shared_ptr<const SharedImage> b = filledImage(2, 2, 2);
    frame.setImages({a, b});
    ASSERT_EQ(frame.size(), 2u);
    EXPECT_EQ(pixels(*frame.images()[0]), pixels(*a));
    EXPECT_EQ(pixels(*frame.images()[1]), pixels(*b));
    EXPECT_NE(frame.images()[0], a) << "wrapped, not taken over";
    EXPECT_EQ(tagOf(frame.components()), 7);
    // setImages leaves the elementwise lists alone as well: there are now two images but still the
    // one list from before. Code that indexes the lists by image must not assume equal counts
    // after this call.
    EXPECT_EQ(frame.elementwiseComponents().size(), 1u);

    SharedImageSet other;
    other.add(filledImage(2, 2, 3));
    other.Data::components().add(std::make_unique<Tag>(8));
    other.components(0).add(std::make_unique<Tag>(80));
    // The set is passed as an lvalue and must survive. Images, own components and elementwise
    // lists are all replaced, so the tag goes from 7 to 8 and the single list now carries 80.
    frame.setImageSet(other);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(pixels(*frame.images()[0]), pixels(*other.get(0)));
    EXPECT_EQ(tagOf(frame.components()), 8);
    ASSERT_EQ(frame.elementwiseComponents().size(), 1u);
    EXPECT_EQ(tagOf(frame.elementwiseComponents()[0]), 80);
    EXPECT_EQ(other.size(), 1) << "the set is not changed";
    EXPECT_EQ(tagOf(other.Data::components()), 8);
}

TEST(ImageStreamData, SetImagesSkipsEmptyEntriesWithTheConstructorsError)
{
    ImageStreamData frame(nullptr);
    std::shared_ptr<const SharedImage> a = filledImage(2, 2, 1);
    LogCapture capture;
    // Two of three entries are null, so one image remains and the error is logged twice, once per
    // skipped entry. The remaining image moves up to index 0.
    frame.setImages({nullptr, a, nullptr});

    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(pixels(*frame.images()[0]), pixels(*a));
    EXPECT_EQ(capture.count(4, "ImageStreamData", nullLine), 2);
    EXPECT_EQ(frame.images2(), frame.images());
}
