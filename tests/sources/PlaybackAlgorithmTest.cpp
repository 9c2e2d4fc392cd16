// The playback algorithm: which data it takes, the streams compute() makes and their rates, the hand-over of
// a stream group carrying the tracking as a substream, pausing that group and the substream itself, the
// configuration keys, and what is left when the caller deletes data or streams.
#include "Stream/sources/PlaybackAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/plugin/PluginBase.h"
#include "Host/plugin/PluginManager.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/StreamGroupBase.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/sources/PlaybackTrackingStream.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    // A set type of another plug-in.
    class ForeignImageSet : public SharedImageSet
    {
    public:
        using SharedImageSet::SharedImageSet;
    };

    // Frame i gets the stamp period * i in seconds, so a period of 0.04 gives 0, 0.04, 0.08 and so
    // on, which is a 25 Hz recording. With `timestamps` false the stamps are never set. The set
    // type is a parameter so that the same images can be offered as a plain, a tracked or a
    // foreign set.
    template <typename Set = SharedImageSet>
    std::unique_ptr<Set> makeSet(int n, double period, bool timestamps = true)
    {
        auto set = std::make_unique<Set>("recording");
        for (int i = 0; i < n; ++i)
        {
            set->add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6)));
            if (timestamps)
                set->setTimestamp(period * i, i);
        }
        return set;
    }

    // Pose i is the identity shifted by i along x, so each pose of a sequence is distinct. The
    // times are passed to add() in either case. With `timestamps` false the sequence still holds
    // them but is declared to have none, and that flag is what the clockless case relies on.
    std::unique_ptr<TrackingSequence> makeSequence(const std::string& id, int n, double period, bool timestamps = true)
    {
        auto sequence = std::make_unique<TrackingSequence>(id, TrackerID(id, "", id));
        for (int i = 0; i < n; ++i)
        {
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            m(0, 3) = i;
            sequence->add(m, period * i, 1.0, 0);
        }
        sequence->setHasTimestamps(timestamps);
        return sequence;
    }

    struct UsPlugin : PluginBase
    {
        std::string author() const override { return "test"; }
        std::string description() const override { return "stands in for the ultrasound plug-in"; }
        int init() override { return 0; }
    };

    // Uses the creating form of createCompatible() and takes ownership of the raw pointer it hands
    // out. Null means that the data was refused, which lets a test compare this form with the one
    // that merely answers the question.
    std::unique_ptr<PlaybackAlgorithm> create(const DataList& data)
    {
        Algorithm* out = nullptr;
        if (!PlaybackAlgorithm::createCompatible(data, &out))
            return nullptr;
        return std::unique_ptr<PlaybackAlgorithm>(dynamic_cast<PlaybackAlgorithm*>(out));
    }

    // Waits up to five seconds for a state that another thread may bring about. The slot is
    // connected before the current state is read. The other way round, a change falling between
    // the read and the connect would be missed and the wait would run to its end.
    bool waitForState(const Stream& stream, Stream::State state)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::promise<void> reached;
        std::atomic<bool> once{false};
        auto connection = stream.signalStateChanged.connect([&](Stream::StateChange c) {
            // A promise may be fulfilled once, and a second set_value() throws. The stream can
            // enter the awaited state again while the slot is connected, so the exchange lets just
            // the first arrival through.
            if (c.newState == state && !once.exchange(true))
                reached.set_value();
        });
        const bool ok = stream.currentState() == state ||
                        reached.get_future().wait_until(end) == std::future_status::ready;
        // The slot refers to `reached` and `once` on this stack frame, so it is disconnected
        // before they go out of scope.
        connection->disconnect();
        return ok;
    }
}

