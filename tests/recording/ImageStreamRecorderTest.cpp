// The image recorder: containers per image index, count and layout changes with their signals and listeners,
// the in-memory window with and without live export, compression, components, late frames, the live files,
// and its lifetime under a stream that keeps emitting.
#include "Stream/recording/ImageStreamRecorder.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/core/SharedImageRingBuffer.h"
#include "Stream/recording/BackgroundImageExporter.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/recording/BinReader.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/OwningDataList.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    const char* category = "Stream.ImageStreamRecorder";

    // A 64 x 48 8-bit image whose first four bytes hold the sequence number.
    std::shared_ptr<SharedImage> numbered(uint32_t n, int w = 64, int h = 48, int channels = 1)
    {
        // The fill value is only the low byte of n, so the first four bytes carry the full number:
        // 300 fills with 44 but still reads back as 300. Runs of more than 256 frames depend on
        // this.
        auto image = filledImage(w, h, static_cast<uint8_t>(n), 1, channels);
        std::memcpy(image->sharedMem()->rawPointer(), &n, 4);
        return image;
    }

    uint32_t numberOf(const SharedImage& image)
    {
        uint32_t n = 0;
        std::memcpy(&n, image.sharedMem()->rawPointer(), 4);
        return n;
    }

    // The same number taken from a file frame's bytes. It needs at least four bytes, stored
    // uncompressed.
    uint32_t numberOf(const std::vector<uint8_t>& pixels)
    {
        uint32_t n = 0;
        std::memcpy(&n, pixels.data(), 4);
        return n;
    }

    // Counts the exporters' frame writes as they begin: once write n + 1 begins, the first n frames are written.
    class FrameWrites
    {
    public:
        // The hook holds its own reference to the state, so a write that is just calling it on an
        // exporter's thread still finds a live counter and mutex after this object is gone.
        FrameWrites() : m_state(std::make_shared<State>())
        {
            BackgroundImageExporter::setFrameWriteHookForTesting([state = m_state] {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    ++state->count;
                }
                state->wake.notify_all();
            });
        }
        // The hook is static and would otherwise go on counting in the tests that follow.
        ~FrameWrites() { BackgroundImageExporter::setFrameWriteHookForTesting({}); }
        // Whether write n began, within the bound.
        bool reached(int n)
        {
            // The predicate is tested before the first sleep, so a write that began earlier is
            // seen at once. When the bound runs out the result is the predicate's last value, and
            // the calling test fails instead of hanging.
            std::unique_lock<std::mutex> lock(m_state->mutex);
            return m_state->wake.wait_for(lock, imageWaitBound, [&] { return m_state->count >= n; });
        }

    private:
        struct State
        {
            std::mutex mutex;
            std::condition_variable wake;
            int count = 0;
        };
        std::shared_ptr<State> m_state;
    };

    // Gives the frame the same device and arrival time. The containers report a thousandth of that
    // value: 2000 here is read back as 2.0, and 1 as 0.001. Tests that do not look at times leave
    // it at 0.
    std::shared_ptr<ImageStreamData> frameOf(Stream& stream, std::vector<std::shared_ptr<SharedImage>> images,
                                             uint64_t device = 0)
    {
        SharedImageSet set;
        for (auto& image : images)
            set.add(image);
        auto frame = std::make_shared<ImageStreamData>(&stream, std::move(set));
        frame->setTimestampDevice(device);
        frame->setTimestampArrival(device);
        return frame;
    }

    // The pointers are borrowed from the list, so callers keep the output in a variable of its own
    // for as long as they read the sets. An element of another type stays in the result as null,
    // which keeps the indices and the size in step with the list.
    std::vector<SharedImageSet*> sets(const OwningDataList& list)
    {
        std::vector<SharedImageSet*> result;
        for (size_t i = 0; i < list.size(); ++i)
            result.push_back(dynamic_cast<SharedImageSet*>(list[i]));
        return result;
    }

    struct Signals
    {
        std::vector<std::vector<ImageDescriptor>> descriptors;
        int layout = 0;
    };

    // Keeps each descriptor list but only counts the layout signal, which is enough to tell a
    // changed image count (descriptors only) from a changed size (both signals). The lambdas hold
    // a reference to s, so it has to outlive the last signal.
    void observe(ImageStreamRecorder& r, Signals& s)
    {
        r.signalImageDescriptorsChanged.connect([&s](std::vector<ImageDescriptor> d) { s.descriptors.push_back(d); });
        r.signalRecordedImagesChanged.connect([&s](StreamRecorder*) { ++s.layout; });
    }
}

