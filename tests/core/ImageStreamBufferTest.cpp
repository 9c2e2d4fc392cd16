// The image stream buffer: trimming by arrival time, freezing into an image set, refused NaN buffer time,
// ignored empty frames, and frames arriving on one thread while another freezes and changes the buffer time.
#include "Stream/core/ImageStreamBuffer.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "tests/core/ImageStreamTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Image number i is filled with the value i, so the first image of a frame differs from the
    // second. With images = 0 the frame carries a timestamp but nothing to freeze.
    std::shared_ptr<const StreamData> frameAt(Stream* stream, uint64_t arrival, int images = 1)
    {
        auto frame = std::make_shared<ImageStreamData>(stream);
        ImageStreamData::Images list;
        for (int i = 0; i < images; ++i)
            list.push_back(filledImage(2, 2, static_cast<uint8_t>(i)));
        frame->setImages(list);
        frame->setTimestampArrival(arrival);
        return frame;
    }

    // The arrival times of the frames a freeze returns.
    std::vector<double> frozenTimes(ImageStreamBuffer& buffer)
    {
        return buffer.freezeBuffer()->timestamps();
    }

    struct TrimCase
    {
        // Becomes part of the test's name, so it must be unique and hold only characters
        // GoogleTest accepts there.
        std::string name;
        std::vector<uint64_t> arrivals;
        // In seconds, while the arrival times are in milliseconds.
        double bufferTime; // set after the frames arrived; NaN keeps the default
        std::vector<double> kept;
    };

    class ImageStreamBufferTrim : public ::testing::TestWithParam<TrimCase>
    {
    };
} // namespace

TEST_P(ImageStreamBufferTrim, KeepsTheFramesWithinTheBufferTime)
{
    const TrimCase& c = GetParam();
    ScriptedImageStream stream;
    ImageStreamBuffer buffer(stream);
    for (uint64_t arrival : c.arrivals)
        stream.emitFrame(frameAt(&stream, arrival));
    // NaN equals nothing, itself included, so the marker needs isnan(). Rows that carry it check
    // the trimming under the default time.
    if (!std::isnan(c.bufferTime))
        buffer.setBufferTime(c.bufferTime);
    EXPECT_EQ(frozenTimes(buffer), c.kept);
}

