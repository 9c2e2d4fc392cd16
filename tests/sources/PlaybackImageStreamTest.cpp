// The playback image stream on real timer and worker threads: end of an unlooped run and restarts from its
// slots, looping, stop and start keeping the frame, device stamps, topDown, frame components, a rate change
// while paused, and a set deleted while it plays.
#include "Stream/sources/PlaybackImageStream.h"

#include "Host/config/Properties.h"
#include "Host/data/DataComponent.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitizers slow threads and skew their wake-ups, so a measured interval proves nothing in
    // such builds. The flag switches off only the interval check of the pausing test; its order
    // and state checks still run.
    constexpr bool kTimingChecked = false;
#else
    constexpr bool kTimingChecked = true;
#endif

    class FrameGeometryMetadata : public DataComponent<FrameGeometryMetadata>
    {
    public:
        FrameGeometryMetadata() = default;
        // Only depth is carried over. The base is built afresh, so whatever state the source's
        // base holds does not reach the copy; a new field has to be added here and in the
        // assignment below.
        FrameGeometryMetadata(const FrameGeometryMetadata& other) : DataComponent<FrameGeometryMetadata>(), depth(other.depth) {}
        FrameGeometryMetadata& operator=(const FrameGeometryMetadata& other)
        {
            depth = other.depth;
            return *this;
        }
        std::string id() const override { return "FrameGeometryMetadata"; }
        int depth = 7;
    };

    // Marks a single frame. The components test gives frame i the value 40 + i, so a frame that
    // carries its neighbour's component shows up as 40 against 41.
    class FrameTag : public DataComponent<FrameTag>
    {
    public:
        FrameTag() = default;
        FrameTag(const FrameTag& other) : DataComponent<FrameTag>(), value(other.value) {}
        FrameTag& operator=(const FrameTag& other)
        {
            value = other.value;
            return *this;
        }
        std::string id() const override { return "FrameTag"; }
        int value = 0;
    };

    // n images of 8 x 6 pixels; frame i is recorded at i x 10 ms + origin (device stamp i x 10 + origin).
    std::unique_ptr<SharedImageSet> makeSet(int n, int slices = 1, bool timestamps = true, double origin = 0.0)
    {
        auto set = std::make_unique<SharedImageSet>("recording");
        for (int i = 0; i < n; ++i)
        {
            // The image goes in first, because the stamp below is set by index and frame i has to
            // exist by then.
            set->add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6, slices)));
            if (timestamps)
                set->setTimestamp(origin + 0.01 * i, i);
        }
        return set;
    }

    // Stamps in the order of delivery with repeats kept, so a second round or run appends 0, 10,
    // 20 again instead of merging with the first.
    std::vector<uint64_t> deviceStamps(const FrameCollector& frames)
    {
        std::vector<uint64_t> out;
        for (const auto& e : frames.entries())
            out.push_back(e.frame->timestampDevice());
        return out;
    }

}

TEST(PlaybackImageStreamTest, UnloopedRunEndsInOpenAndStartsAgainAtZero)
{
    auto set = makeSet(3);
    PlaybackImageStream stream(*set);
    stream.timer().setLooped(false);
    EXPECT_EQ(stream.uuid(), "PlaybackImageStream");
    EXPECT_EQ(stream.kind(), Data::KIND_IMAGE);
    // Watch and collector are attached before the first start, so neither the first frame nor a
    // quick end can slip by unseen.
    EndWatch watch(stream);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    // Waiting for the end, not for a number of frames, lets the next check compare the whole list:
    // a fourth frame would fail it as well as a missing one.
    ASSERT_TRUE(watch.waitEnded(1));
    EXPECT_EQ(deviceStamps(frames), (std::vector<uint64_t>{0, 10, 20}));
    EXPECT_EQ(stream.currentState(), Stream::Open);
    EXPECT_EQ(watch.opened(), 1);
    // The end puts the index back to 0. Without that the second start would not deliver all three
    // frames again.
    EXPECT_EQ(stream.currentIndex(), 0);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    // The argument is the total since the watch was attached, not the number of further ends; the
    // collector likewise still holds the first run's frames.
    ASSERT_TRUE(watch.waitEnded(2));
    EXPECT_EQ(deviceStamps(frames), (std::vector<uint64_t>{0, 10, 20, 0, 10, 20}));
    for (const auto& e : frames.entries())
    {
        auto image = std::dynamic_pointer_cast<const ImageStreamData>(e.frame);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->stream(), &stream);
        EXPECT_EQ(image->size(), 1u);
    }
}