// A change of the image count that no listener answers goes on in new containers; the frames before it stay
// the recording's, and so does each live file, finished as at a stop. Each part's containers in the output carry
// their own files.
TEST(ImageStreamRecorderTest, TwoImagesThenOneKeepsEveryFrameAndFile)
{
    struct Row
    {
        const char* name;
        bool exportOn;
        // -1 keeps every image in memory; 1 lets the older ones give up their pixels once the live
        // file has them.
        int window;
    };
    for (const Row& row : {Row{"in memory", false, -1}, Row{"live export, every image kept", true, -1},
                           Row{"live export, one image kept", true, 1}})
    {
        SCOPED_TRACE(row.name);
        TempDir dir("count-change");
        ScriptedImageStream stream;
        ImageStreamRecorder recorder(stream);
        recorder.setMaxImagesKeptInMemory(row.window);
        if (row.exportOn)
            recorder.setNextAsyncRecordingOptions(dir.file("B"), false);
        Signals s;
        observe(recorder, s);
        recorder.start();
        // The tens digit names the container a number belongs to: 10 to 12 go to the first
        // image's, 20 to 22 to the second's, and the 30s below to the one that opens after the
        // count changes. A frame that lands in the wrong place shows up by its number.
        for (uint32_t i = 0; i < 3; ++i)
            recorder.onStreamData(frameOf(stream, {numbered(10 + i), numbered(20 + i)}, 1000 * (i + 1)));
        EXPECT_TRUE(s.descriptors.empty());
        for (uint32_t i = 0; i < 2; ++i)
            recorder.onStreamData(frameOf(stream, {numbered(30 + i)}, 1000 * (i + 4)));
        // Two frames with one image arrive but only the first differs from its predecessor, so
        // there is one signal, and it carries the new count of one descriptor. The layout signal
        // stays silent here because it belongs to a change within the same count.
        ASSERT_EQ(s.descriptors.size(), 1u);
        EXPECT_EQ(s.descriptors[0].size(), 1u);
        EXPECT_EQ(s.layout, 0);
        // Samples are frames, not images, and the count runs on across the change: 3 + 2, although
        // 8 images were stored.
        EXPECT_EQ(recorder.recordedSamples(), 5);
        recorder.stop();

        // (container, its first number, frames, its live file)
        const std::vector<std::tuple<size_t, uint32_t, int, std::string>> parts{
            {0, 10, 3, "B.bin"}, {1, 20, 3, "B_1.bin"}, {2, 30, 2, "B-p2.bin"}};
        // The live files come in the order of the containers, so one index serves both lists. A
        // number such as "_1" tells the images of one frame apart, while "-p2" marks the part that
        // began after the count changed.
        const std::vector<ImageStreamRecorder::LiveFile> files = recorder.takeLiveFiles();
        ASSERT_EQ(files.size(), row.exportOn ? 3u : 0u);
        auto output = recorder.takeOutput();
        auto out = sets(output);
        ASSERT_EQ(out.size(), 3u);
        for (const auto& [index, first, count, name] : parts)
        {
            SCOPED_TRACE(name);
            const SharedImageSet& set = *out[index];
            ASSERT_EQ(set.size(), count);
            // The newest frame of each container keeps its own pixels, whatever the window.
            EXPECT_EQ(numberOf(*set.get(count - 1)), first + static_cast<uint32_t>(count - 1));
            // With a window of 1 the older images may already show other pixels than their own, so
            // they are compared in memory only when everything is kept. Their content is still
            // checked below, from the file.
            if (row.window < 0)
            {
                for (int k = 0; k < count; ++k)
                    EXPECT_EQ(numberOf(*set.get(k)), first + static_cast<uint32_t>(k));
            }
            std::string linked;
            set.properties()->param("liveRecordingPath", linked);
            if (!row.exportOn)
            {
                EXPECT_EQ(linked, "");
                continue;
            }
            EXPECT_EQ(linked, dir.file(name));
            ASSERT_EQ(files[index].first, dir.file(name));
            // The file is finished in the background after the stop. Reading it before the future
            // is ready could find it without its last frames or closing timestamps.
            ASSERT_EQ(files[index].second.wait_for(imageWaitBound), std::future_status::ready);
            const BackgroundImageExporter::Outcome outcome = files[index].second.get();
            EXPECT_TRUE(outcome.complete) << outcome.reason;
            EXPECT_EQ(outcome.framesInFile, static_cast<uint64_t>(count));
            const BinFile file = readBin(dir.file(name));
            ASSERT_TRUE(file.valid) << file.error;
            EXPECT_TRUE(file.closed);
            ASSERT_EQ(file.frames.size(), static_cast<size_t>(count));
            // The file holds each frame with its own pixels whatever the window was, since the
            // window limits memory and not the export.
            for (int k = 0; k < count; ++k)
                EXPECT_EQ(numberOf(file.frames[static_cast<size_t>(k)].pixels), first + static_cast<uint32_t>(k));
        }
    }
}

// A new size with the same number of images raises both signals, yet recording goes on in the same
// container, which then holds images of 64 x 48 and 32 x 16 side by side. Contrast this with a new
// count, which opens new containers.
TEST(ImageStreamRecorderTest, SizeChangeKeepsTheContainer)
{
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    Signals s;
    observe(recorder, s);
    recorder.start();
    recorder.onStreamData(frameOf(stream, {numbered(1)}));
    recorder.onStreamData(frameOf(stream, {numbered(2, 32, 16)}));
    ASSERT_EQ(s.descriptors.size(), 1u);
    EXPECT_EQ(s.descriptors[0][0].width, 32);
    EXPECT_EQ(s.layout, 1);
    recorder.stop();
    auto output = recorder.takeOutput();
    ASSERT_EQ(sets(output).size(), 1u);
    EXPECT_EQ(sets(output)[0]->size(), 2);
}

TEST(ImageStreamRecorderTest, ListenerStopsOrRestartsFromEitherSignal)
{
    struct Row
    {
        const char* name;
        bool countChange;
        bool restart;
        int expectedImages;  // in the one container after the frame
    };
    for (const Row& row : {Row{"count change, stop", true, false, 0}, Row{"count change, restart", true, true, 1},
                           Row{"layout change, stop", false, false, 0}, Row{"layout change, restart", false, true, 1}})
    {
        SCOPED_TRACE(row.name);
        ScriptedImageStream stream;
        ImageStreamRecorder recorder(stream);
        // The listener runs within onStreamData, before the frame that raised the signal is
        // stored, so stop and start re-enter the recorder halfway through a frame. After a plain
        // stop that frame is dropped; after a restart it becomes the first frame of the new
        // recording.
        recorder.signalImageDescriptorsChanged.connect([&](std::vector<ImageDescriptor>) {
            recorder.stop();
            if (row.restart)
                recorder.start();
        });
        recorder.start();
        recorder.onStreamData(frameOf(stream, {numbered(1), numbered(2)}));
        if (row.countChange)
            recorder.onStreamData(frameOf(stream, {numbered(3)}));
        else
            recorder.onStreamData(frameOf(stream, {numbered(3, 8, 8), numbered(4, 8, 8)}));
        EXPECT_EQ(recorder.isRecording(), row.restart);
        if (row.restart)
        {
            const SharedImageSet* c = nullptr;
            // The container belongs to a recording under way, so it is read only while the
            // returned lock is held.
            auto lock = recorder.currentRecordingContainer(&c, 0);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->size(), row.expectedImages);
            lock.unlock();
            // The restart began a new count: the first frame belonged to the stopped recording,
            // and only the one that raised the signal is in this one.
            EXPECT_EQ(recorder.recordedSamples(), 1);
        }
        else
        {
            EXPECT_EQ(recorder.recordedSamples(), 1);  // the first frame only
        }
    }
}