// A frame stays while it is no more than the buffer time older than the newest. With the default
// 10 s, a newest frame at 12000 puts the limit at 2000 and drops 0; one at 14500 moves it to 4500
// and drops 4000 too. A time of -1 s puts the limit past the newest frame, so nothing stays.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageStreamBufferTrim,
    ::testing::Values(TrimCase{"FourFrames", {0, 4000, 8000, 12000}, NAN, {4000, 8000, 12000}},
                      TrimCase{"FifthFrame", {0, 4000, 8000, 12000, 14500}, NAN, {8000, 12000, 14500}},
                      TrimCase{"SpanEqualToTheTimeStays", {0, 10000}, NAN, {0, 10000}},
                      TrimCase{"ZeroKeepsTheNewestMillisecond", {100, 200, 300, 300}, 0.0, {300, 300}},
                      TrimCase{"ShorterTimeTrimsAtOnce", {0, 1000, 2000, 2500}, 1.0, {2000, 2500}},
                      TrimCase{"NegativeTimeKeepsNone", {100, 200}, -1.0, {}},
                      TrimCase{"OlderFrameAfterNewerIsKept", {5000, 1000}, NAN, {5000, 1000}}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

TEST(ImageStreamBuffer, NewBufferKeepsTenSeconds)
{
    ScriptedImageStream stream;
    ImageStreamBuffer buffer(stream);
    EXPECT_EQ(buffer.bufferTime(), 10.0);
    EXPECT_EQ(buffer.freezeBuffer()->size(), 0);
}

// Four frames go in and two images come out: the tracking frame and the frame without images add
// no entry, and a frame with two images adds only its first.
TEST(ImageStreamBuffer, FreezeTakesAShallowCloneOfEachFramesFirstImage)
{
    ScriptedImageStream stream;
    ImageStreamBuffer buffer(stream);
    auto first = frameAt(&stream, 1000, 2);
    auto tracking = std::make_shared<TrackingStreamData>(&stream, std::vector<TrackingInstrument>());
    tracking->setTimestampArrival(uint64_t{1500});
    auto second = frameAt(&stream, 2000, 2);
    stream.emitFrame(first);
    stream.emitFrame(tracking);
    stream.emitFrame(frameAt(&stream, 2500, 0));
    stream.emitFrame(second);

    std::unique_ptr<SharedImageSet> set = buffer.freezeBuffer();
    ASSERT_EQ(set->size(), 2);
    EXPECT_EQ(set->timestamps(), (std::vector<double>{1000, 2000}));
    const std::vector<std::shared_ptr<const StreamData>> frames = {first, second};
    for (int i = 0; i < 2; ++i)
    {
        const auto image = dynamic_cast<const ImageStreamData&>(*frames[static_cast<size_t>(i)]).images()[0];
        // Different objects with equal pixels: the set holds its own image, not the one inside the
        // frame.
        EXPECT_NE(set->get(i), image.get());
        EXPECT_EQ(pixels(*set->get(i)), pixels(*image)) << "a shallow clone shares the pixels";
    }
    EXPECT_EQ(buffer.freezeBuffer()->size(), 2) << "the buffer still holds its frames";
}

TEST(ImageStreamBuffer, NanBufferTimeIsRefused)
{
    ScriptedImageStream stream;
    ImageStreamBuffer buffer(stream);
    buffer.setBufferTime(2.0);
    buffer.setBufferTime(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(buffer.bufferTime(), 2.0);
    for (uint64_t t : {0, 1000, 2000, 3000, 4000})
        stream.emitFrame(frameAt(&stream, t));
    // The limit is 4000 - 2000 = 2000 and a frame exactly on it stays, which shows that the 2 s
    // set before the NaN still rule the trimming.
    EXPECT_EQ(frozenTimes(buffer), (std::vector<double>{2000, 3000, 4000}));
}

TEST(ImageStreamBuffer, EmptyFrameIsIgnored)
{
    ScriptedImageStream stream;
    ImageStreamBuffer buffer(stream);
    stream.emitFrame(frameAt(&stream, 100));
    // Null arrives by both routes, a direct call and the stream's signal; the frames before and
    // after it must be kept.
    buffer.onStreamData(nullptr);
    stream.emitFrame(nullptr);
    stream.emitFrame(frameAt(&stream, 200));
    EXPECT_EQ(frozenTimes(buffer), (std::vector<double>{100, 200}));
}

TEST(ImageStreamBuffer, DestroyedBufferNoLongerListens)
{
    ScriptedImageStream stream;
    // Compared as a difference, so the test does not depend on listeners the stream may already
    // have.
    const size_t before = stream.signalStreamData.numEntries();
    {
        ImageStreamBuffer buffer(stream);
        EXPECT_EQ(stream.signalStreamData.numEntries(), before + 1);
    }
    // Would call into the destroyed buffer if its connection were still there.
    stream.emitFrame(frameAt(&stream, 1));
    EXPECT_EQ(stream.signalStreamData.numEntries(), before);
}

TEST(ImageStreamBuffer, FramesArriveWhileAnotherThreadFreezes)
{
    ScriptedImageStream stream;
    ImageStreamBuffer buffer(stream);
    // 0.05 s is 50 ms; with one frame per millisecond that is at most 51 frames, both ends
    // included.
    buffer.setBufferTime(0.05);
    constexpr uint64_t frames = 2000;
    std::atomic<bool> producing{true};
    std::thread producer(
        [&]
        {
            for (uint64_t t = 1; t <= frames; ++t)
                stream.emitFrame(frameAt(&stream, t));
            producing = false;
        });
    int freezes = 0;
    // The second condition ensures at least one freeze even when the producer finishes before the
    // loop begins.
    while (producing.load() || freezes == 0)
    {
        buffer.setBufferTime(freezes % 2 == 0 ? 0.05 : 0.02);
        const std::vector<double> times = frozenTimes(buffer);
        // The first freeze may come before the first frame.
        if (!times.empty())
        {
            // 50 ms is the longer of the two alternating times, so it bounds the span whichever
            // was in force when a frame arrived.
            EXPECT_LE(times.back() - times.front(), 50.0);
            // Trimming takes frames only from the old end, so what remains is an unbroken run in
            // steps of 1 ms; a gap would mean a lost frame.
            for (size_t i = 1; i < times.size(); ++i)
                ASSERT_EQ(times[i], times[i - 1] + 1.0);
        }
        ++freezes;
    }
    producer.join();
    buffer.setBufferTime(0.05);
    // After the join no more frames can come, so the newest one kept must be the last one sent,
    // 2000.
    const std::vector<double> times = frozenTimes(buffer);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.back(), static_cast<double>(frames));
}