TEST(PlaybackAlgorithmTest, CreateCompatible)
{
    auto plain = makeSet(2, 0.04);
    auto plain2 = makeSet(2, 0.04);
    auto tracked = makeSet<TrackedSharedImageSet>(2, 0.04);
    auto foreign = makeSet<ForeignImageSet>(2, 0.04);
    auto a = makeSequence("A", 3, 0.01);
    auto b = makeSequence("B", 3, 0.01);
    struct Case
    {
        const char* name;
        DataList data;
        bool compatible;
    };
    // Images and tracking are alternatives here: one set or several sequences are taken, but not a
    // mixture and not two sets. A foreign set counts as an image set as long as no ultrasound
    // plug-in is registered.
    const std::vector<Case> cases{
        {"one image set", DataList({plain.get()}), true},
        {"one tracked image set", DataList({tracked.get()}), true},
        {"two sequences", DataList({a.get(), b.get()}), true},
        {"a foreign set without the ultrasound plug-in", DataList({foreign.get()}), true},
        {"an image set and a sequence", DataList({plain.get(), a.get()}), false},
        {"two image sets", DataList({plain.get(), plain2.get()}), false},
        {"nothing", DataList(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The query without an output pointer and the creating call must agree for each of these
        // cases. They part further down, once the plug-in is registered.
        EXPECT_EQ(PlaybackAlgorithm::createCompatible(c.data), c.compatible);
        EXPECT_EQ(create(c.data) != nullptr, c.compatible);
    }
    UsPlugin plugin;
    PluginManager::get().setPluginInstance("Veltrano.US", &plugin);
    // With the plug-in registered, the query turns the foreign set down while the creating form
    // still accepts it. The plain and the tracked set are not affected by the registration.
    EXPECT_FALSE(PlaybackAlgorithm::createCompatible(DataList({foreign.get()})));
    EXPECT_TRUE(create(DataList({foreign.get()})));
    EXPECT_TRUE(PlaybackAlgorithm::createCompatible(DataList({plain.get()})));
    EXPECT_TRUE(PlaybackAlgorithm::createCompatible(DataList({tracked.get()})));
    // The manager was given the address of a local object, so the registration is withdrawn before
    // `plugin` is destroyed. The checks above are EXPECT rather than ASSERT, so a failing one does
    // not return early and leave the pointer behind.
    PluginManager::get().setPluginInstance("Veltrano.US", nullptr);
}

TEST(PlaybackAlgorithmTest, RatesAfterComputeFollowTheRecording)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<SharedImageSet> set;
        double fps;
        std::optional<double> initial;
    };
    std::vector<Case> cases;
    cases.push_back({"equidistant 25 Hz", makeSet(10, 0.04), 25.0, 25.0});
    auto irregular = makeSet(10, 0.04);
    // Moves the last stamp from 0.36 to 0.5 s, so the final gap is 0.18 s instead of 0.04 s. The
    // stamps still rise and stay valid, but one rate no longer describes them, and the playback
    // falls back to 30 frames per second.
    irregular->setTimestamp(0.5, 9);
    cases.push_back({"not equidistant", std::move(irregular), 30.0, std::nullopt});
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlaybackAlgorithm algorithm(c.set.get());
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        ASSERT_TRUE(algorithm.imageStream());
        EXPECT_EQ(algorithm.imageStream()->currentState(), Stream::Running);
        EXPECT_TRUE(algorithm.imageStream()->fpsMode());
        ASSERT_TRUE(algorithm.imageStream()->fps());
        EXPECT_NEAR(*algorithm.imageStream()->fps(), c.fps, 1e-9);
        EXPECT_NEAR(algorithm.fps(), c.fps, 1e-9);
        EXPECT_TRUE(algorithm.timestampValid());
        // `initial` serves as the flag for equidistance too: a rate is calculated from the
        // recording exactly when its stamps are evenly spaced. Validity is a separate property and
        // holds in both cases.
        EXPECT_EQ(algorithm.timestampValidAndEquidistant(), c.initial.has_value());
        EXPECT_EQ(algorithm.calculatedInitialFps().has_value(), c.initial.has_value());
        EXPECT_EQ(algorithm.stream(), algorithm.imageStream());
        EXPECT_EQ(algorithm.trackingStream(), nullptr);
    }
}

TEST(PlaybackAlgorithmTest, SequencesPlayAtTheirRecordedSpeedOrAt30WithoutTimestamps)
{
    auto a = makeSequence("A", 50, 0.01);
    auto b = makeSequence("B", 50, 0.01);
    {
        PlaybackAlgorithm algorithm({a.get(), b.get()});
        algorithm.compute();
        PlaybackTrackingStream* stream = algorithm.trackingStream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->parentStream(), nullptr);
        // Sequences with timestamps start in speed mode at factor 1.0, whereas an image recording
        // starts in frame-rate mode even when its stamps are valid.
        EXPECT_FALSE(stream->fpsMode());
        EXPECT_EQ(stream->speedFactor(), 1.0);
        EXPECT_EQ(stream->currentState(), Stream::Running);
        FrameCollector frames(*stream);
        EXPECT_TRUE(frames.waitFor(3));
        const OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        EXPECT_EQ(output[0], stream);
    }
    // The sequences outlive the algorithm and its streams.
    EXPECT_EQ(a->size(), 50);
    EXPECT_EQ(b->name(), "B");

    auto clockless = makeSequence("C", 5, 0.01, false);
    // The capture is set up before the algorithm exists, so a message logged during construction
    // or compute() is counted. Exactly one is expected, so a repeated warning fails as well.
    LogCapture log;
    PlaybackAlgorithm algorithm(clockless.get());
    algorithm.compute();
    ASSERT_TRUE(algorithm.trackingStream());
    EXPECT_EQ(log.count(3, "Stream.PlaybackStreamBase",
                        "Speed factor is inactive because there are no timestamps or the timestamps are invalid."),
              1);
    EXPECT_EQ(algorithm.trackingStream()->fps(), 30.0);
    EXPECT_TRUE(algorithm.trackingStream()->fpsMode());
    EXPECT_FALSE(algorithm.timestampValid());
}