TEST(ImageStreamRecorderTest, WindowTable)
{
    struct Row
    {
        const char* name;
        int window;
        bool exportOn;
    };
    for (const Row& row : {Row{"-1 without export", -1, false}, Row{"-1 with export", -1, true},
                           Row{"2 without export", 2, false}, Row{"2 with export", 2, true}})
    {
        SCOPED_TRACE(row.name);
        TempDir dir("window");
        ScriptedImageStream stream;
        ImageStreamRecorder recorder(stream);
        recorder.setMaxImagesKeptInMemory(row.window);
        if (row.exportOn)
            recorder.setNextAsyncRecordingOptions(dir.file("B"), false);
        // Pixels leave memory only once their frame is in the file: frame i comes once the exporter is about to
        // write frame i - 1, that is once frame i - 2 is written.
        FrameWrites writes;
        // The hook is in place before the start, so the count begins with the very first write.
        recorder.start();
        std::vector<std::shared_ptr<ImageStreamData>> frames;
        for (uint32_t i = 0; i < 5; ++i)
        {
            if (row.exportOn && i >= 1)
            {
                // For i = 3 this waits until the third write begins, so frames 0 and 1 are in the
                // file. Storing frame 3 moves the window to frames 2 and 3, and frame 1 can give
                // up its pixels at that moment. Without the wait the result would depend on the
                // exporter's speed.
                ASSERT_TRUE(writes.reached(static_cast<int>(i)));
            }
            // The test keeps the frames so that it can later compare the recorded images with the
            // stream's own, both by address and by content.
            frames.push_back(frameOf(stream, {numbered(i + 1)}, 1000 * (i + 1)));
            recorder.onStreamData(frames.back());
        }
        recorder.stop();
        auto output = recorder.takeOutput();
        auto out = sets(output);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0]->size(), 5);
        for (int i = 0; i < 5; ++i)
        {
            const SharedImage& frameImage = *frames[i]->images()[0];
            EXPECT_EQ(numberOf(frameImage), static_cast<uint32_t>(i + 1));  // the stream's frames stay intact
            EXPECT_DOUBLE_EQ(out[0]->timestamp(i), i + 1.0);
            // With every image kept, the container holds the very objects the stream sent. With a
            // window it holds image objects of its own, so that exchanging their pixels leaves the
            // stream's frame untouched. This is so even when no export runs and nothing is ever
            // exchanged.
            const bool same = out[0]->get(i) == &frameImage;
            EXPECT_EQ(same, row.window < 0);
            const bool sharesImage0 = i > 0 && pixels(*out[0]->get(i)) == pixels(*out[0]->get(0));
            // An image that left the window shows the pixels of image 0, which stays. With five
            // frames and a window of 2, frames 3 and 4 are the newest and 0 is the stand-by, so 1
            // and 2 share. Without export the pixels have been written nowhere, and each image
            // keeps its own.
            EXPECT_EQ(sharesImage0, row.window == 2 && row.exportOn && (i == 1 || i == 2)) << i;
            if (!sharesImage0)
            {
                EXPECT_EQ(numberOf(*out[0]->get(i)), static_cast<uint32_t>(i + 1));
            }
        }
        if (row.exportOn)
        {
            std::string path;
            EXPECT_TRUE(out[0]->properties()->param("liveRecordingPath", path));
            EXPECT_EQ(path, dir.file("B.bin"));
        }
    }
}

namespace
{
    std::shared_ptr<SharedImage> image16(int w, int h)
    {
        return std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned short>>(w, h, 1, 1));
    }
}

TEST(ImageStreamRecorderTest, CompressionWarningOnceForTwoSixteenBitContainers)
{
    TempDir dir("compress16");
    ScriptedImageStream stream;
    auto recorder = std::make_unique<ImageStreamRecorder>(stream);
    // Asks for compression, which the 16-bit images below cannot have.
    recorder->setNextAsyncRecordingOptions(dir.file("B"), true);
    LogCapture log;
    recorder->start();
    for (int i = 0; i < 3; ++i)
        recorder->onStreamData(frameOf(stream, {image16(8, 8), image16(8, 8)}));
    recorder->stop();
    recorder.reset();  // waits for the finalisations
    // Two containers with three frames each could raise the message up to six times; it belongs to
    // the recording and is logged once.
    EXPECT_EQ(log.count(3, "ImageStreamRecorder",
                        "Compression requires unsigned char images. Disabling compression for this recording."),
              1);
    for (const char* name : {"B.bin", "B_1.bin"})
    {
        const BinFile file = readBin(dir.file(name));
        ASSERT_TRUE(file.valid) << name;
        ASSERT_EQ(file.frames.size(), 3u) << name;
        // The request was dropped for both containers, so the frames are stored plainly and not
        // left out.
        EXPECT_EQ(file.frames[0].encoding, 0);
        EXPECT_TRUE(file.closed);
    }
}

