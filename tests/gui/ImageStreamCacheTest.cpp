// ImageStreamCache on real image streams: the placeholders, shared handles, the copy into the set's own image
// objects, the two-way links of display options and labels, detaching, and frames that arrive from producing
// threads while the GUI thread is busy.
#include "Stream/gui/ImageStreamCache.h"

#include "GuiTestSupport.h"
#include "tests/core/ImageStreamTestSupport.h"

#include "Stream/core/ImageStreamData.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/data/LabelDataComponent.h"
#include "Host/image/SharedImageSet.h"

#include <QSignalSpy>

#include <thread>

using namespace Veltrano;
using namespace Veltrano::GuiTest;
using Testing::ScriptedImageStream;
using Testing::filledImage;

namespace
{
    // The tests share this one cache, so each works with streams of its own; sizes and links are
    // kept per stream and do not leak from one test into the next.
    ImageStreamCache& cache()
    {
        return ImageStreamCache::ref();
    }

    // Copying into the list copies the shared pointers and not the pixels, which the pixel address
    // comparison in the handle test relies on.
    std::shared_ptr<ImageStreamData> frameOf(ImageStream& stream, std::vector<std::shared_ptr<SharedImage>> images)
    {
        auto frame = std::make_shared<ImageStreamData>(&stream);
        ImageStreamData::Images list(images.begin(), images.end());
        frame->setImages(list);
        return frame;
    }

    std::shared_ptr<ImageStreamData> frameOf(ImageStream& stream, int w, int h, uint8_t fill, int slices = 1)
    {
        return frameOf(stream, {filledImage(w, h, fill, slices)});
    }

    // Reads the first byte of the pixel memory, so it is meant for 8-bit images with at least one
    // pixel, like those from filledImage().
    uint8_t firstValue(const SharedImage& image)
    {
        return *static_cast<const uint8_t*>(Testing::pixels(image));
    }

    std::array<int, 3> dims(const SharedImage& image)
    {
        const ImageDescriptor d = image.descriptor();
        return {d.width, d.height, d.slices};
    }
}

TEST(ImageStreamCache, PlaceholderTakesTheRememberedSize)
{
    struct Row
    {
        Data::Kind kind;
        std::optional<std::array<int, 3>> last;
        std::array<int, 3> expected;
    };
    // The remembered size is adapted to the kind. An image keeps width and height but gets one
    // slice, so 8 x 6 x 5 becomes 8 x 6 x 1. A volume keeps a remembered depth above one, such as
    // 3, but a depth of 1 is replaced by 16. With nothing remembered the default is 16 in each
    // used direction.
    const Row rows[] = {
        {Data::KIND_IMAGE, std::nullopt, {16, 16, 1}},
        {Data::KIND_VOLUME, std::nullopt, {16, 16, 16}},
        {Data::KIND_IMAGE, std::array<int, 3>{8, 6, 5}, {8, 6, 1}},
        {Data::KIND_VOLUME, std::array<int, 3>{8, 6, 1}, {8, 6, 16}},
        {Data::KIND_VOLUME, std::array<int, 3>{8, 6, 3}, {8, 6, 3}},
    };
    for (const Row& row : rows)
    {
        ScriptedImageStream stream;
        if (row.last)
        {
            // This handle lives just for the block. Its end detaches the cache from the stream, so
            // the image() call below has to build a new placeholder from the remembered size
            // instead of returning the set with the frame.
            auto handle = cache().image(&stream);
            stream.emitFrame(frameOf(stream, (*row.last)[0], (*row.last)[1], 9, (*row.last)[2]));
            ASSERT_EQ(dims(*handle->get(0)), *row.last);
        }
        // The kind is set before the handle is taken, since the placeholder is made when the
        // stream is attached.
        stream.setKind(row.kind);
        auto handle = cache().image(&stream);
        ASSERT_EQ(handle->size(), 1);
        EXPECT_EQ(dims(*handle->get(0)), row.expected);
        // The frame was filled with 9 but the placeholder holds 0: the size is remembered, the
        // content is not.
        EXPECT_EQ(firstValue(*handle->get(0)), 0);
        bool topDown = false;
        EXPECT_TRUE(handle->properties()->param("topDown", topDown) && topDown);
    }
    ScriptedImageStream other;
    other.setKind(static_cast<Data::Kind>(9));
    // A kind that is neither image nor volume gets no placeholder, so users of a handle have to
    // expect an empty set.
    EXPECT_EQ(cache().image(&other)->size(), 0);
}