TEST(PlaybackAlgorithmTest, TrackedSetGivesAGroupWhoseSubstreamFollowsEveryImageFrame)
{
    auto set = makeSet<TrackedSharedImageSet>(20, 0.01);
    // The set takes over the sequence, so the test keeps no pointer to it. Images and poses share
    // the 0.01 s period and the length of 20, which pairs them one to one.
    set->addTracking(makeSequence("A", 20, 0.01));
    PlaybackAlgorithm algorithm(set.get());
    algorithm.compute();
    PlaybackImageStream* image = algorithm.imageStream();
    PlaybackTrackingStream* tracking = algorithm.trackingStream();
    ASSERT_TRUE(image && tracking);
    EXPECT_EQ(tracking->parentStream(), image);
    // As a substream the tracking does not run on a timer of its own; its frames are set off by
    // the image stream. A running timer here would mean two clocks driving one group.
    EXPECT_FALSE(tracking->timer().isRunning());

    OwningDataList output = algorithm.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], image);
    // The image stream is itself the group. That is why the output holds one entry although two
    // streams were made: the tracking travels inside it as a substream.
    auto* group = dynamic_cast<StreamGroupBase*>(image);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->substreams().size(), 1u);
    Stream* substream = group->substreams()[0];
    // Handing over the output does not make the algorithm forget its streams. It goes on pointing
    // at them without owning them, until they are deleted.
    EXPECT_EQ(algorithm.trackingStream(), tracking);

    // Each tracking frame comes inside its image frame's emission: counted between the image slots.
    std::atomic<int> trackingFrames{0};
    std::atomic<int> mismatches{0};
    auto trackingConnection = tracking->signalStreamData.connect(
        [&](const std::shared_ptr<const StreamData>&) { ++trackingFrames; });
    std::atomic<int> before{-1};
    FrameCollector frames(*image, 1000, [&](const StreamData&) {
        // This slot runs after the tracking stream's (connected first): one new tracking frame each time.
        const int now = trackingFrames.load();
        // -1 stands for no image frame seen so far, so the first one just sets the baseline. After
        // that the count must grow by exactly one: if it was 5 at the last image, 6 is right,
        // while 5 (tracking left out) and 7 (tracking sent twice) both count as mismatches.
        if (before.load() >= 0 && now != before.load() + 1)
            ++mismatches;
        before = now;
    });
    ASSERT_TRUE(frames.waitFor(10));
    trackingConnection->disconnect();
    EXPECT_EQ(mismatches.load(), 0);

    // Pausing and resuming the group moves both; so does pausing the substream itself.
    ASSERT_TRUE(succeeded(image->pauseAsync()));
    EXPECT_TRUE(waitForState(*substream, Stream::Paused));
    ASSERT_TRUE(succeeded(image->resumeAsync()));
    EXPECT_TRUE(waitForState(*substream, Stream::Running));
    // The request goes to the substream, but the state is checked on the image stream, since a
    // substream cannot pause apart from its group. Here the future just has to become ready; the
    // outcome is judged by the state that follows.
    ASSERT_EQ(substream->pauseAsync().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waitForState(*image, Stream::Paused));
    ASSERT_EQ(substream->resumeAsync().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waitForState(*image, Stream::Running));
    EXPECT_TRUE(waitForState(*substream, Stream::Running));

    // The host deletes the group: the algorithm forgets both streams.
    output = OwningDataList();
    EXPECT_EQ(algorithm.imageStream(), nullptr);
    EXPECT_EQ(algorithm.trackingStream(), nullptr);
    // With no stream left, a rate has nothing to act on but the algorithm's own setting. Setting
    // 12 first and then configuring 10 shows that configure() really replaces the value, and
    // neither call may reach for the deleted streams.
    algorithm.setFps(12.0);
    Properties record;
    record.setParam("Fps", 10.0);
    algorithm.configure(&record);
    EXPECT_EQ(algorithm.fps(), 10.0);
}