TEST(ImageStreamRecorderTest, OutputQueriesAndRefusals)
{
    TempDir dir("queries");
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    recorder.start();
    LogCapture log;
    // The refusal has to be complete: the end of the test finds no file in the directory and no
    // live path on the container, so the options given here took no effect.
    recorder.setNextAsyncRecordingOptions(dir.file("B"), false);
    EXPECT_EQ(log.count(4, category, "Cannot change the recording file path and compression type during recording."),
              1);
    recorder.onStreamData(frameOf(stream, {numbered(1)}));
    // Asking for the output during a recording gives an empty list and takes nothing away: the
    // frame just stored is still there after the stop.
    EXPECT_TRUE(recorder.takeOutput().empty());
    // The recorder's address serves only as a recognisable value and is never read through. It
    // shows that a refused query leaves the caller's pointer as it was, which a null start value
    // could not tell from a pointer reset to null.
    const SharedImageSet* untouched = reinterpret_cast<const SharedImageSet*>(&recorder);
    recorder.currentRecordingContainer(&untouched, -1);
    EXPECT_EQ(untouched, reinterpret_cast<const SharedImageSet*>(&recorder));
    EXPECT_EQ(log.count(4, category, "No image recording container available for the requested frame index: -1"), 1);
    recorder.stop();
    // A late frame after the stop stores nothing.
    recorder.onStreamData(frameOf(stream, {numbered(2)}));
    auto output = recorder.takeOutput();
    auto out = sets(output);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->size(), 1);
    bool topDown = false;
    EXPECT_TRUE(out[0]->properties()->param("topDown", topDown));
    EXPECT_TRUE(topDown);
    std::string path;
    EXPECT_FALSE(out[0]->properties()->param("liveRecordingPath", path));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ImageStreamRecorderTest, ComponentsLandAtTheirImagesIndex)
{
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    recorder.setRecordBothTimestamps(true);
    recorder.start();
    recorder.onStreamData(frameOf(stream, {numbered(1), numbered(2)}, 1000));
    auto tagged = frameOf(stream, {numbered(3), numbered(4)}, 2000);
    // The tag 7 applies to the whole frame. The elementwise lists hold one entry per image of the
    // frame, and only the second image gets a tag of its own, 9. Container 0 must therefore end up
    // with 7 and container 1 with 9.
    tagged->components().add(std::make_unique<Tag>(7));
    tagged->elementwiseComponents().resize(2);
    tagged->elementwiseComponents()[1].add(std::make_unique<Tag>(9));
    recorder.onStreamData(tagged);
    recorder.stop();
    auto output = recorder.takeOutput();
    auto out = sets(output);
    ASSERT_EQ(out.size(), 2u);
    for (int j = 0; j < 2; ++j)
    {
        // In a recorded container the elementwise lists are indexed by frame, whereas in the
        // incoming frame they were indexed by image. L[0] and L[1] are thus the first and second
        // frame of image j.
        const auto& L = out[j]->elementwiseComponents();
        ASSERT_EQ(L.size(), 2u);
        // The first frame had no tag, and -1 says so. Its entry must exist all the same, or the
        // second frame's tag would slide to the wrong index.
        EXPECT_EQ(tagOf(L[0]), -1);
        ASSERT_NE(L[0].get<TimestampDataComponent>(), nullptr);
        EXPECT_EQ(L[1].get<TimestampDataComponent>()->device, 2000u);
        EXPECT_EQ(tagOf(L[1]), j == 0 ? 7 : 9);  // the per-image component replaces the frame's of its type
    }
}

// Without a running export the window keeps every image: no pixel leaves memory unwritten.
TEST(ImageStreamRecorderTest, MissingDirectoryKeepsEveryImage)
{
    TempDir dir("missing");
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    recorder.setMaxImagesKeptInMemory(2);
    // The directory "absent" is not created, so the live file cannot be opened, although the
    // recording itself goes on.
    recorder.setNextAsyncRecordingOptions(dir.path() + "/absent/B", false);
    LogCapture log;
    recorder.start();
    for (uint32_t i = 0; i < 10; ++i)
        recorder.onStreamData(frameOf(stream, {numbered(i + 1)}));
    recorder.stop();
    auto output = recorder.takeOutput();
    auto out = sets(output);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->size(), 10);
    // The window of 2 would have let frames 1 to 7 go. They existed only in memory, so all ten
    // must still carry their own numbers.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(numberOf(*out[0]->get(i)), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(log.count(4, category, "Live export of container 0 is not running; keeping all its images in memory."),
              1);
}