TEST(ImageStreamCache, HandlesShareOneSetAndKeepItsImageObjects)
{
    ScriptedImageStream stream;
    auto first = cache().image(&stream);
    {
        auto second = cache().image(&stream);
        EXPECT_EQ(second.get(), first.get());
        EXPECT_EQ(cache().referenceCount(first.get()), 2);
        auto copy = second;
        // Copies of a handle count like handles taken from the cache: first, second and copy make
        // 3. Leaving the block drops two of them, and the set stays attached.
        EXPECT_EQ(cache().referenceCount(first.get()), 3);
    }
    EXPECT_EQ(cache().referenceCount(first.get()), 1);
    EXPECT_EQ(cache().stream(first.get()), &stream);

    SharedImage* object = first->get(0);
    stream.emitFrame(frameOf(stream, {filledImage(4, 4, 1), filledImage(4, 4, 2), filledImage(4, 4, 3)}));
    ASSERT_EQ(first->size(), 3);
    // The set grows from 1 to 3 images and later shrinks back to 1, while image 0 remains the
    // placeholder's object with new content. A pointer to it therefore stays valid across frames.
    EXPECT_EQ(first->get(0), object);
    EXPECT_EQ(firstValue(*first->get(2)), 3);
    stream.emitFrame(frameOf(stream, 4, 4, 7));
    ASSERT_EQ(first->size(), 1);
    EXPECT_EQ(first->get(0), object);
    EXPECT_EQ(firstValue(*object), 7);
    // The copy shares the frame's pixels: nothing was copied.
    auto frame = frameOf(stream, 4, 4, 8);
    stream.emitFrame(frame);
    EXPECT_EQ(Testing::pixels(*object), Testing::pixels(*frame->images()[0]));
}

TEST(ImageStreamCache, DisplayOptionsFollowBothWaysWithoutEcho)
{
    ScriptedImageStream stream;
    auto& streamOptions = stream.components().getOrCreate<DisplayOptions2d>();
    streamOptions.window.setValue(100.0);
    auto handle = cache().image(&stream);
    EXPECT_EQ(handle->components().get<DisplayOptions2d>(), nullptr);  // links come with the first copy
    stream.emitFrame(frameOf(stream, 4, 4, 1));
    auto* setOptions = handle->components().get<DisplayOptions2d>();
    ASSERT_NE(setOptions, nullptr);
    // When the link is made the stream's options win: the window of 100 set before the first frame
    // is taken over by the set.
    EXPECT_EQ(setOptions->window.value(), 100.0);

    int streamChanges = 0, setChanges = 0;
    auto a = streamOptions.signalParametersChanged.connect([&] { ++streamChanges; });
    auto b = setOptions->signalParametersChanged.connect([&] { ++setChanges; });
    streamOptions.level.setValue(10.0);
    ASSERT_TRUE(eventually([&] { return setOptions->level.value() == 10.0; }));
    setOptions->window.setValue(50.0);
    ASSERT_TRUE(eventually([&] { return streamOptions.window.value() == 50.0; }));
    // Let any echo that was queued arrive: there is none.
    QCoreApplication::processEvents();
    // Two passes are made because an echo may need two steps: an event handled in the first pass
    // can post another one that is handled in the second.
    QCoreApplication::processEvents();
    EXPECT_EQ(streamOptions.level.value(), 10.0);
    // Each side counts its own change and the one received from the other: level 10 and window 50
    // make 2. An echo would add a third.
    EXPECT_EQ(streamChanges, 2);
    EXPECT_EQ(setChanges, 2);
    a->disconnect();
    b->disconnect();
}