TEST(PlaybackAlgorithmTest, DelayStartLeavesBothStreamsOpen)
{
    auto set = makeSet<TrackedSharedImageSet>(5, 0.04);
    set->addTracking(makeSequence("A", 5, 0.04));
    PlaybackAlgorithm algorithm(set.get());
    Properties record;
    record.setParam("Delay Start", true);
    record.setParam("Synchronized Mode", false);
    // These settings decide how compute() builds and starts the streams, so they have to be in
    // place before it. The input is a tracked set as in the group test, yet with synchronized mode
    // off the tracking stream gets no parent.
    algorithm.configure(&record);
    algorithm.compute();
    ASSERT_TRUE(algorithm.imageStream() && algorithm.trackingStream());
    EXPECT_EQ(algorithm.imageStream()->currentState(), Stream::Open);
    EXPECT_EQ(algorithm.trackingStream()->currentState(), Stream::Open);
    EXPECT_EQ(algorithm.trackingStream()->parentStream(), nullptr);
}

TEST(PlaybackAlgorithmTest, ConfigurationWritesSevenKeysTheFirstThreeHidden)
{
    auto set = makeSet(2, 0.04);
    PlaybackAlgorithm algorithm(set.get());
    Properties record;
    algorithm.configuration(&record);
    // The names are compared as a vector, so their order counts as well as their presence.
    EXPECT_EQ(record.params(), (std::vector<std::string>{"Synchronized Mode", "Ignore Calibration", "Delay Start", "Loop",
                                                         "Fps", "Speed Factor", "Skip Delayed Frames"}));
    for (const char* key : {"Synchronized Mode", "Ignore Calibration", "Delay Start"})
        EXPECT_EQ(record.paramAttributes(key).at("hidden"), "true") << key;
    for (const char* key : {"Loop", "Skip Delayed Frames"})
        EXPECT_TRUE(record.paramAttributes(key).empty()) << key;
    // The rates declare what they take, so that a typed value is checked before it reaches the streams.
    for (const char* key : {"Fps", "Speed Factor"})
    {
        EXPECT_EQ(record.paramAttributes(key).count("hidden"), 0u) << key;
        EXPECT_EQ(record.paramAttributes(key).count("min"), 1u) << key;
        EXPECT_EQ(record.paramAttributes(key).count("max"), 1u) << key;
    }
    // The variables start at values other than the expected defaults (0 against 30, false against
    // true), so a read that succeeds without writing anything would still fail the test.
    double fps = 0.0;
    EXPECT_TRUE(record.param("Fps", fps));
    EXPECT_EQ(fps, 30.0);
    bool loop = false;
    EXPECT_TRUE(record.param("Loop", loop));
    EXPECT_TRUE(loop);
    // Both directions must accept a null record and do nothing with it.
    algorithm.configuration(nullptr);
    algorithm.configure(nullptr);
}

TEST(PlaybackAlgorithmTest, MissingInputAndDeletedSources)
{
    {
        LogCapture log;
        // The vector's type is spelled out because bare empty braces would not say which
        // constructor is meant. The error is expected from the constructor itself, as it is
        // counted before compute() runs.
        PlaybackAlgorithm algorithm(std::vector<TrackingSequence*>{});
        EXPECT_EQ(log.count(4, "PlaybackAlgorithm", "No tracking sequence."), 1);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 3);
        EXPECT_EQ(algorithm.stream(), nullptr);
        EXPECT_TRUE(algorithm.takeOutput().empty());
    }
    {
        // A tracked set without sequences plays its images.
        auto set = makeSet<TrackedSharedImageSet>(3, 0.04);
        PlaybackAlgorithm algorithm(set.get());
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        EXPECT_TRUE(algorithm.imageStream());
        EXPECT_EQ(algorithm.trackingStream(), nullptr);
    }
    {
        // Sources deleted before a compute are not reached.
        auto set = makeSet(3, 0.04);
        PlaybackAlgorithm fromSet(set.get());
        set.reset();
        fromSet.compute();
        // Status 3 is the same result as for an empty list of sequences: a deleted source is
        // treated like a missing one.
        EXPECT_EQ(fromSet.status(), 3);
        auto a = makeSequence("A", 3, 0.01);
        auto b = makeSequence("B", 3, 0.01);
        PlaybackAlgorithm fromSequences({a.get(), b.get()});
        a.reset();
        fromSequences.compute();
        EXPECT_EQ(fromSequences.status(), 0);
        ASSERT_TRUE(fromSequences.trackingStream());
        // Losing one of two sequences is not a failure. The remaining one is played, and the
        // status stays 0.
        EXPECT_EQ(fromSequences.trackingStream()->numSequences(), 1u);
    }
}

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitizers slow the code enough to distort the intervals, so such builds skip the checks on
    // durations. The checks on frame order still run.
    constexpr bool kTimingChecked = false;
