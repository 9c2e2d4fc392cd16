// The spacing-attached stream over a scripted image stream: spacing, mirroring, the 2D test, frames only while
// Running, the settings record, the lifecycle with and without an input, and the attacher around it.
#include "Stream/processing/ImageStreamSpacingAttacher.h"
#include "Stream/processing/SpacingAttachedImageStream.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Host/testing/TestPaths.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // The wait is bounded so that a stream that hangs fails the test instead of blocking it.
    // valid() comes first because waiting on a future without a state is undefined. True means
    // only that the operation ended; whether it succeeded is up to get().
    bool isReady(const std::shared_future<bool>& f)
    {
        return f.valid() && f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    // Texts expected in the log under the attacher's category: this one at level 3, as a warning,
    // the next at level 4, as an error.
    const std::string noImage = "Input stream-data has no 2D image";
    const std::string noFlip = "Flipping is only supported for 2D 8-bit images";

    // Collects what the stream emits (the emission is synchronous on the input's emitting thread).
    struct Collector : SignalReceiver
    {
        // The handler keeps this pointer, so a collector has to stay where it was built; the tests
        // hold it in a unique_ptr.
        explicit Collector(Stream& s)
        {
            s.signalStreamData.connect(this, [this](std::shared_ptr<const StreamData> f) {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(f));
            });
        }
        // Disconnects while the mutex and the frame list still exist, since members are destroyed
        // only after this body. A frame arriving later would otherwise be pushed into a dead
        // vector.
        ~Collector() override { disconnectAll(); }
        // Taken by the handler only. The tests read the frames without it, because they call
        // emitFrame on their own thread and the handler has finished when that returns.
        std::mutex mutex;
        std::vector<std::shared_ptr<const ImageStreamData>> frames;
    };

    // Builds an image from packed bytes, row by row with interleaved channels. The values are
    // bytes, not pixels, and must not exceed the image's storage: 3 by 2 with 3 channels takes 18.
    // An empty list copies nothing, for tests that look only at the descriptor or at whether a
    // frame passes.
    std::shared_ptr<SharedImage> bytes(int w, int h, int channels, const std::vector<uint8_t>& values,
                                       PixelType type = PixelType::UByte, int slices = 1)
    {
        // The descriptor takes slices before channels, the reverse of this helper's own
        // parameters.
        std::unique_ptr<MemImage> mem = MemImage::create(ImageDescriptor(type, w, h, slices, channels));
        if (!values.empty())
            std::memcpy(mem->rawPointer(), values.data(), values.size());
        return std::make_shared<SharedImage>(std::move(mem));
    }

    // Copies the whole storage in memory order, so that comparing two results compares size and
    // every byte.
    std::vector<uint8_t> contents(const SharedImage& image)
    {
        const MemImage* mem = image.mem();
        const auto* p = static_cast<const uint8_t*>(mem->rawPointer());
        return std::vector<uint8_t>(p, p + mem->storageSize());
    }

    // Puts a running spacing stream behind a scripted input. A test changes the settings, pushes a
    // frame into the input by hand and finds the outcome in the collector as soon as emitFrame
    // returns.
    class SpacingStreamTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            stream = std::make_unique<SpacingAttachedImageStream>(&input);
            // The first call proves within a time limit that starting ends. The second asks for
            // the result and relies on a stream that already runs reporting success again.
            ASSERT_TRUE(isReady(stream->startAsync()));
            ASSERT_TRUE(stream->startAsync().get());
            collector = std::make_unique<Collector>(*stream);
        }
        void TearDown() override
        {
            // The collector disconnects from the stream's signal when it goes, so it has to go
            // while the stream still exists.
            collector.reset();
            stream.reset();
        }

        // Wraps any number of images, none included, into one frame of the input. The two
        // timestamps differ so that a stream that drops or swaps them is noticed.
        std::shared_ptr<ImageStreamData> frameOf(std::vector<std::shared_ptr<SharedImage>> images)
        {
            SharedImageSet set;
            for (auto& i : images)
                set.add(i);
            auto frame = std::make_shared<ImageStreamData>(&input, std::move(set));
            frame->setTimestampArrival(uint64_t(1111));
            frame->setTimestampDevice(uint64_t(2222));
            return frame;
        }

        // Changes only what the callback touches; the rest stays as earlier calls in the same test
        // left it. A test that goes through several cases therefore has to set every field that
        // matters to a case.
        void set(const std::function<void(SpacingAttachedImageStream::Settings&)>& change)
        {
            SpacingAttachedImageStream::Settings s = stream->settings();
            change(s);
            stream->setSettings(s);
        }

        // Declared before the stream that points to it, so it is also destroyed after it.
        ScriptedImageStream input{"Input"};
        std::unique_ptr<SpacingAttachedImageStream> stream;
        std::unique_ptr<Collector> collector;
    };
}