// Container 0's file is opened by the start, so that the first frame waits for no file system; a recording
// without frames removes it again, and the next recording's first frame writes into its own.
TEST(ImageStreamRecorderTest, StartOpensTheFileAndAStopWithoutFramesRemovesIt)
{
    TempDir dir("prepared");
    ScriptedImageStream stream;
    auto recorder = std::make_unique<ImageStreamRecorder>(stream);
    recorder->setNextAsyncRecordingOptions(dir.file("A"), false);
    recorder->start();
    // Checked straight after the start and before any frame, so the file has to be opened within
    // the call and not by a later task.
    EXPECT_TRUE(std::filesystem::exists(dir.file("A.bin")));
    recorder->stop();
    EXPECT_FALSE(std::filesystem::exists(dir.file("A.bin")));
    // Containers come with the first frame, so a recording without one hands out an empty list and
    // not an empty set.
    EXPECT_TRUE(sets(recorder->takeOutput()).empty());

    // The same recorder goes on with new options, which shows that the file prepared and removed
    // before leaves nothing behind: the numbers 40 to 42 must appear in B and A must not come
    // back.
    recorder->setNextAsyncRecordingOptions(dir.file("B"), false);
    recorder->start();
    for (uint32_t i = 0; i < 3; ++i)
        recorder->onStreamData(frameOf(stream, {numbered(40 + i)}, i + 1));
    recorder->stop();
    recorder.reset();  // waits for the file to be finished
    const BinFile file = readBin(dir.file("B.bin"));
    ASSERT_TRUE(file.valid) << file.error;
    ASSERT_EQ(file.frames.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(numberOf(file.frames[i].pixels), 40 + i);
    EXPECT_TRUE(file.closed);
    EXPECT_FALSE(std::filesystem::exists(dir.file("A.bin")));
}

// Before the fix a live export slower than its stream let the waiting frames fill memory, unannounced, until the
// machine ran out of it. Now the backlog is announced once and bounded: past the bound the recording stops as at
// the memory limit (so the recording algorithm does not restart it), and every stored frame reaches the file.
TEST(ImageStreamRecorderTest, ASlowLiveExportIsAnnouncedOnceAndStopsTheRecordingAtItsBound)
{
    // One numbered image is 64 x 48 = 3072 bytes, so the bound of 40 frames set below comes to
    // 122880 bytes. The bound is given in bytes, hence the product.
    constexpr uint64_t frameBytes = 64 * 48;
    constexpr uint64_t boundFrames = 40;
    TempDir dir("backlog");
    ScriptedImageStream stream;
    auto recorder = std::make_unique<ImageStreamRecorder>(stream);
    recorder->setNextAsyncRecordingOptions(dir.file("B"), false);
    recorder->setMaxImagesKeptInMemory(2);
    // The exporter writes nothing until the gate opens: as slow as an exporter gets.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    // Both settings are static and reach beyond this recorder. Undoing them in a destructor also
    // covers the early return of a failed ASSERT, which would otherwise leave the following tests
    // with a tiny bound and a blocked exporter.
    struct Hooks
    {
        Hooks(uint64_t bound, std::shared_future<void> gate)
        {
            StreamRecorder::setStorageBacklogBoundForTesting(bound);
            // Each write waits for the gate, and once it is open they all pass without delay. The
            // limit of 20 seconds lets a failing test end, even if the gate is never opened.
            BackgroundImageExporter::setFrameWriteHookForTesting([gate] { gate.wait_for(std::chrono::seconds(20)); });
        }
        ~Hooks()
        {
            StreamRecorder::setStorageBacklogBoundForTesting(0);
            BackgroundImageExporter::setFrameWriteHookForTesting({});
        }
    } hooks(boundFrames * frameBytes, gate);
    std::atomic<int> limits{0};
    recorder->signalLimitReached.connect([&](StreamRecorder*) { ++limits; });
    LogCapture log;
    recorder->start();
    uint32_t offered = 0;
    // The cap of 200 ends the loop if the recording should fail to stop itself; the checks below
    // then report it.
    while (offered < 200 && recorder->isRecording())
    {
        ++offered;
        recorder->onStreamData(frameOf(stream, {numbered(offered)}, 40 * offered));
    }
    const int stored = recorder->recordedSamples();
    // The worker holds one frame in its hand and the bound counts those waiting: the frame that finds more than
    // the bound waiting is refused.
    EXPECT_GE(stored, static_cast<int>(boundFrames) + 1);
    // If the worker already holds a frame, 42 are stored: 41 waiting, more than the bound, and one
    // in its hand. If it has not yet taken one, 41 are stored and all of them wait. The refused
    // frame makes the number offered 43 or 42.
    EXPECT_LE(stored, static_cast<int>(boundFrames) + 2);
    EXPECT_EQ(offered, static_cast<uint32_t>(stored) + 1);
    EXPECT_EQ(limits.load(), 1);
    EXPECT_TRUE(recorder->hasReachedMemoryLimit());
    EXPECT_EQ(log.countContaining(" MB it may hold in memory; stopping stream capture"), 1);
    // Both ways of stopping set the same memory limit flag, so the log text is what tells a
    // backlog from a system that is short of memory.
    EXPECT_EQ(log.countContaining("Reached system memory usage limit"), 0);
    // The text is matched only up to the first digit of the backlog, because the exact number can
    // differ by the frame the worker may or may not have taken.
    EXPECT_EQ(log.countContaining("Live export of " + dir.file("B.bin") + " is 3"), 1);
    EXPECT_EQ(log.countContaining("frames behind"), 1);
    // Both shown on the recorder's panel: the backlog, and why the recording stopped.
    const std::vector<std::string> problems = recorder->exportProblems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("frames behind"), std::string::npos);
    EXPECT_NE(problems[1].find("the recording stops"), std::string::npos);

    // The gate has to open before the reset: the recorder's destructor waits for the file, and the
    // writes would still be held back.
    open.set_value();
    recorder.reset(); // waits for the file to be finished
    const BinFile file = readBin(dir.file("B.bin"));
    ASSERT_TRUE(file.valid) << file.error;
    ASSERT_EQ(file.frames.size(), static_cast<size_t>(stored));
    for (int i = 0; i < stored; ++i)
        EXPECT_EQ(numberOf(file.frames[static_cast<size_t>(i)].pixels), static_cast<uint32_t>(i + 1));
    EXPECT_TRUE(file.closed);
}

TEST(ImageStreamRecorderTest, ThreeImageFramesGiveThreeFiles)
{
    TempDir dir("three");
    ScriptedImageStream stream;
    auto recorder = std::make_unique<ImageStreamRecorder>(stream);
    recorder->setNextAsyncRecordingOptions(dir.file("B"), false);
    recorder->start();
    for (uint32_t i = 0; i < 4; ++i)
        recorder->onStreamData(frameOf(stream, {numbered(10 + i), numbered(20 + i), numbered(30 + i)}, i + 1));
    recorder->stop();
    recorder.reset();
    const char* names[] = {"B.bin", "B_1.bin", "B_2.bin"};
    for (uint32_t j = 0; j < 3; ++j)
    {
        const BinFile file = readBin(dir.file(names[j]));
        ASSERT_TRUE(file.valid) << names[j];
        ASSERT_EQ(file.frames.size(), 4u);
        EXPECT_TRUE(file.closed);
        // Container and frame can both be read from the number: the third frame (i = 2) of the
        // second container (j = 1) must be 22.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(numberOf(file.frames[i].pixels), 10 * (j + 1) + i);
        // A second reader goes over the same file and has to agree on the frame count and the
        // first number; 0 is its result for success.
        EXPECT_EQ(runVloReader(dir.file(names[j]) + " --frames 4 --numbered-from " + std::to_string(10 * (j + 1))), 0);
    }
}