#else
    constexpr bool kTimingChecked = true;
#endif

    // Picks an existing value rather than interpolating, at the index p * (n - 1) rounded down.
    // For 29 values, p = 0.95 gives 26.6, hence index 26, the third largest. The vector is passed
    // by value, so sorting leaves the caller's order alone. An empty one gives 0.
    double percentileOf(std::vector<double> values, double p)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
    }

    double ms(std::chrono::steady_clock::duration d)
    {
        return std::chrono::duration<double, std::milli>(d).count();
    }
}

TEST(PlaybackAlgorithmTest, UnevenRecordingPlaysAt30FpsThenFollowsItsOwnTimingAtEachSpeed)
{
    // 120 frames 22 to 48 ms apart (whole milliseconds), with one gap of 200 ms after frame 60.
    auto set = makeSet(120, 0.0);
    // Maps a device stamp in whole milliseconds back to its frame number. The stamps rise
    // strictly, so no two frames share a key.
    std::map<uint64_t, int> indexOfStamp;
    int t = 0;
    for (int i = 0; i < 120; ++i)
    {
        set->setTimestamp(t / 1000.0, i);
        indexOfStamp[static_cast<uint64_t>(t)] = i;
        // The remainder runs from 0 to 26, which gives gaps of 22 to 48 ms. The first are 22, 32,
        // 42 and 25, so the stamps begin 0, 22, 54, 96, 121. Neighbouring gaps differ, so playing
        // at one constant rate could not pass for the recorded timing.
        t += i == 60 ? 200 : 22 + (i * 37) % 27;
    }
    LatenessWitness witness;
    PlaybackAlgorithm algorithm(set.get());
    algorithm.compute();
    PlaybackImageStream* stream = algorithm.imageStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->timestampState(), PlaybackImageStream::NotEquidistant);
    EXPECT_TRUE(stream->fpsMode());
    EXPECT_EQ(stream->fps(), 30.0);
    FrameCollector frames(*stream);
    ASSERT_TRUE(frames.waitFor(8));

    // Speed 1.0: each interval is the recorded one, from the frame reached on. A shared machine may preempt the
    // timer thread without the witness seeing it, so the intervals must keep to the recording in one of up to
    // three windows of 30 frames; the order must hold in every window.
    algorithm.setSpeedFactor(1.0);
    EXPECT_FALSE(stream->fpsMode());
    // Starting far outside the bounds makes the loop run at least one window.
    double bestP50 = 1e9, bestP95 = 1e9, bestSpanError = 1e9;
    const auto withinBounds = [&](double slack) {
        return bestP50 <= 1.0 + slack && bestP95 <= 4.0 + slack && bestSpanError <= 5.0 + slack;
    };
    // This is the index of the next frame to arrive. The interval leading up to it may have begun
    // at the old rate, and it is left out because the pairs below start at this frame.
    size_t from = frames.count();
    decltype(frames.entries()) entries;
    // The loop stops early only when the strict bounds are met. The lateness seen by the witness
    // is allowed for just once, in the final check, so a disturbed window is first given the
    // chance to be bettered by another.
    for (int window = 0; window < 3 && !withinBounds(0.0); ++window)
    {
        ASSERT_TRUE(frames.waitFor(from + 30));
        entries = frames.entries();
        std::vector<double> errors;
        double playedSpan = 0.0, recordedSpan = 0.0;
        // Thirty frames give 29 intervals, or 28 when the window contains the jump from frame 119
        // back to 0.
        for (size_t k = from; k + 1 < from + 30; ++k)
        {
            const auto a = indexOfStamp.find(entries[k].frame->timestampDevice());
            const auto b = indexOfStamp.find(entries[k + 1].frame->timestampDevice());
            ASSERT_TRUE(a != indexOfStamp.end() && b != indexOfStamp.end());
            if (a->second == 119 && b->second == 0)
                continue;  // the loop's step back has a rule of its own
            ASSERT_EQ(b->second, a->second + 1);  // the recorded device stamps, in order
            const double recorded = static_cast<double>(b->first - a->first);
            const double played = ms(entries[k + 1].stamp - entries[k].stamp);
            errors.push_back(std::abs(played - recorded));
            playedSpan += played;
            recordedSpan += recorded;
        }
        // The three figures are taken together from the window with the lowest 95th percentile.
        // Picking the best of each separately could combine windows into a result that none of
        // them reached.
        if (percentileOf(errors, 0.95) < bestP95)
        {
            bestP50 = percentileOf(errors, 0.5);
            bestP95 = percentileOf(errors, 0.95);
            bestSpanError = std::abs(playedSpan - recordedSpan);
        }
        from += 30;
    }

    // Speed 2.0 mid-run: the following intervals are halved.
    algorithm.setSpeedFactor(2.0);
    EXPECT_EQ(stream->speedFactor(), 2.0);
    from = frames.count();
    ASSERT_TRUE(frames.waitFor(from + 20));
    entries = frames.entries();
    std::vector<double> ratios;
    for (size_t k = from; k + 1 < from + 20; ++k)
    {
        // Signed, so that the loop's step back is left out rather than wrapped into a huge interval.
        const double recorded = static_cast<double>(entries[k + 1].frame->timestampDevice()) -
                                static_cast<double>(entries[k].frame->timestampDevice());
        if (recorded > 0.0)
            ratios.push_back(ms(entries[k + 1].stamp - entries[k].stamp) / recorded);
    }
    const double slack = witness.worstMs();
    if (kTimingChecked)
    {
        EXPECT_TRUE(withinBounds(slack)) << "best window: p50 " << bestP50 << " ms, p95 " << bestP95
                                         << " ms, span off by " << bestSpanError << " ms; witness " << slack;
        // The shortest recorded gap is 22 ms, so a delay of `slack` milliseconds shifts a ratio by
        // at most slack / 22; 2.2 ms, for instance, makes 0.1. The median keeps a few late frames
        // from deciding the result.
        EXPECT_NEAR(percentileOf(ratios, 0.5), 0.5, 0.025 + slack / 22.0);
    }
}