TEST(PlaybackImageStreamTest, LoopedRunNeverEndsAndStopKeepsTheFrame)
{
    // Looping is not switched on here: the timer is expected to loop until told otherwise.
    auto set = makeSet(3);
    PlaybackImageStream stream(*set);
    EndWatch watch(stream);
    {
        FrameCollector frames(stream);
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(7));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        const auto stamps = deviceStamps(frames);
        // Seven frames cover two full rounds and the step into a third: k = 3 and k = 6 both have
        // to give stamp 0. Frames that arrived before the stop took effect are not compared.
        for (size_t k = 0; k < 7; ++k)
            EXPECT_EQ(stamps[k], 10 * (k % 3));
        // A requested stop is not an end of the run, so the watch stays at zero.
        EXPECT_EQ(watch.ended(), 0);
    }
    // Stop after frame 1: the next start repeats it.
    stream.timer().setLooped(false);
    ASSERT_TRUE(succeeded(stream.closeAsync()));
    ASSERT_EQ(stream.currentIndex(), 0);
    std::promise<void> atOne;
    // Frame 1 is delivered again after the restart, and setting a promise twice throws; the
    // exchange lets only the first delivery through. Promise and flag are declared before the
    // collector, so they outlive the callback that refers to them.
    std::atomic<bool> once{false};
    FrameCollector frames(stream, 100, [&](const StreamData& f) {
        if (f.timestampDevice() == 10 && !once.exchange(true))
            atOne.set_value();
    });
    stream.timer().setRangeTimestamps({}, true);
    stream.setFps(5.0);  // slow enough to stop between frames 1 and 2
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_EQ(atOne.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    // Read after the stop has completed, so this count is also the position of the next run's
    // first frame in the collector.
    const size_t before = frames.count();
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(before + 1));
    EXPECT_EQ(frames.entries()[before].frame->timestampDevice(), 10u);
}

TEST(PlaybackImageStreamTest, DeviceTimestamps)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Seconds become milliseconds rounded to the nearest: 0.1234 s is 123.4 and gives 123, 0.1236
    // s gives 124, and the half in 0.0005 s goes up to 1. Negative, NaN and infinite values give
    // 0, since converting them to an unsigned integer is undefined.
    const std::vector<std::pair<double, uint64_t>> cases{
        {0.1234, 123}, {0.1236, 124}, {0.0005, 1}, {-0.002, 0}, {nan, 0}, {2.5, 2500},
        {std::numeric_limits<double>::infinity(), 0}};
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(PlaybackImageStream::deviceTimestamp(seconds), expected) << seconds;

    // Through a frame too.
    auto set = makeSet(1);
    set->setTimestamp(0.1236, 0);
    PlaybackImageStream stream(*set);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(1));
    EXPECT_EQ(frames.entries()[0].frame->timestampDevice(), 124u);
}

TEST(PlaybackImageStreamTest, TopDownAndKind)
{
    struct Case
    {
        const char* name;
        Data::Modality modality;
        int slices;
        // Empty means the property is removed from the set, so that modality and slice count
        // decide.
        std::optional<bool> property;
        bool expected;
        Data::Kind kind;
    };
    // Without the property, single-slice ultrasound and x-ray give false, while CT and a
    // three-slice ultrasound give true. The last two rows set the property against that outcome,
    // so it has to win in both directions.
    const std::vector<Case> cases{
        {"ultrasound", Data::MODALITY_ULTRASOUND, 1, std::nullopt, false, Data::KIND_IMAGE},
        {"x-ray", Data::MODALITY_XRAY, 1, std::nullopt, false, Data::KIND_IMAGE},
        {"ct", Data::MODALITY_CT, 1, std::nullopt, true, Data::KIND_IMAGE},
        {"ultrasound volume", Data::MODALITY_ULTRASOUND, 3, std::nullopt, true, Data::KIND_VOLUME},
        {"property false", Data::MODALITY_CT, 1, false, false, Data::KIND_IMAGE},
        {"property true on ultrasound", Data::MODALITY_ULTRASOUND, 1, true, true, Data::KIND_IMAGE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto set = makeSet(2, c.slices);
        set->setModality(c.modality);
        if (c.property)
            set->properties()->setParam("topDown", *c.property);
        else
            set->properties()->removeParam("topDown");  // the host sets it on new sets
        PlaybackImageStream stream(*set);
        EXPECT_EQ(stream.topDown(), c.expected);
        EXPECT_EQ(stream.kind(), c.kind);
    }
}

TEST(PlaybackImageStreamTest, FrameComponentsThenTheGeometryClone)
{
    auto set = makeSet(2);
    set->components().add(std::make_unique<FrameGeometryMetadata>());
    for (int i = 0; i < 2; ++i)
        set->components(i).add(std::make_unique<FrameTag>())->value = 40 + i;
    PlaybackImageStream stream(*set);
    stream.timer().setLooped(false);
    EndWatch watch(stream);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(watch.waitEnded(1));
    const auto got = frames.entries();
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; ++i)
    {
        const auto list = got[i].frame->components().components();
        // Fatal on a mismatch, because the lines below index both entries and cast the first one
        // unchecked.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]->id(), "FrameTag");
        EXPECT_EQ(static_cast<const FrameTag*>(list[0])->value, 40 + i);
        EXPECT_EQ(list[1]->id(), "FrameGeometryMetadata");
        // The frame has to hold its own clone: the same address would mean it points at the
        // component the set owns.
        EXPECT_NE(list[1], set->components().components()[0]);
    }
}