// 20,000 numbered frames from the stream's worker into two recorders: nothing lost, nothing reordered.
TEST(ImageStreamRecorderTest, NothingLostBelowTheLimits)
{
    constexpr uint32_t count = 20000;
    TempDir dir("many");
    ScriptedImageStream stream;
    auto exporting = std::make_unique<ImageStreamRecorder>(stream);
    // The limit equals the number of frames sent, so this recorder must take the last frame and
    // then stop by itself. The other recorder has no limit set and is stopped by hand.
    exporting->setSamplesLimit(count);
    exporting->setMaxImagesKeptInMemory(16);
    exporting->setNextAsyncRecordingOptions(dir.file("B"), false);
    ImageStreamRecorder keeping(stream);
    // Keeping the frames alive makes the later comparison by address meaningful, as no freed
    // image's address can be used again by a newer one.
    std::vector<std::shared_ptr<ImageStreamData>> emitted;
    emitted.reserve(count);
    std::atomic<uint32_t> n{0};
    std::promise<void> done;
    stream.work = [&] {
        const uint32_t i = n++;
        emitted.push_back(frameOf(stream, {numbered(i)}, i + 1));
        stream.emitFrame(emitted.back());
        // The promise may be fulfilled only once; returning false right after it makes this the
        // last call that counts.
        if (i + 1 == count)
        {
            done.set_value();
            return false;
        }
        return true;
    };
    // Both recorders start before the stream, so that neither misses frame 0.
    exporting->start();
    keeping.start();
    ASSERT_TRUE(stream.startAsync().get());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The worker appends to the emitted list without a lock. The test reads that list only after
    // the stream has stopped.
    ASSERT_TRUE(stream.stopAsync().get());
    EXPECT_FALSE(exporting->isRecording());  // the limit stopped it
    EXPECT_EQ(exporting->recordedSamples(), static_cast<int>(count));
    keeping.stop();
    auto exportedOutput = exporting->takeOutput();
    auto keptOutput = keeping.takeOutput();
    // Waits until the file is finished, while the output taken before lives on without its
    // recorder.
    exporting.reset();
    auto exported = sets(exportedOutput);
    auto kept = sets(keptOutput);
    ASSERT_EQ(exported.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(exported[0]->size(), static_cast<int>(count));
    ASSERT_EQ(kept[0]->size(), static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(kept[0]->get(static_cast<int>(i)), emitted[i]->images()[0].get()) << i;
        ASSERT_DOUBLE_EQ(exported[0]->timestamp(static_cast<int>(i)), 0.001 * (i + 1)) << i;
    }
    // The window of 16 leaves the images 19984 to 19999 with their own pixels in memory; the older
    // ones are checked from the file only.
    for (uint32_t i = count - 16; i < count; ++i)
        ASSERT_EQ(numberOf(*exported[0]->get(static_cast<int>(i))), i);
    const BinFile file = readBin(dir.file("B.bin"));
    ASSERT_TRUE(file.valid);
    ASSERT_EQ(file.frames.size(), count);
    ASSERT_EQ(file.timestamps.size(), count);
    for (uint32_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(numberOf(file.frames[i].pixels), i) << i;
        // The closing list repeats the time of each frame: the device value i + 1 gives 0.001 for
        // the first and 20.0 for the last.
        ASSERT_DOUBLE_EQ(file.timestamps[i], 0.001 * (i + 1)) << i;
    }
    EXPECT_EQ(runVloReader(dir.file("B.bin") + " --frames 20000 --numbered-from 0 --timestamp-step 0.001"), 0);
    stream.closeAsync().wait_for(imageWaitBound);
}

// Recorders created, started and destroyed while the stream's worker emits: no frame reaches a dead recorder.
TEST(ImageStreamRecorderTest, DestroyedWhileTheStreamEmits)
{
    TempDir dir("lifetime");
    ScriptedImageStream stream;
    std::atomic<bool> stop{false};
    std::promise<void> first;
    std::atomic<bool> once{false};
    stream.work = [&] {
        stream.emitFrame(frameOf(stream, {numbered(1, 8, 8), numbered(2, 8, 8)}));
        // The work runs again and again, and a promise set twice throws, so the exchange lets only
        // the first call through.
        if (!once.exchange(true))
            first.set_value();
        return !stop.load();
    };
    ASSERT_TRUE(stream.startAsync().get());
    ASSERT_EQ(first.get_future().wait_for(imageWaitBound), std::future_status::ready);
    for (int round = 0; round < 200; ++round)
    {
        auto recorder = std::make_unique<ImageStreamRecorder>(stream);
        // Runs through the windows -1, 0 and 1.
        recorder->setMaxImagesKeptInMemory(round % 3 - 1);
        // Each round divisible by 4 is even, and only odd rounds call stop. The recorders with a
        // live file are therefore destroyed in the middle of recording, and the destructor alone
        // has to end recording and export.
        if (round % 4 == 0)
            recorder->setNextAsyncRecordingOptions(dir.file("R" + std::to_string(round)), false);
        recorder->start();
        if (round % 2)
            recorder->stop();
        recorder.reset();
    }
    // The work refers to local variables that are destroyed before the stream, so the worker is
    // told to end and the stream closed before the test returns.
    stop = true;
    stream.closeAsync().wait_for(imageWaitBound);
}

// ---- OpenGL frames (Mesa llvmpipe) ----
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"

namespace
{
    // Called with a current context: a 32 x 16 RGBA texture cleared to the colour, left unfinished.
    std::shared_ptr<SharedImage> drawn(uint8_t r, uint8_t g, uint8_t b)
    {
        auto texture = std::make_shared<GlImage>(ImageDescriptor(PixelType::UByte, 32, 16, 1, 4));
        // The framebuffer serves only to clear the texture. Deleting it afterwards leaves the
        // texture and its content in place.
        GLuint framebuffer = 0;
        glCreateFramebuffers(1, &framebuffer);
        glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture->texture(), 0);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, 32, 16);
        // Dividing by 255 lets an 8-bit channel read back as the same byte, so tests can compare
        // pixels exactly: 30 goes in as 30 / 255 and comes out as 30.
        glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        return std::make_shared<SharedImage>(std::shared_ptr<Image>(texture));
    }
}