TEST_F(SpacingStreamTest, Spacing)
{
    set([](auto& s) {
        // Dimensions are the size of the whole image, so the spacing is size divided by pixels: 64
        // / 640 = 0.1 across and 48 / 480 = 0.1 down.
        s.useDepth = true;
        s.dimensions = {64, 48};
        s.isMetric = true;
    });
    // The frame is processed completely within this call, so the settings that follow cannot
    // affect it.
    input.emitFrame(frameOf({bytes(640, 480, 1, {})}));
    set([](auto& s) {
        // The dimensions of 64 by 48 stay stored but no longer count: with useDepth off the
        // spacing pair goes into the image as it is.
        s.useDepth = false;
        s.spacing = {0.2, 0.3};
        s.isMetric = false;
    });
    input.emitFrame(frameOf({bytes(640, 480, 1, {})}));
    ASSERT_EQ(collector->frames.size(), 2u);
    const ImageDescriptor a = collector->frames[0]->images().at(0)->descriptor();
    // Compared approximately because the spacing comes from a division. The third component stays
    // 1, since the settings cover only the two directions in the plane.
    EXPECT_TRUE(a.spacing.isApprox(Eigen::Vector3d(0.1, 0.1, 1.0))) << a.spacing.transpose();
    EXPECT_TRUE(a.isMetric);
    const ImageDescriptor b = collector->frames[1]->images().at(0)->descriptor();
    EXPECT_TRUE(b.spacing.isApprox(Eigen::Vector3d(0.2, 0.3, 1.0))) << b.spacing.transpose();
    EXPECT_FALSE(b.isMetric);
    for (const auto& f : collector->frames)
    {
        EXPECT_EQ(f->timestampArrival(), 1111u);
        EXPECT_EQ(f->timestampDevice(), 2222u);
        // The new frame names the spacing stream as its source, not the input, while both
        // timestamps are the input's.
        EXPECT_EQ(f->stream(), stream.get());
        EXPECT_EQ(f->images().size(), 1u);
    }
}