TEST(PlaybackImageStreamTest, PausingAndARateChangeWhilePaused)
{
    // Records how late this machine wakes threads during the test; its worst value widens the
    // tolerance of the interval check at the end.
    LatenessWitness witness;
    auto set = makeSet(200);  // recorded at 100 Hz
    PlaybackImageStream stream(*set);
    EXPECT_FALSE(succeeded(stream.pauseAsync()));  // not running
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(3));
    ASSERT_TRUE(succeeded(stream.pauseAsync()));
    EXPECT_TRUE(stream.timer().isPaused());
    const size_t paused = frames.count();
    stream.setFps(10.0);
    EXPECT_EQ(stream.fps(), 10.0);
    EXPECT_TRUE(stream.timer().isPaused());
    ASSERT_TRUE(succeeded(stream.resumeAsync()));
    // Seven more frames are needed for five intervals: the one right after the resume is left out,
    // and the last interval ends at frame paused + 6.
    ASSERT_TRUE(frames.waitFor(paused + 7));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    const auto got = frames.entries();
    ASSERT_GE(got.size(), paused + 7);
    // The frames continue from the current index, at 10 Hz: the median of five intervals, which one late
    // wake-up on a busy machine (one interval longer, the next as much shorter) does not move.
    EXPECT_EQ(got[paused].frame->timestampDevice(), got[paused - 1].frame->timestampDevice() + 10);
    if (kTimingChecked)
    {
        std::vector<double> gaps;
        for (size_t k = paused + 1; k < paused + 6; ++k)
            gaps.push_back(std::chrono::duration<double, std::milli>(got[k + 1].stamp - got[k].stamp).count());
        // A wake-up 30 ms late turns the gaps into 100, 130, 70, 100, 100; sorted, the middle one
        // at index 2 is still 100.
        std::sort(gaps.begin(), gaps.end());
        EXPECT_NEAR(gaps[gaps.size() / 2], 100.0, 5.0 + witness.worstMs()) << ::testing::PrintToString(gaps);
    }
}

TEST(PlaybackImageStreamTest, RestartFromTheEndSlotsTenRounds)
{
    for (bool fromEndedSignal : {false, true})
    {
        SCOPED_TRACE(fromEndedSignal ? "signalStreamEnded" : "state Open");
        auto set = makeSet(3);
        PlaybackImageStream stream(*set);
        stream.timer().setLooped(false);
        stream.setFps(200.0);
        // Counts ended runs. Ends 1 to 9 each request another start and the tenth does not, which
        // with the test's own first start makes ten runs.
        std::atomic<int> rounds{0};
        std::mutex mutex;
        std::condition_variable changed;
        int ends = 0;
        std::shared_ptr<SignalConnection> restart;
        // State slots request the start without awaiting it.
        if (fromEndedSignal)
            restart = stream.signalStreamEnded.connect([&] {
                if (++rounds < 10)
                    stream.startAsync();
            });
        else
            restart = stream.signalStateChanged.connect([&](Stream::StateChange c) {
                // The increment stands last so that short-circuiting keeps other state changes,
                // such as Open to Running, from being counted as rounds.
                if (c.oldState == Stream::Running && c.newState == Stream::Open && ++rounds < 10)
                    stream.startAsync();
            });
        auto ended = stream.signalStreamEnded.connect([&] {
            {
                // The count changes under the mutex the waiting thread holds while it tests its
                // condition, so the notification cannot fall between that test and the sleep.
                std::lock_guard<std::mutex> lock(mutex);
                ++ends;
            }
            changed.notify_all();
        });
        FrameCollector frames(stream);
        ASSERT_TRUE(succeeded(stream.startAsync()));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return ends >= 10; }));
        }
        // Ten runs of three frames, with none lost or doubled where one run meets the next.
        EXPECT_EQ(frames.count(), 30u);
        // The slots refer to counters declared after the stream, which therefore die before it.
        // Both are detached before the close, so its state changes no longer reach them.
        restart->disconnect();
        ended->disconnect();
        ASSERT_TRUE(succeeded(stream.closeAsync()));
    }
}

TEST(PlaybackImageStreamTest, DeletingTheSetWhilePlayingEndsTheRun)
{
    auto set = makeSet(50);
    PlaybackImageStream stream(*set);
    stream.setFps(100.0);
    EndWatch watch(stream);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(5));
    // Five of fifty frames have played, so the timer is in mid-run when the set goes. The two
    // checks below do not wait: the stream must have dropped the set and left Running by the time
    // the deletion returns.
    set.reset();
    EXPECT_EQ(stream.data(), nullptr);
    EXPECT_EQ(stream.currentState(), Stream::Open);
    EXPECT_TRUE(watch.waitEnded(1));
    const size_t count = frames.count();
    // At 100 frames per second, 50 ms would bring about five more frames if the timer were still
    // running.
    EXPECT_FALSE(frames.waitFor(count + 1, std::chrono::milliseconds(50)));
    EXPECT_FALSE(succeeded(stream.startAsync()));
}