TEST(ImageStreamRecorderTest, GlFramesDrawnOnTheWorkerAreExportedComplete)
{
    TempDir dir("gl");
    ScriptedImageStream stream;
    // The work below issues GL calls on the stream's worker, which needs a current context there.
    ASSERT_TRUE(stream.workerThreadRequiresOpenGl());
    auto recorder = std::make_unique<ImageStreamRecorder>(stream);
    recorder->setNextAsyncRecordingOptions(dir.file("B"), false);
    recorder->setMaxImagesKeptInMemory(1);
    recorder->start();
    std::promise<void> sent;
    int n = 0;
    stream.work = [&] {
        ++n;
        // The colours change with n, 1 to 3: the first image's red and the second image's green
        // are 10, 20 and 30. This tells frames, and the two images of a frame, apart. The drawing
        // is not waited for, so the recorder has to see to that.
        stream.emitFrame(frameOf(stream, {drawn(10 * n, 128, 255), drawn(200, 10 * n, 0)}, n));
        if (n < 3)
            return true;
        sent.set_value();
        return false;
    };
    LogCapture log;
    ASSERT_TRUE(stream.startAsync().get());
    ASSERT_EQ(sent.get_future().wait_for(imageWaitBound), std::future_status::ready);
    ASSERT_TRUE(stream.stopAsync().get());
    recorder->stop();
    // With a context the output waits on the last frame's fence; the images download complete.
    auto taken = std::async(std::launch::async, [&] {
        // This runs on a thread of its own, so it makes its own context; without one the output
        // could not wait for the fence.
        auto context = GL::ContextManager::get().createContext();
        auto output = recorder->takeOutput();
        std::vector<uint8_t> first;
        // An empty output, another type or an image without memory leaves the vector empty, and
        // the comparison below then fails without a null pointer being followed.
        if (auto* set = output.empty() ? nullptr : dynamic_cast<SharedImageSet*>(output[0]))
            if (auto mem = set->get(set->size() - 1)->sharedMem())
                first.assign(static_cast<uint8_t*>(mem->rawPointer()), static_cast<uint8_t*>(mem->rawPointer()) + 4);
        return first;
    });
    ASSERT_EQ(taken.wait_for(imageWaitBound), std::future_status::ready);
    // The last frame has n = 3, so red is 30; the alpha of 1.0 reads back as 255.
    EXPECT_EQ(taken.get(), (std::vector<uint8_t>{30, 128, 255, 255}));
    recorder.reset();
    EXPECT_EQ(log.countContaining("GL context"), 0);
    for (int j = 0; j < 2; ++j)
    {
        const BinFile file = readBin(dir.file(j == 0 ? "B.bin" : "B_1.bin"));
        ASSERT_TRUE(file.valid);
        ASSERT_EQ(file.frames.size(), 3u);
        for (int i = 0; i < 3; ++i)
        {
            const uint8_t k = static_cast<uint8_t>(10 * (i + 1));
            const std::vector<uint8_t> pixel = j == 0 ? std::vector<uint8_t>{k, 128, 255, 255}
                                                      : std::vector<uint8_t>{200, k, 0, 255};
            ASSERT_EQ(file.frames[i].pixels.size(), 32u * 16u * 4u);
            // Goes through all 512 pixels, because a texture copied before its drawing was
            // complete could be right in some places and wrong in others.
            for (size_t p = 0; p < file.frames[i].pixels.size(); p += 4)
                ASSERT_EQ(std::vector<uint8_t>(file.frames[i].pixels.begin() + static_cast<long>(p),
                                               file.frames[i].pixels.begin() + static_cast<long>(p + 4)),
                          pixel)
                    << j << " " << i << " " << p;
        }
    }
}

TEST(ImageStreamRecorderTest, GlFramesWithoutAContextWarnAndRecord)
{
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    std::shared_ptr<ImageStreamData> frame;
    {
        // Drawn on a context of its own, emitted from this thread, which has none.
        auto draw = std::async(std::launch::async, [&] {
            auto context = GL::ContextManager::get().createContext();
            auto image = drawn(1, 2, 3);
            // Completes the drawing before the context goes away with the end of the lambda, so
            // that the frame given to the other thread has no GL work pending.
            glFinish();
            return frameOf(stream, {image});
        });
        ASSERT_EQ(draw.wait_for(imageWaitBound), std::future_status::ready);
        frame = draw.get();
    }
    ASSERT_FALSE(GL::ContextManager::get().hasCurrent());
    LogCapture log;
    recorder.start();
    recorder.onStreamData(frame);
    // The lack of a context costs only the fence: the frame is recorded all the same.
    EXPECT_EQ(recorder.recordedSamples(), 1);
    EXPECT_EQ(log.count(3, category,
                        "ImageStreamData contains GL images, but the emitting thread does not have a GL context. "
                        "Cannot create GL sync object. Recorded GL images may be incomplete."),
              1);
}

TEST(ImageStreamRecorderTest, TakeOutputWithoutAContextReleasesTheFence)
{
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    recorder.start();
    // The frame is stored on a thread with a current context, so a fence can be made there. The
    // output is then taken on the test's own thread, which has none and cannot wait on it.
    auto emitted = std::async(std::launch::async, [&] {
        auto context = GL::ContextManager::get().createContext();
        recorder.onStreamData(frameOf(stream, {drawn(1, 2, 3)}));
    });
    ASSERT_EQ(emitted.wait_for(imageWaitBound), std::future_status::ready);
    recorder.stop();
    // Capturing starts only now, so the message counted below comes from taking the output and not
    // from storing the frame.
    LogCapture log;
    auto output = recorder.takeOutput();
    // The frame is still handed out; the warning only says that its pixels may be incomplete.
    EXPECT_EQ(output.size(), 1u);
    EXPECT_EQ(log.count(3, category,
                        "ImageStreamData contains GL images, but the emitting thread does not have a GL context. "
                        "Cannot synchronize GL contexts. Results may be incomplete"),
              1);
}

// Setters race restarts while the worker emits: refusals only while busy, no data race.
TEST(ImageStreamRecorderTest, SettersRaceRestartsUnderEmission)
{
    TempDir dir("race");
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    std::atomic<bool> done{false};
    std::promise<void> first;
    std::atomic<bool> once{false};
    stream.work = [&] {
        stream.emitFrame(frameOf(stream, {numbered(1, 8, 8)}));
        if (!once.exchange(true))
            first.set_value();
        return !done.load();
    };
    ASSERT_TRUE(stream.startAsync().get());
    ASSERT_EQ(first.get_future().wait_for(imageWaitBound), std::future_status::ready);
    // Each round goes through start, stop and taking the output while frames keep arriving, so the
    // setters below can meet the recorder in any of these states.
    std::thread restarter([&] {
        for (int i = 0; i < 1000; ++i)
        {
            recorder.start();
            recorder.stop();
            recorder.takeOutput();
        }
    });
    LogCapture quiet;  // the refusals
    const std::string path = dir.file("B");
    for (int i = 0; i < 10000; ++i)
    {
        // The steps of 2, 3 and 5 have no common factor, so within 30 calls each path, with and
        // without compression, meets each window from -1 to 3. No result is compared: the test is
        // that threads and recorder come through.
        recorder.setNextAsyncRecordingOptions(i % 2 ? path : std::string(), i % 3 == 0);
        recorder.setMaxImagesKeptInMemory(i % 5 - 1);
        recorder.setRecordBothTimestamps(i % 2 == 0);
    }
    // The stream goes on emitting until the last restart is over, or the final rounds would run
    // without any frames.
    restarter.join();
    done = true;
    stream.closeAsync().wait_for(imageWaitBound);
}