TEST(PlaybackAlgorithmTest, RateChangedOnAPausedGroupTakesEffectAtResume)
{
    // 400 frames at 10 ms last four seconds. The few frames needed here stay well clear of the
    // loop's end, where the stamps would step back and the comparison after the resume would fail.
    auto set = makeSet<TrackedSharedImageSet>(400, 0.01);
    set->addTracking(makeSequence("A", 400, 0.01));
    PlaybackAlgorithm algorithm(set.get());
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    PlaybackImageStream* image = algorithm.imageStream();
    ASSERT_TRUE(image && algorithm.trackingStream());
    FrameCollector frames(*image);
    FrameCollector tracking(*algorithm.trackingStream());
    ASSERT_TRUE(frames.waitFor(3));
    ASSERT_TRUE(succeeded(image->pauseAsync()));
    LatenessWitness witness;
    algorithm.setFps(10.0);
    // A new rate must not wake a paused stream. It is stored in both the stream and the algorithm,
    // and acts from the resume on.
    EXPECT_EQ(image->currentState(), Stream::Paused);
    EXPECT_EQ(image->fps(), 10.0);
    EXPECT_EQ(algorithm.fps(), 10.0);
    const size_t before = frames.count();
    ASSERT_TRUE(succeeded(image->resumeAsync()));
    ASSERT_TRUE(frames.waitFor(before + 3));
    const auto entries = frames.entries();
    // Measured from the second frame after the resume to the third, because the wait before the
    // first also contains the pause. Ten frames per second makes 100 ms, against 10 ms at the
    // recorded rate.
    const double gap = ms(entries[before + 2].stamp - entries[before + 1].stamp);
    if (kTimingChecked)
    {
        EXPECT_NEAR(gap, 100.0, 5.0 + witness.worstMs());
    }
    // The frames go on from where the pause left them, and the tracking follows each one.
    EXPECT_GT(entries[before].frame->timestampDevice(), entries[before - 1].frame->timestampDevice());
    // The allowance of one frame covers the two collectors being connected one after the other to
    // a running group: an image frame may be counted before the tracking collector is listening.
    EXPECT_GE(tracking.count() + 1, frames.count());
}