TEST(ImageStreamCache, LabelMapsShareTheirLabelsWithoutEcho)
{
    ScriptedImageStream stream;
    stream.m_modality = Data::MODALITY_LABEL;
    auto handle = cache().image(&stream);
    auto image = filledImage(4, 1, 0);
    static_cast<uint8_t*>(image->sharedMem()->rawPointer())[1] = 5;
    image->setModality(Data::MODALITY_LABEL);
    stream.emitFrame(frameOf(stream, {image}));
    auto* streamLabels = stream.components().get<LabelDataComponent>();
    auto* setLabels = handle->components().get<LabelDataComponent>();
    ASSERT_NE(streamLabels, nullptr);
    ASSERT_NE(setLabels, nullptr);
    // The image is 0 except for one pixel of value 5, so the first frame yields exactly one label,
    // and the background is not taken as one.
    ASSERT_EQ(streamLabels->labels().size(), 1u);
    EXPECT_EQ(setLabels->labels(), streamLabels->labels());
    EXPECT_EQ(handle->modality(), Data::MODALITY_LABEL);

    int streamChanges = 0;
    auto c = streamLabels->signalChanged.connect([&] { ++streamChanges; });
    EXPECT_TRUE(setLabels->setLabelName(5, "Liver"));
    // No event loop runs between renaming and this check: label changes arrive within the call,
    // whereas the display options test has to wait for its changes.
    EXPECT_EQ(streamLabels->labels()[0].name, "Liver");
    // A single change shows that the stream's labels do not send the new name round a second time.
    EXPECT_EQ(streamChanges, 1);
    c->disconnect();
}