// A pooled source's images: with the window off the recording holds every one of them; with a window and live
// export, an image that left the window no longer holds its source image once the export wrote it, so a pool
// could hand it out again. An image leaves the window only once the export wrote it.
TEST(ImageStreamRecorderTest, SourceImagesAreReleasedWhenTheyLeaveTheWindow)
{
    for (int window : {-1, 2})
    {
        SCOPED_TRACE(window);
        TempDir dir("pool");
        ScriptedImageStream stream;
        auto recorder = std::make_unique<ImageStreamRecorder>(stream);
        recorder->setMaxImagesKeptInMemory(window);
        if (window >= 0)
            recorder->setNextAsyncRecordingOptions(dir.file("B"), false);
        FrameWrites writes;
        recorder->start();
        // Weak pointers watch the source images without keeping them alive, which would defeat the
        // test.
        std::vector<std::weak_ptr<MemImage>> handedOut;
        for (uint32_t n = 0; n < 12; ++n)
        {
            // An image leaves the window only once the export wrote it: frame n - 2 is written before frame n.
            if (window >= 0 && n >= 1)
            {
                ASSERT_TRUE(writes.reached(static_cast<int>(n)));
            }
            std::shared_ptr<MemImage> source = numbered(n)->sharedMem();
            handedOut.push_back(source);
            // The frame is a temporary and the source pointer ends with this round. Afterwards
            // only the recording and its export can still hold the image.
            recorder->onStreamData(frameOf(stream, {std::make_shared<SharedImage>(std::shared_ptr<Image>(source))}));
        }
        recorder->stop();
        auto output = recorder->takeOutput();
        // With the recorder and its exporter gone, a source image that is still alive is held by
        // the output alone.
        recorder.reset();  // the export is finished
        auto out = sets(output);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0]->size(), 12);
        for (int i = 0; i < 12; ++i)
        {
            // With 12 frames and a window of 2, frames 10 and 11 are kept as the newest, and frame
            // 0 because the images that left the window show its pixels. The sources of 1 to 9
            // must be gone. With the window off, all twelve remain.
            const bool kept = window < 0 || i == 0 || i >= 12 - window;
            EXPECT_EQ(!handedOut[static_cast<size_t>(i)].expired(), kept) << i;
            if (kept)
            {
                EXPECT_EQ(numberOf(*out[0]->get(i)), static_cast<uint32_t>(i)) << i;
            }
        }
        if (window >= 0)
        {
            const BinFile file = readBin(dir.file("B.bin"));
            ASSERT_EQ(file.frames.size(), 12u);
            for (uint32_t i = 0; i < 12; ++i)
                EXPECT_EQ(numberOf(file.frames[i].pixels), i);
        }
    }
}

// Keeping one frame in memory, a live export whose write fails for a moment used to let go of the pixels of
// frames that were only queued: they were lost with the queue. Pixels now leave memory only once their frame is
// in the file, and the stop completes the file from the frames in memory.
TEST(ImageStreamRecorderTest, AFailedLiveWriteLosesNoFrameAndTheStopCompletesTheFile)
{
    TempDir dir("failed-write");
    ScriptedImageStream stream;
    ImageStreamRecorder recorder(stream);
    recorder.setMaxImagesKeptInMemory(1);
    recorder.setNextAsyncRecordingOptions(dir.file("B"), false);
    // The hook shares ownership of the counter, so a late write cannot reach a destroyed one.
    auto writes = std::make_shared<std::atomic<int>>(0);
    struct Hook
    {
        explicit Hook(std::shared_ptr<std::atomic<int>> writes)
        {
            BackgroundImageExporter::setFrameWriteHookForTesting([writes] {
                // The hook runs before a write, so the throw comes with five frames in the file
                // and hits the sixth, index 5. The counter equals 6 only once, so later writes
                // pass.
                if (++*writes == 6)
                    throw std::runtime_error("No space left on device");
            });
        }
        ~Hook() { BackgroundImageExporter::setFrameWriteHookForTesting({}); }
    } hook(writes);
    recorder.start();
    // Unlike the other window tests this one does not pace its frames, so some may still be queued
    // when the write fails.
    for (uint32_t i = 0; i < 20; ++i)
        recorder.onStreamData(frameOf(stream, {numbered(i + 1)}));
    recorder.stop();
    const std::vector<ImageStreamRecorder::LiveFile> files = recorder.takeLiveFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, dir.file("B.bin"));
    ASSERT_EQ(files[0].second.wait_for(imageWaitBound), std::future_status::ready);
    const BackgroundImageExporter::Outcome outcome = files[0].second.get();
    EXPECT_TRUE(outcome.complete) << outcome.reason;
    // Interrupted and complete hold together: the live export broke off, and the stop then added
    // the remaining frames from memory, up to all 20.
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.framesInFile, 20u);
    // Taking the live files hands them over, so a second call finds none.
    EXPECT_TRUE(recorder.takeLiveFiles().empty());

    auto output = recorder.takeOutput();
    auto out = sets(output);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->size(), 20);
    // The frames from the failed one on kept their own pixels; those before it may share the first frame's.
    for (int i = 5; i < 20; ++i)
        EXPECT_EQ(numberOf(*out[0]->get(i)), static_cast<uint32_t>(i + 1));
    const BinFile file = readBin(dir.file("B.bin"));
    ASSERT_TRUE(file.valid) << file.error;
    EXPECT_TRUE(file.closed);
    ASSERT_EQ(file.frames.size(), 20u);
    // The order is checked as well: the frames added at the stop must continue after the fifth
    // without a gap or a repeat.
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(numberOf(file.frames[i].pixels), i + 1);
}