TEST_F(SpacingStreamTest, Mirroring)
{
    struct Row
    {
        const char* name;
        bool flipX, flipY;
        int channels;
        std::vector<uint8_t> in, out;
    };
    // The images are 3 wide and 2 high. Flipping X reverses each row, 1 2 3 | 4 5 6 to 3 2 1 | 6 5
    // 4; flipping Y swaps the rows. With three channels whole pixels move: the first row's 1-2-3,
    // 4-5-6, 7-8-9 becomes 7-8-9, 4-5-6, 1-2-3, so the order within a pixel is kept.
    const std::vector<Row> rows = {
        {"flipX", true, false, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {"flipY", false, true, 1, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
        {"both", true, true, 1, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}},
        {"3 channels, flipX", true, false, 3,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         {7, 8, 9, 4, 5, 6, 1, 2, 3, 16, 17, 18, 13, 14, 15, 10, 11, 12}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        set([&](auto& s) {
            // Both flags are set for every row because they persist from the row before.
            s.flipX = row.flipX;
            s.flipY = row.flipY;
        });
        collector->frames.clear();
        input.emitFrame(frameOf({bytes(3, 2, row.channels, row.in)}));
        ASSERT_EQ(collector->frames.size(), 1u);
        EXPECT_EQ(contents(*collector->frames[0]->images().at(0)), row.out);
    }
}

TEST_F(SpacingStreamTest, RefusedFrames)
{
    LogCapture capture;
    // 16-bit with mirroring: the error line and no frame; without mirroring it passes.
    set([](auto& s) { s.flipY = true; });
    input.emitFrame(frameOf({bytes(4, 4, 1, {}, PixelType::UShort)}));
    EXPECT_EQ(capture.count(4, "ImageStreamSpacingAttacher", noFlip), 1);
    EXPECT_TRUE(collector->frames.empty());
    set([](auto& s) { s.flipY = false; });
    // The same kind of frame passes once mirroring is off: the limit to 8 bits belongs to the
    // mirroring, not to the spacing.
    input.emitFrame(frameOf({bytes(4, 4, 1, {}, PixelType::UShort)}));
    EXPECT_EQ(collector->frames.size(), 1u);

    // Not 2D: two slices, one row, no image.
    collector->frames.clear();
    input.emitFrame(frameOf({bytes(4, 4, 1, {}, PixelType::UByte, 2)}));
    // A single row does not count as a 2D image, whereas a single column does: MirrorOracle draws
    // widths from 1 but heights only from 2.
    input.emitFrame(frameOf({bytes(4, 1, 1, {})}));
    input.emitFrame(frameOf({}));
    // One warning for each of the three frames, and none for those before them.
    EXPECT_EQ(capture.count(3, "ImageStreamSpacingAttacher", noImage), 3);
    EXPECT_TRUE(collector->frames.empty());

    // Two images: one comes out, equal pixels in separate storage.
    const auto first = bytes(3, 2, 1, {1, 2, 3, 4, 5, 6});
    // The images have different pixels, so the contents show that the first one was taken.
    input.emitFrame(frameOf({first, bytes(3, 2, 1, {9, 9, 9, 9, 9, 9})}));
    ASSERT_EQ(collector->frames.size(), 1u);
    const auto out = collector->frames[0]->images();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(contents(*out[0]), contents(*first));
    // The input's image is shared with whoever else receives the frame, so the stream has to work
    // on a copy even when there is nothing to mirror.
    EXPECT_NE(out[0]->mem()->rawPointer(), first->mem()->rawPointer());
    EXPECT_TRUE(first->descriptor().spacing.isApprox(Eigen::Vector3d(1, 1, 1))) << "the input is left alone";

    // Not Running: nothing, and no line.
    capture.clear();
    // Cleared before stopping, so the last check also demands that stopping itself logs nothing.
    collector->frames.clear();
    ASSERT_TRUE(stream->stopAsync().get());
    // This one-row frame gave a warning while the stream ran. Silence now means that the state is
    // checked before the image is.
    input.emitFrame(frameOf({bytes(4, 1, 1, {})}));
    input.emitFrame(frameOf({bytes(4, 4, 1, {})}));
    EXPECT_TRUE(collector->frames.empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(SpacingAttachedImageStream, Configuration)
{
    SpacingAttachedImageStream stream(nullptr);
    Properties record;
    stream.configuration(&record);
    // Compares a vector, so the order of the keys is fixed here along with their names.
    EXPECT_EQ(record.params(),
              (std::vector<std::string>{"isMetric", "useDepth", "spacing", "dimensions", "flipX", "flipY"}));
    // Preset to the opposite of the expected value, so a call that leaves it untouched cannot
    // pass.
    bool metric = true;
    ASSERT_TRUE(record.param("isMetric", metric));
    EXPECT_FALSE(metric);
    // The declared default differs from the current value: a bare stream starts non-metric, while
    // the declaration says true.
    EXPECT_EQ(record.defaultValue("isMetric"), std::optional<Properties::Value>(true));

    // Only two keys are given. Every setting without a key has to keep its current value, here the
    // initial one, rather than take the declared default: isMetric stays false.
    Properties partial;
    partial.setParam("flipX", true);
    partial.setParam("spacing", Eigen::Vector2d(0.5, 0.25));
    stream.configure(&partial);
    const auto s = stream.settings();
    EXPECT_TRUE(s.flipX);
    EXPECT_FALSE(s.flipY);
    EXPECT_FALSE(s.isMetric);
    EXPECT_EQ(s.spacing, Eigen::Vector2d(0.5, 0.25));
    EXPECT_EQ(s.dimensions, Eigen::Vector2d(50, 50));
}

TEST(SpacingAttachedImageStream, LifecycleWithoutAndWithInput)
{
    {
        SpacingAttachedImageStream stream(nullptr);
        // Without an input opening and starting fail and the state remains Closed, yet stopping
        // and closing succeed because there is nothing left to do.
        EXPECT_FALSE(stream.openAsync().get());
        EXPECT_FALSE(stream.startAsync().get());
        EXPECT_EQ(stream.currentState(), Stream::Closed);
        EXPECT_TRUE(isReady(stream.stopAsync()));
        EXPECT_TRUE(stream.stopAsync().get());
        EXPECT_TRUE(stream.closeAsync().get());
    }
    ScriptedImageStream input("Input");
    LogCapture capture;
    {
        SpacingAttachedImageStream stream(&input);
        // Starting alone is enough: it opens the stream and starts the input along with it.
        // Stopping below takes the input down too.
        ASSERT_TRUE(stream.startAsync().get());
        EXPECT_EQ(input.currentState(), Stream::Running);
        ASSERT_TRUE(stream.stopAsync().get());
        EXPECT_NE(input.currentState(), Stream::Running);
        // Started again so that the stream is destroyed while running. Unlike an explicit stop
        // this must leave the input running, and the stream has to close itself without the
        // "Stream not closed" line.
        ASSERT_TRUE(stream.startAsync().get());
    }
    EXPECT_EQ(input.currentState(), Stream::Running) << "deleting the stream leaves its input running";
    EXPECT_EQ(capture.countContaining("Stream not closed"), 0);
}

// The input goes while the spacing stream runs: stopping still works, starting fails, the stream goes
// cleanly, and the attacher reports the missing input.
TEST(SpacingAttachedImageStream, InputDeletedWhileRunning)
{
    auto input = std::make_unique<ScriptedImageStream>("Input");
    ImageStreamSpacingAttacher attacher(input.get());
    // Hands the ownership of the stream to the list. The attacher still knows the stream, but only
    // for as long as the list keeps it alive.
    OwningDataList output = attacher.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    SpacingAttachedImageStream* stream = attacher.stream();
    ASSERT_TRUE(stream->startAsync().get());
    LogCapture capture;
    // The stream is running at this moment and has to notice that its input is gone; the calls
    // that follow would otherwise reach a destroyed object.
    input.reset();
    EXPECT_TRUE(stream->stopAsync().get());
    EXPECT_FALSE(stream->startAsync().get());
    // Assigning an empty list destroys the stream. The local pointer dangles from here on, so the
    // check goes through the attacher, which has to have forgotten it.
    output = OwningDataList();
    EXPECT_EQ(attacher.stream(), nullptr);
    EXPECT_EQ(capture.countContaining("Stream not closed"), 0);
    attacher.compute();
    // Computing without an input ends in status 3 and one error line; with one the status is 0, as
    // the next test shows.
    EXPECT_EQ(attacher.status(), 3);
    EXPECT_EQ(capture.count(4, "ImageStreamSpacingAttacher", "Input stream is not available"), 1);
}

TEST(ImageStreamSpacingAttacher, CompatibilityComputeOutputAndConfiguration)
{
    ScriptedImageStream image("I");
    TestTrackingStream tracking;
    Data plain("plain");
    // Exactly one image stream is accepted: two of them, a stream of another kind, data that is no
    // stream and an empty list are all refused.
    EXPECT_TRUE(ImageStreamSpacingAttacher::createCompatible({&image}));
    EXPECT_FALSE(ImageStreamSpacingAttacher::createCompatible({&image, &image}));
    EXPECT_FALSE(ImageStreamSpacingAttacher::createCompatible({&tracking}));
    EXPECT_FALSE(ImageStreamSpacingAttacher::createCompatible({&plain}));
    EXPECT_FALSE(ImageStreamSpacingAttacher::createCompatible({}));

    Algorithm* created = nullptr;
    // With the second argument the call also creates the algorithm, which then belongs to the
    // caller; without it, as above, it only answers.
    ASSERT_TRUE(ImageStreamSpacingAttacher::createCompatible({&image}, &created));
    std::unique_ptr<ImageStreamSpacingAttacher> attacher(static_cast<ImageStreamSpacingAttacher*>(created));
    EXPECT_TRUE(attacher->stream()->settings().isMetric) << "an attacher's stream starts metric";
    attacher->compute();
    EXPECT_EQ(attacher->status(), 0);

    Properties record;
    record.setParam("useDepth", true);
    attacher->configure(&record);
    EXPECT_TRUE(attacher->stream()->settings().useDepth);
    Properties out;
    attacher->configuration(&out);
    // The same number of keys as the stream's own record has in the Configuration test.
    EXPECT_EQ(out.params().size(), 6u);

    // The output can be taken once. The second call returns an empty list, so there are never two
    // owners of the stream.
    OwningDataList first = attacher->takeOutput();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(attacher->takeOutput().size(), 0u);
    first = OwningDataList();
    EXPECT_EQ(attacher->stream(), nullptr);
    attacher->configure(&record); // ignored once the stream is gone
    Properties none;
    attacher->configuration(&none);
    // With the stream gone there are no settings to report, and the record stays empty rather than
    // filled with defaults.
    EXPECT_TRUE(none.params().empty());
}

// Spacing and dimensions take two finite numbers, each within the declared range (a zero spacing makes the image
// vanish from the views and from recordings): a pair outside (an infinity too) is set to the nearest one within,
// anything else (NaN, text, one number) is refused; either with one warning naming the key and the value. Values come as pairs or as texts, the way a job's
// --set hands them over.
TEST(ImageStreamSpacingAttacher, KeepsSpacingsAndDimensionsWithinTheirDeclaration)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // What configure() does with a value: Taken applies it silently, Nearest applies the closest
    // pair in range and warns, Refused keeps the old pair and warns.
    enum Verdict
    {
        Taken,
        Nearest,
        Refused
    };
    struct Row
    {
        const char* key;
        Properties::Value value;
        const char* shown; // the value as the warning names it
        Verdict verdict;
        Eigen::Vector2d result; // for Taken and Nearest
    };
    // Each number is limited on its own: "0.2 0" keeps 0.2 and raises only the 0 to 1e-6. A
    // written infinity is a value beyond the range and becomes 1e6, while 1e999 overflows a double
    // and counts as no number. Both ends of the range, 1e-6 and 1e6, are taken without a warning.
    const Row rows[] = {
        {"spacing", std::string("0 0"), "0 0", Nearest, {1e-6, 1e-6}},
        {"spacing", std::string("0.2 0"), "0.2 0", Nearest, {0.2, 1e-6}},
        {"spacing", std::string("-1 -1"), "-1 -1", Nearest, {1e-6, 1e-6}},
        {"spacing", Eigen::Vector2d(1e-9, 1e308), "1e-09 1e+308", Nearest, {1e-6, 1e6}},
        {"spacing", std::string("nan 1"), "nan 1", Refused, {}},
        {"spacing", std::string("1 inf"), "1 inf", Nearest, {1, 1e6}},
        {"spacing", Eigen::Vector2d(nan, nan), "nan nan", Refused, {}},
        {"spacing", Eigen::Vector2d(-inf, 1), "-inf 1", Nearest, {1e-6, 1}},
        {"spacing", std::string("1e999 1"), "1e999 1", Refused, {}}, // out of double range: not a number
        {"spacing", std::string("0.5"), "0.5", Refused, {}},
        {"spacing", std::string("a b"), "a b", Refused, {}},
        {"dimensions", std::string("0 0"), "0 0", Nearest, {1e-6, 1e-6}},
        {"dimensions", Eigen::Vector2d(64, -48), "64 -48", Nearest, {64, 1e-6}},
        {"dimensions", Eigen::Vector2d(inf, 48), "inf 48", Nearest, {1e6, 48}},
        {"spacing", std::string("0.1 0.2"), "", Taken, {0.1, 0.2}},
        {"spacing", std::string("0.000001 1000000"), "", Taken, {1e-6, 1e6}},
        {"dimensions", std::string("64 48"), "", Taken, {64, 48}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.key) + " = " + row.shown);
        ScriptedImageStream input("Input");
        ImageStreamSpacingAttacher attacher(&input);
        SpacingAttachedImageStream::Settings before = attacher.stream()->settings();
        // Starting values that no row uses as its result, and different for the two pairs, so that
        // a refused value and a write into the wrong pair both show.
        before.spacing = {0.5, 0.25};
        before.dimensions = {40, 30};
        attacher.stream()->setSettings(before);

        // The check of typed values gives the same verdict before anything is applied.
        std::string text;
        // The check works on text, so rows that hold a pair of numbers are converted first;
        // configure() below gets the value in its own type.
        ASSERT_TRUE(Properties::fromValue(row.value, text));
        Properties typed;
        typed.setParam(row.key, text);
        // The check is stricter than configure(): it also objects to values that configure() would
        // merely move into the range.
        EXPECT_EQ(attacher.refusal(typed).has_value(), row.verdict != Taken);

        // Started only now, so that the warnings counted below are those of configure() alone.
        LogCapture capture;
        Properties record;
        record.setValue(row.key, row.value);
        record.setParam("flipX", true); // the rest of the record still applies
        attacher.configure(&record);
        const SpacingAttachedImageStream::Settings after = attacher.stream()->settings();
        EXPECT_TRUE(after.flipX);
        const bool isSpacing = std::string(row.key) == "spacing";
        const Eigen::Vector2d& changed = isSpacing ? after.spacing : after.dimensions;
        const Eigen::Vector2d& other = isSpacing ? after.dimensions : after.spacing;
        // A record naming one pair must leave the other as it was.
        EXPECT_EQ(other, isSpacing ? before.dimensions : before.spacing);
        const std::vector<Log::Record> warnings = capture.recordsAtLeast(3);
        if (row.verdict == Taken)
        {
            EXPECT_EQ(changed, row.result);
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        // A refused pair leaves the value from before, 0.5 0.25 or 40 30, and not the default.
        EXPECT_EQ(changed, row.verdict == Nearest ? row.result : isSpacing ? before.spacing : before.dimensions);
        // Exactly one warning even when both numbers are wrong, as in "0 0".
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, 3);
        EXPECT_EQ(warnings[0].category, "ImageStreamSpacingAttacher");
        // The two verdicts word the warning differently. For the first row it has to contain
        // 'spacing' 0 0 is outside, for "nan 1" the text "spacing" takes 2 numbers.
        const std::string named = row.verdict == Nearest ? "'" + std::string(row.key) + "' " + row.shown + " is outside"
                                                         : "\"" + std::string(row.key) + "\" takes 2 numbers";
        EXPECT_NE(warnings[0].message.find(named), std::string::npos) << warnings[0].message;
        if (row.verdict == Refused)
        {
            // A refusal also quotes the value as it was given, for example not "nan 1".
            EXPECT_NE(warnings[0].message.find(std::string("not \"") + row.shown + "\""), std::string::npos)
                << warnings[0].message;
        }
    }
}

// The input emits on its own thread while the GUI thread alternates two whole settings records: every frame
// carries one of them entirely (spacing, metric flag and mirroring together).
TEST(SpacingAttachedImageStream, SharedSettingsNeverMix)
{
    ScriptedImageStream input("Input");
    SpacingAttachedImageStream stream(&input);
    ASSERT_TRUE(stream.startAsync().get());
    // Both records lead to a spacing of 0.1, one directly and the other as 64 / 640 and 48 / 480.
    // A mixture stands out: useDepth from b with a's default dimensions of 50 by 50 would give 50
    // / 640, about 0.078.
    SpacingAttachedImageStream::Settings a;
    a.spacing = {0.1, 0.1};
    a.isMetric = true;
    SpacingAttachedImageStream::Settings b;
    b.useDepth = true;
    b.dimensions = {64, 48};
    b.isMetric = false;
    b.flipX = true;
    // Set before the emitter starts, so that no frame is made with the initial settings, which
    // would count as mixed.
    stream.setSettings(a);

    // Guards the counters, which the handler changes on the emitter's thread.
    std::mutex mutex;
    int checked = 0;
    int mixed = 0;
    std::promise<void> enough;
    // A promise accepts a value only once and throws the second time, and frames keep coming after
    // the 400th.
    bool signalled = false;
    // Declared after the counters and the promise, so it is destroyed, and thereby disconnected,
    // before them.
    struct Receiver : SignalReceiver
    {
        ~Receiver() override { disconnectAll(); }
    } receiver;
    stream.signalStreamData.connect(&receiver, [&](std::shared_ptr<const StreamData> f) {
        auto frame = std::dynamic_pointer_cast<const ImageStreamData>(f);
        const auto image = frame->images().at(0);
        const ImageDescriptor d = image->descriptor();
        // Tells whether the image was mirrored: the source's rows run from 0 to 639 / 10 = 63, so
        // the first byte is 0 as it was and 63 after a flip in X.
        const uint8_t firstByte = static_cast<const uint8_t*>(image->mem()->rawPointer())[0];
        const bool isA = d.spacing.isApprox(Eigen::Vector3d(0.1, 0.1, 1)) && d.isMetric && firstByte == 0;
        const bool isB = d.spacing.isApprox(Eigen::Vector3d(0.1, 0.1, 1)) && !d.isMetric && firstByte == 63;
        std::lock_guard<std::mutex> lock(mutex);
        ++checked;
        // The spacing is the same in both records, so it is the pairing of metric flag and first
        // byte that decides: metric with 63, or non-metric with 0, belongs to neither.
        mixed += (isA || isB) ? 0 : 1;
        if (checked == 400 && !signalled)
        {
            signalled = true;
            enough.set_value();
        }
    });
    std::atomic<bool> done{false};
    // Emits one and the same image without a pause. The stream's work and the handler run inside
    // emitFrame on this thread, while the main thread replaces the settings.
    std::thread emitter([&] {
        std::unique_ptr<MemImage> mem = MemImage::create(ImageDescriptor(PixelType::UByte, 640, 480));
        auto* p = static_cast<uint8_t*>(mem->rawPointer());
        for (int r = 0; r < 480; ++r)
            for (int c = 0; c < 640; ++c)
                p[r * 640 + c] = static_cast<uint8_t>(c / 10); // first byte 0, last of the row 63
        auto image = std::make_shared<SharedImage>(std::move(mem));
        while (!done.load())
        {
            SharedImageSet set;
            set.add(image);
            input.emitFrame(std::make_shared<ImageStreamData>(&input, std::move(set)));
        }
    });
    std::future<void> reached = enough.get_future();
    bool useB = true;
    // Ends at 400 frames; the bound only keeps a stalled stream from hanging the test (a sanitized build on a
    // loaded machine has taken over 20 s for them).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Each pass swaps the whole record and then waits up to a millisecond for the 400th frame, so
    // the wait sets the pace of the swapping as well.
    while (std::chrono::steady_clock::now() < deadline)
    {
        stream.setSettings(useB ? b : a);
        useB = !useB;
        if (reached.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready)
            break;
    }
    done = true;
    // After this no frame is under way, so the receiver can be disconnected and the counters read.
    emitter.join();
    receiver.disconnectAll();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(checked, 400);
    EXPECT_EQ(mixed, 0);
}

// Random sizes, 1, 3 and 4 channels, signed and unsigned bytes, all three mirror modes: numpy's flip decides.
TEST(SpacingAttachedImageStream, MirrorOracle)
{
    ScriptedImageStream input("Input");
    SpacingAttachedImageStream stream(&input);
    ASSERT_TRUE(stream.startAsync().get());
    // The handler stores the result here without a lock, since this test emits on its own thread
    // and the frame is back before emitFrame returns.
    std::shared_ptr<const ImageStreamData> last;
    struct Receiver : SignalReceiver
    {
        ~Receiver() override { disconnectAll(); }
    } receiver;
    stream.signalStreamData.connect(&receiver, [&](std::shared_ptr<const StreamData> f) {
        last = std::dynamic_pointer_cast<const ImageStreamData>(f);
    });

    // The process id keeps runs going on side by side out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("veltrano-mirror-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream cases(dir / "cases.txt");
    // The seed is fixed, so every run produces the same cases and a mismatch can be repeated.
    std::mt19937 random(20261212);
    int count = 0;
    // 3 channel counts, 2 signs, 3 modes and 3 repeats make 54 cases. Mode is a bit pattern: 1
    // flips X, 2 flips Y, 3 both; 0 would mirror nothing and is left out.
    for (int channels : {1, 3, 4})
        for (bool isSigned : {false, true})
            for (int mode = 1; mode <= 3; ++mode)
                for (int repeat = 0; repeat < 3; ++repeat)
                {
                    const int w = std::uniform_int_distribution<int>(1, 37)(random);
                    // Starts at 2 because the stream refuses an image of one row.
                    const int h = std::uniform_int_distribution<int>(2, 23)(random);
                    const bool flipX = mode & 1;
                    const bool flipY = mode & 2;
                    std::vector<uint8_t> values(static_cast<size_t>(w * h * channels));
                    for (uint8_t& v : values)
                        v = static_cast<uint8_t>(random());
                    SpacingAttachedImageStream::Settings s;
                    s.flipX = flipX;
                    s.flipY = flipY;
                    stream.setSettings(s);
                    // Dropped before each case, so that a frame the stream refuses fails the check
                    // below instead of being judged by the previous case's result.
                    last.reset();
                    SharedImageSet set;
                    set.add(bytes(w, h, channels, values, isSigned ? PixelType::Byte : PixelType::UByte));
                    input.emitFrame(std::make_shared<ImageStreamData>(&input, std::move(set)));
                    ASSERT_NE(last, nullptr);
                    const std::string name = "case" + std::to_string(count++);
                    // The temporary stream is closed at the end of the statement, so the bytes are
                    // on file before the script runs. The same goes for the result below.
                    std::ofstream(dir / (name + ".in"), std::ios::binary)
                        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size()));
                    const std::vector<uint8_t> out = contents(*last->images().at(0));
                    std::ofstream(dir / (name + ".out"), std::ios::binary)
                        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
                    // One line per case, with the flags written as 0 or 1. The script depends on
                    // this order of the columns and on the .in and .out names.
                    cases << name << ' ' << w << ' ' << h << ' ' << channels << ' ' << isSigned << ' ' << flipX << ' '
                          << flipY << '\n';
                }
    // Flushes the list; with the stream still open the script could read it cut short.
    cases.close();
    const std::string report = (dir / "oracle.txt").string();
    // Sends both output and errors of the script into the report, so that a Python failure appears
    // in the test's message.
    const std::string command = std::string(VELTRANO_NUMPY_PYTHON) + " " +
                                Testing::sourcePath("tests/processing/mirror_oracle.py") + " " + dir.string() +
                                " > " + report + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    // The exit status alone would also be 0 for a script that read too few cases, so the report
    // has to name the full count.
    EXPECT_NE(text.str().find(std::to_string(count) + " case(s), 0 mismatching"), std::string::npos) << text.str();
    // The files of a failed comparison stay behind for a look at the mismatching case.
    if (status == 0)
        std::filesystem::remove_all(dir);
}