TEST(ImageStreamCache, LinksAreRemadeOnlyWhenTheModalityChanges)
{
    ScriptedImageStream stream;
    auto handle = cache().image(&stream);
    auto labelled = [&](uint8_t value) {
        auto image = filledImage(4, 1, 0);
        static_cast<uint8_t*>(image->sharedMem()->rawPointer())[2] = value;
        image->setModality(Data::MODALITY_LABEL);
        return frameOf(stream, {image});
    };
    // A plain image comes first, so that the display options are linked and there is a link to
    // take away when the modality changes.
    stream.emitFrame(frameOf(stream, 4, 1, 1));
    auto& streamOptions = stream.components().getOrCreate<DisplayOptions2d>();
    auto* setOptions = handle->components().get<DisplayOptions2d>();
    ASSERT_NE(setOptions, nullptr);

    // The modality changes to label map: labels are linked, the options no longer.
    stream.emitFrame(labelled(4));
    ASSERT_NE(stream.components().get<LabelDataComponent>(), nullptr);
    EXPECT_EQ(stream.components().get<LabelDataComponent>()->labels().size(), 1u);
    streamOptions.window.setValue(77.0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // The event passes above would have delivered the new window to the set if the old link still
    // existed.
    EXPECT_NE(setOptions->window.value(), 77.0);

    // Same modality again: no new link, so no new detection of the frame's labels.
    stream.emitFrame(labelled(9));
    // The frame contains the value 9 in place of 4, yet the list still has one entry: labels are
    // detected when the link is made, not for each frame.
    EXPECT_EQ(stream.components().get<LabelDataComponent>()->labels().size(), 1u);
}

TEST(ImageStreamCache, LastHandleDetachesAndReattachingStartsFromTheLastSize)
{
    LogCapture log;
    ScriptedImageStream stream;
    {
        auto handle = cache().image(&stream);
        stream.emitFrame(frameOf(stream, 5, 3, 1));
    }
    EXPECT_FALSE(cache().isAttached(&stream));
    QSignalSpy spy(&cache(), &ImageStreamCache::updateRequested);
    // Emitted while no handle exists, so the cache neither announces this frame nor remembers its
    // 9 x 9 size; the new placeholder below is still 5 x 3.
    stream.emitFrame(frameOf(stream, 9, 9, 1));
    EXPECT_EQ(spy.count(), 0);
    auto handle = cache().image(&stream);
    EXPECT_EQ(dims(*handle->get(0)), (std::array<int, 3>{5, 3, 1}));
    // Attached twice, detached once: the second handle is still alive when the log is counted.
    EXPECT_EQ(log.count(1, "", "Attaching ImageStreamCache to ImageStream"), 2);
    EXPECT_EQ(log.count(1, "", "Detaching ImageStreamCache from ImageStream"), 1);
}

TEST(ImageStreamCache, DeletedStreamLeavesTheSetToTheLastHandle)
{
    LogCapture log;
    auto stream = std::make_unique<ScriptedImageStream>();
    auto handle = cache().image(stream.get());
    stream->emitFrame(frameOf(*stream, 4, 4, 6));
    // The raw pointer stays usable after the stream is deleted because the handle still keeps the
    // set.
    SharedImageSet* set = handle.get();
    stream.reset();
    EXPECT_EQ(log.count(1, "", "Detaching ImageStreamCache from ImageStream because stream was deleted"), 1);
    // The cache no longer knows a stream for this set, so callers have to be ready for null while
    // they hold a handle. The last image, filled with 6, remains readable.
    EXPECT_EQ(cache().stream(set), nullptr);
    EXPECT_EQ(firstValue(*handle->get(0)), 6);
}

TEST(ImageStreamCacheThreads, FramesFromAWorkerReachTheSetOnlyOnTheGuiThread)
{
    ScriptedImageStream stream;
    auto handle = cache().image(&stream);
    QSignalSpy spy(&cache(), &ImageStreamCache::updateRequested);
    // The GUI thread is held (it runs no events) while the worker emits three frames.
    std::thread([&] {
        for (uint8_t v = 1; v <= 3; ++v)
            stream.emitFrame(frameOf(stream, 4, 4, v));
    }).join();
    // The worker has finished, yet the set still shows the zero placeholder: frames from another
    // thread wait for the GUI thread's event loop, so the GUI thread can read the set without
    // seeing it change.
    EXPECT_EQ(firstValue(*handle->get(0)), 0);
    ASSERT_TRUE(eventually([&] { return spy.count() >= 1; }));
    QCoreApplication::processEvents();
    // Three frames lead to one update, and the set holds the value 3 of the last: a newer frame
    // replaces the pending one, so 1 and 2 are not shown.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(firstValue(*handle->get(0)), 3);

    // An empty frame replaces a pending one: nothing is copied.
    std::thread([&] {
        stream.emitFrame(frameOf(stream, 4, 4, 9));
        stream.emitFrame(std::make_shared<ImageStreamData>(&stream));
    }).join();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);
    // The frame with value 9 was still pending when the empty one replaced it, so the set keeps 3
    // and no further update is announced.
    EXPECT_EQ(firstValue(*handle->get(0)), 3);
}

// A worker deletes one stream while the GUI thread drops the last handle of another: both erase elements,
// each under the cache's mutex.
TEST(ImageStreamCacheThreads, DeletionOnAWorkerRacesTheLastHandleOfAnotherStream)
{
    // Whether the two threads meet depends on timing, so many rounds are run to make an overlap
    // likely.
    for (int round = 0; round < 1000; ++round)
    {
        auto a = std::make_unique<ScriptedImageStream>();
        ScriptedImageStream b;
        // Handles are kept in unique_ptr so that the test decides when each one is dropped,
        // independent of the order in which locals are destroyed.
        auto handleA = std::make_unique<StreamSharedImageSet>(cache().image(a.get()));
        auto handleB = std::make_unique<StreamSharedImageSet>(cache().image(&b));
        std::thread worker([&] { a.reset(); });
        handleB.reset();
        // The worker is joined before the handle of a is dropped, so that handle goes after its
        // stream was deleted. The race is thus limited to the deletion of a against the last
        // handle of b.
        worker.join();
        handleA.reset();
        // The stream b still exists here, so its address cannot belong to another stream, and the
        // answer shows that dropping its last handle detached it despite the parallel deletion.
        EXPECT_FALSE(cache().isAttached(&b));
    }
}

VELTRANO_GUI_TEST_MAIN()
