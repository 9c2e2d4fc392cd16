// The playback tracking stream on real timer and worker threads: its own timer, the synchronized modes on a
// parent's frames, the timestamp checks, the ignore settings, a rate change keeping the sample, sequences of
// different lengths and a deleted sequence; and the host sequence's interpolation it samples with.
#include "Stream/sources/PlaybackTrackingStream.h"

#include "Host/core/LogCapture.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Host/config/Properties.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "tests/sources/SourcesTestSupport.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    // The pose has no rotation. Most tests read back only the x entry, so giving each sample its
    // own x makes it possible to tell which sample a frame was made from.
    Eigen::Matrix4d translation(double x, double y = 0.0, double z = 0.0)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = x;
        m(1, 3) = y;
        m(2, 3) = z;
        return m;
    }

    // n samples of instrument `id` at x = offset + i, recorded at i x step seconds, quality i / 10, flags i.
    std::unique_ptr<TrackingSequence> makeSequence(const std::string& id, int n, double step = 0.01,
                                                   double offset = 0.0)
    {
        auto sequence = std::make_unique<TrackingSequence>(id + " recording", TrackerID(id, "", id));
        // With the default step of 0.01 s, samples 0, 1, 2 lie at 0, 0.01 and 0.02 s, which the
        // stream reports as device stamps 0, 10 and 20 in milliseconds.
        for (int i = 0; i < n; ++i)
            sequence->add(translation(offset + i), step * i, i / 10.0, i);
        return sequence;
    }

    // Per frame: the x translation of each instrument, by instrument ID order.
    std::vector<std::vector<double>> poses(const FrameCollector& frames)
    {
        std::vector<std::vector<double>> out;
        for (const auto& e : frames.entries())
        {
            auto tracking = std::dynamic_pointer_cast<const TrackingStreamData>(e.frame);
            // A frame that is not tracking data leaves an empty row instead of being skipped, so
            // an unexpected frame makes the comparison fail rather than go unnoticed.
            std::vector<double> row;
            if (tracking)
                for (const TrackingInstrument& instrument : tracking->instruments())
                    row.push_back(instrument.matrix(0, 3));
            out.push_back(row);
        }
        return out;
    }

    // The frame carries the stream it came from, which a synchronized tracking stream compares
    // with its parent. `device` is in milliseconds, so 1500 selects the sequence time 1.5 s.
    // Without `withImage` the frame has the right sender but nothing in it.
    std::shared_ptr<const StreamData> imageFrame(Stream* stream, uint64_t device, bool withImage = true)
    {
        auto frame = withImage ? std::make_shared<ImageStreamData>(
                                     stream, std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)))
                               : std::make_shared<ImageStreamData>(stream);
        frame->setTimestampDevice(device);
        return frame;
    }
}

TEST(PlaybackTrackingStreamTest, InterpolatesTranslationRotationAndQualityClampedAtTheEnds)
{
    TrackingSequence sequence("s");
    Eigen::Matrix4d turned = translation(10.0, 20.0);
    // A quarter turn makes the halfway rotation 45 degrees. Averaging the matrix entries would
    // give 0.5 where cos 45° is about 0.707, so the check below fails for anything but a true
    // rotation interpolation.
    turned.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    sequence.add(Eigen::Matrix4d::Identity(), 1.0, 0.2, 0);
    sequence.add(turned, 2.0, 0.6, 0);

    const Eigen::Matrix4d half = sequence.matrix(1.5);
    EXPECT_NEAR(half(0, 3), 5.0, 1e-12);
    EXPECT_NEAR(half(1, 3), 10.0, 1e-12);
    const Eigen::Matrix3d expected = Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The extra parentheses are needed: without them the preprocessor takes the comma in block<3,
    // 3> as a separator between macro arguments.
    EXPECT_TRUE((half.block<3, 3>(0, 0).isApprox(expected, 1e-12)));
    // Halfway between 0.2 and 0.6 is 0.4.
    EXPECT_NEAR(sequence.quality(1.5, false, false), 0.4, 1e-12);
    // With the second argument set, the quality is a recorded sample's and not a blend: time 1.6
    // gives the 0.6 recorded at 2.0, where interpolation would give 0.44.
    EXPECT_NEAR(sequence.quality(1.6, true, false), 0.6, 1e-12);
    // With the third argument set, a time outside the recording gives 0. The same kind of request
    // without it, at 9.0 below, keeps the last sample's 0.6.
    EXPECT_EQ(sequence.quality(3.0, false, true), 0.0);
    // Clamped: before the first and after the last sample, and NaN.
    EXPECT_TRUE(sequence.matrix(0.0).isApprox(Eigen::Matrix4d::Identity()));
    EXPECT_TRUE(sequence.matrix(9.0).isApprox(turned));
    // Every ordered comparison with NaN is false, so it has to end up at a defined sample; the
    // first one is expected.
    EXPECT_TRUE(sequence.matrix(std::numeric_limits<double>::quiet_NaN()).isApprox(Eigen::Matrix4d::Identity()));
    EXPECT_NEAR(sequence.quality(9.0, false, false), 0.6, 1e-12);
    EXPECT_EQ(sequence.timestamps(), (std::vector<double>{1.0, 2.0}));

    // Relative to a reference: the pose in the reference's frame; a deleted reference is forgotten.
    auto reference = std::make_unique<TrackingSequence>("r");
    reference->add(translation(1.0), 1.0);
    reference->add(translation(3.0), 2.0);
    sequence.setRelativeTracking(reference.get());
    // At 1.5 the reference lies halfway between x = 1 and x = 3, so at 2, and the sequence's own 5
    // becomes 3. The reference has no rotation, which leaves a plain subtraction.
    EXPECT_NEAR(sequence.matrix(1.5)(0, 3), 5.0 - 2.0, 1e-12);
    // Time 0 lies before both recordings, so both are clamped to their first sample: 0 - 1 = -1.
    EXPECT_NEAR(sequence.matrix(0)(0, 3), -1.0, 1e-12);
    // The sequence already depends on the reference, so accepting the opposite link would make
    // each pose need the other one without end.
    reference->setRelativeTracking(&sequence);  // a cycle is refused
    EXPECT_EQ(reference->relativeTracking(), nullptr);
    // The reference is deleted while the sequence still points to it. Afterwards the link must
    // read as null and the poses must be absolute again: x at time 0 goes from -1 back to 0.
    reference.reset();
    EXPECT_EQ(sequence.relativeTracking(), nullptr);
    EXPECT_NEAR(sequence.matrix(0)(0, 3), 0.0, 1e-12);
}

TEST(PlaybackTrackingStreamTest, OwnTimerPlaysEverySampleOnceThenStops)
{
    auto a = makeSequence("A", 3, 0.01, 0.0);
    // The recorded qualities 0, 0.1 and 0.2 are still there, but with the flag off each frame must
    // report 1.0.
    a->setHasQuality(false);
    // The offset of 100 keeps the two instruments apart in the collected rows: {1, 101} is sample
    // 1 of both.
    auto b = makeSequence("B", 3, 0.01, 100.0);
    PlaybackTrackingStream stream({a.get(), b.get()});
    EXPECT_EQ(stream.name(), "Simulated Tracking");
    EXPECT_EQ(stream.kind(), Data::KIND_TRACKING_STREAM);
    EXPECT_EQ(stream.mainInstrumentId(), "A");
    EXPECT_EQ(stream.timestampState(), PlaybackTrackingStream::Equidistant);
    // A looped timer would start over after the last sample, and the end waited for below would
    // not come.
    stream.timer().setLooped(false);
    // The watch and the collector are connected before the start, so neither the first frame nor
    // an early end can be missed.
    EndWatch watch(stream);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(watch.waitEnded(1));
    // The end signal comes before the stop it leads to has been carried out, so the state and the
    // rewound index are read only once the stream is open again.
    ASSERT_TRUE(watch.waitOpen(1));
    EXPECT_EQ(stream.currentState(), Stream::Open);
    EXPECT_EQ(stream.currentIndex(), 0);
    // Exact comparison is possible because each frame is sampled at a recorded time and the
    // positions are whole numbers.
    EXPECT_EQ(poses(frames), (std::vector<std::vector<double>>{{0, 100}, {1, 101}, {2, 102}}));
    std::vector<uint64_t> stamps;
    for (const auto& e : frames.entries())
    {
        stamps.push_back(e.frame->timestampDevice());
        auto tracking = std::dynamic_pointer_cast<const TrackingStreamData>(e.frame);
        ASSERT_TRUE(tracking);
        const auto& instruments = tracking->instruments();
        ASSERT_EQ(instruments.size(), 2u);
        EXPECT_EQ(instruments[0].quality, 1.0);  // A has no qualities
        // The status was recorded as the sample number. The stamp of this frame has just been
        // pushed, so size - 1 is the frame's own number.
        EXPECT_EQ(instruments[1].status, static_cast<int32_t>(stamps.size() - 1));
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{0, 10, 20}));
    EXPECT_EQ(watch.ended(), 1);
}

TEST(PlaybackTrackingStreamTest, SynchronizedByTimeAndByIndexFollowsOnlyTheParentsImageFrames)
{
    SharedImageSet images("images");
    PlaybackImageStream parent(images);
    PlaybackImageStream other(images);
    // The position is 10 per second, so a time can be read from x: 1.5 s gives 15.
    TrackingSequence sequence("s", TrackerID("A", "", "A"));
    for (int i = 0; i < 3; ++i)
        sequence.add(translation(10.0 * i), static_cast<double>(i), 0.5, i);
    // Passing a parent selects the synchronized mode, in which the parent's frames drive the
    // playback instead of the timer.
    PlaybackTrackingStream stream({&sequence}, &parent);
    FrameCollector frames(stream);

    // Neither stream has been started: the signal is emitted by hand and the tracking frame must
    // be there when the call returns, so the test needs no waiting.
    parent.signalStreamData.emitSignal(imageFrame(&parent, 1500));
    ASSERT_EQ(frames.count(), 1u);
    EXPECT_NEAR(poses(frames)[0][0], 15.0, 1e-12);
    // The tracking frame takes over the device stamp of the image it belongs to, so that the two
    // can be matched.
    EXPECT_EQ(frames.entries()[0].frame->timestampDevice(), 1500u);
    EXPECT_TRUE(std::dynamic_pointer_cast<const TrackingStreamData>(frames.entries()[0].frame)
                    ->instruments()[0]
                    .matrix.isApprox(sequence.matrix(1.5)));

    // Foreign and empty frames give nothing.
    parent.signalStreamData.connect([](const std::shared_ptr<const StreamData>&) {});
    // The slot is called directly, so the rejection is tested in the tracking stream itself and
    // does not depend on which signals are connected. The three calls cover a wrong sender, a
    // right sender without an image, and null.
    stream.onStreamData(imageFrame(&other, 1000));
    stream.onStreamData(imageFrame(&parent, 1000, false));
    stream.onStreamData(nullptr);
    EXPECT_EQ(frames.count(), 1u);

    // From here each parent frame moves on by one sample. The stamp 99999 shows that time is not
    // used, as it would be clamped to the last sample, x = 20, on every frame. The fourth frame
    // wraps round to sample 0.
    stream.setIgnoreTimestampsInSyncMode(true);
    for (int k = 0; k < 4; ++k)
        parent.signalStreamData.emitSignal(imageFrame(&parent, 99999));
    const auto all = poses(frames);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ((std::vector<double>{all[1][0], all[2][0], all[3][0], all[4][0]}), (std::vector<double>{0, 10, 20, 0}));
    // The synchronized stream never starts a timer of its own.
    ASSERT_TRUE(succeeded(stream.startAsync()));
    EXPECT_FALSE(stream.timer().isRunning());
}

TEST(PlaybackTrackingStreamTest, TimestampChecksAcrossSequences)
{
    struct Case
    {
        const char* name;
        std::vector<double> second;
        bool secondHasTimestamps;
        bool valid;
        int differentLines;
    };
    // A log line is expected only where two stamps at the same position differ. A differing count
    // or missing timestamps make the check fail without that line.
    const std::vector<Case> cases{
        {"equal", {0, 1, 2}, true, true, 0},
        {"differing value", {0, 1, 2.5}, true, false, 1},
        {"differing count", {0, 1}, true, false, 0},
        {"second without timestamps", {0, 1, 2}, false, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TrackingSequence first("a", TrackerID("A", "", ""));
        for (double t : {0.0, 1.0, 2.0})
            first.add(Eigen::Matrix4d::Identity(), t);
        TrackingSequence second("b", TrackerID("B", "", ""));
        for (double t : c.second)
            second.add(Eigen::Matrix4d::Identity(), t);
        // In the last case the stored stamps equal the first sequence's, so only this flag can
        // make the check fail.
        second.setHasTimestamps(c.secondHasTimestamps);
        // The capture has to exist before the stream, because the constructor already runs the
        // check and its line is part of the expected count.
        LogCapture log;
        PlaybackTrackingStream stream({&first, &second});
        EXPECT_EQ(stream.checkTrackingTimestampValidity(), c.valid);
        EXPECT_EQ(log.count(4, "", "Timestamps between two tracking sequences are different!!"),
                  c.differentLines * 2);  // the constructor asked once, this test once more
        EXPECT_EQ(stream.timestampState(),
                  c.valid ? PlaybackTrackingStream::Equidistant : PlaybackTrackingStream::None);
        if (!c.valid)
        {
            // Without a common time base the stream falls back to a fixed rate of 30 frames per
            // second.
            EXPECT_EQ(stream.fps(), 30.0);
        }
    }
}

TEST(PlaybackTrackingStreamTest, IgnoringCalibrationAndRelativityPlaysCopiesAndLeavesTheOriginals)
{
    auto reference = makeSequence("R", 2, 1.0, 5.0);
    auto sequence = makeSequence("A", 2, 1.0);
    const Eigen::Matrix4d calibration = translation(0.5);
    sequence->setCalibration(calibration);
    sequence->setRelativeTracking(reference.get());
    PlaybackTrackingStream stream({sequence.get()});
    EXPECT_EQ(stream.playbackTrackingSequence(0), sequence.get());

    stream.setIgnoreCalibration(true);
    // This pointer is kept so the later steps can tell by address whether the stream plays the
    // same copy, a new one or the given sequence.
    const TrackingSequence* copy = stream.playbackTrackingSequence(0);
    ASSERT_NE(copy, sequence.get());
    EXPECT_TRUE(copy->calibration().isIdentity());
    // Only the ignored property is dropped; the copy keeps its link to the reference until
    // relativity is ignored as well.
    EXPECT_EQ(copy->relativeTracking(), reference.get());
    stream.setIgnoreRelativity(true);
    EXPECT_EQ(stream.playbackTrackingSequence(0), copy);  // reused, not made again
    EXPECT_EQ(copy->relativeTracking(), nullptr);
    // The calibration has to be brought back from the given sequence, since the copy had lost it,
    // while the relativity stays ignored.
    stream.setIgnoreCalibration(false);
    EXPECT_EQ(stream.playbackTrackingSequence(0), copy);
    EXPECT_TRUE(copy->calibration().isApprox(calibration));
    EXPECT_EQ(copy->relativeTracking(), nullptr);
    // With both settings off no copy is needed, and the stream returns to the very object it was
    // given.
    stream.setIgnoreRelativity(false);
    EXPECT_EQ(stream.playbackTrackingSequence(0), sequence.get());
    // The given sequence was never touched.
    EXPECT_TRUE(sequence->calibration().isApprox(calibration));
    EXPECT_EQ(sequence->relativeTracking(), reference.get());
}

TEST(PlaybackTrackingStreamTest, RateChangeContinuesFromTheCurrentSampleAndStopRewinds)
{
    // A thousand samples at 10 ms last 10 s, long enough that the rate change and the stop
    // normally fall well inside the run.
    auto sequence = makeSequence("A", 1000, 0.01);
    PlaybackTrackingStream stream({sequence.get()});
    std::promise<void> reached;
    // Every frame from stamp 50 on meets the condition, but a second set_value on a promise
    // throws, so the flag lets only the first one through.
    std::atomic<bool> once{false};
    FrameCollector frames(stream, 100000, [&](const StreamData& f) {
        if (f.timestampDevice() >= 50 && !once.exchange(true))
            reached.set_value();
    });
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_EQ(reached.get_future().wait_for(kWait), std::future_status::ready);
    stream.setFps(200.0);
    // The count is taken after setFps has returned, so entry `before` is the first frame collected
    // after the change.
    const size_t before = frames.count();
    ASSERT_TRUE(frames.waitFor(before + 3));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    // The entries are copied after the stop, when the run is over. The comparison below allows 10
    // ms, one sample, of going back around the restart; a rewind from 50 or more to 0 exceeds
    // that.
    const auto entries = frames.entries();
    // No rewind around the restart: the device stamps never go back to 0.
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_GE(entries[i].frame->timestampDevice() + 10, entries[i - 1].frame->timestampDevice()) << i;
    // The change was made at stamp 50 or later, so continuing gives more than 40, whereas a
    // rewound stream would begin again near 0.
    EXPECT_GT(entries[before].frame->timestampDevice(), 40u);
    EXPECT_EQ(stream.currentIndex(), 0);  // an ordinary stop rewinds
}

TEST(PlaybackTrackingStreamTest, ShorterSequencesKeepTheirLastValuesAndAnEmptyFirstSendsNothing)
{
    auto a = makeSequence("A", 5, 0.01);
    auto b = makeSequence("B", 3, 0.01, 100.0);
    {
        PlaybackTrackingStream stream({a.get(), b.get()});
        FrameCollector frames(stream);
        // The frames are requested directly, without a timer: each call sends the current sample
        // and moves on. The first sequence sets the length, so the sixth call wraps after its five
        // samples, while the shorter one stays at 102 until then.
        for (int k = 0; k < 6; ++k)
            stream.sendTrackingData(0, 0, true);
        EXPECT_EQ(poses(frames), (std::vector<std::vector<double>>{
                                     {0, 100}, {1, 101}, {2, 102}, {3, 102}, {4, 102}, {0, 100}}));
    }
    // The second sequence has samples, but the length comes from the first one, so there is
    // nothing to play.
    TrackingSequence empty("e", TrackerID("E", "", ""));
    PlaybackTrackingStream stream({&empty, b.get()});
    FrameCollector frames(stream);
    stream.sendTrackingData(0, 0, true);
    stream.sendTrackingData(0, 0, false);
    EXPECT_EQ(frames.count(), 0u);
    // Unlike a stream without any sequence, one with an empty first sequence starts and stops
    // successfully; it just sends no frame.
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    EXPECT_EQ(frames.count(), 0u);
}

TEST(PlaybackTrackingStreamTest, BrokenContractPlaysNothing)
{
    LogCapture log;
    PlaybackTrackingStream empty({});
    TrackingSequence sequence("s");
    // A valid second sequence does not make up for a null first one, so both constructors must
    // report the violation, which gives the count of 2.
    PlaybackTrackingStream nullFirst({nullptr, &sequence});
    EXPECT_EQ(log.count(4, "Assert", "Contract violation: !trackings.empty() && trackings[0]"), 2);
    FrameCollector frames(empty);
    empty.sendTrackingData(0, 0, true);
    EXPECT_FALSE(empty.startAsync().get());  // nothing to play: the start says so
    EXPECT_EQ(frames.count(), 0u);
    EXPECT_EQ(empty.numInstruments(false), 0);
}

TEST(PlaybackTrackingStreamTest, DeletedSequenceWhilePlayingEndsTheStream)
{
    for (bool synchronized : {false, true})
    {
        SCOPED_TRACE(synchronized ? "synchronized" : "own timer");
        auto images = std::make_unique<SharedImageSet>("images");
        // The images have the same 10 ms spacing as the samples, so in the synchronized run each
        // image time falls on a recorded sample.
        for (int i = 0; i < 1000; ++i)
        {
            images->add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
            images->setTimestamp(0.01 * i, i);
        }
        PlaybackImageStream parent(*images);
        auto a = makeSequence("A", 1000, 0.01);
        auto b = makeSequence("B", 1000, 0.01);
        // The sequence deleted later is the second one, so the stream must watch all it was given
        // and not just the first, which sets its length.
        PlaybackTrackingStream stream({a.get(), b.get()}, synchronized ? &parent : nullptr);
        EndWatch watch(stream);
        FrameCollector frames(stream);
        // The tracking stream is started before its parent, so it is already running when the
        // first image arrives.
        ASSERT_TRUE(succeeded(stream.startAsync()));
        if (synchronized)
        {
            ASSERT_TRUE(succeeded(parent.startAsync()));
        }
        ASSERT_TRUE(frames.waitFor(5));
        // The sequence is destroyed on the test thread while frames are still being produced on
        // another, and the stream has to let go of it before its memory is gone.
        b.reset();
        EXPECT_TRUE(watch.waitEnded(1));
        EXPECT_EQ(stream.currentState(), Stream::Open);
        // The count is taken after the end was signalled; any frame sent later makes the
        // comparison below fail.
        const size_t after = frames.count();
        if (synchronized)
        {
            // The parent goes on; the tracking stream stays silent for its next frames.
            FrameCollector parentFrames(parent);
            // Three more parent frames are three occasions on which the tracking stream could
            // wrongly send something.
            ASSERT_TRUE(parentFrames.waitFor(3));
        }
        EXPECT_EQ(frames.count(), after);
        if (!synchronized)
        {
            // With one of its sequences gone, the stream must refuse a new start.
            EXPECT_FALSE(stream.startAsync().get());
        }
        // This also runs in the own-timer case, where the parent was never started; the stop must
        // succeed there too.
        ASSERT_TRUE(succeeded(parent.stopAsync()));
    }
}

TEST(PlaybackTrackingStreamTest, RecordedSimulatedTrackingPlaysBackSampleBySample)
{
    constexpr size_t n = 300;
    FakeTrackingStream source("tracker");
    Properties settings;
    settings.setParam("fps", 100.0);
    source.configure(&settings);
    source.addDevice(std::make_unique<FakeTrackingStream::OscillatingDevice>(Eigen::Vector3d(1.0, 2.0, 3.0),
                                                                             Eigen::Vector3d::UnitX(), 1.0));
    std::vector<TrackingInstrument> recorded;
    {
        // The source may send more than n frames before the stop takes effect. The collector's
        // limit keeps the recording at exactly n, as checked below.
        FrameCollector frames(source, n);
        ASSERT_TRUE(succeeded(source.startAsync()));
        ASSERT_TRUE(frames.waitFor(n));
        ASSERT_TRUE(succeeded(source.stopAsync()));
        for (const auto& e : frames.entries())
        {
            auto tracking = std::dynamic_pointer_cast<const TrackingStreamData>(e.frame);
            ASSERT_TRUE(tracking);
            ASSERT_EQ(tracking->instruments().size(), 1u);
            recorded.push_back(tracking->instruments()[0]);
        }
    }
    ASSERT_EQ(recorded.size(), n);
    TrackingSequence sequence("tracker recording", recorded[0].id);
    // Instrument stamps are in milliseconds and sequence times in seconds. Playback converts back,
    // and the exact stamp comparison below fails if the round trip loses a single millisecond.
    for (const TrackingInstrument& instrument : recorded)
        sequence.add(instrument.matrix, static_cast<double>(instrument.timestamp) / 1000.0, instrument.quality,
                     instrument.status);

    PlaybackTrackingStream playback({&sequence});
    playback.timer().setLooped(false);
    // Setting a speed factor leaves the fixed-rate mode, so the recorded times pace the playback,
    // here at their original speed.
    playback.setSpeedFactor(1.0);
    EXPECT_FALSE(playback.fpsMode());
    EndWatch watch(playback);
    // The limit lies above n on purpose: a sample played twice would show up as a count above n
    // instead of being cut off.
    FrameCollector frames(playback, n + 10);
    ASSERT_TRUE(succeeded(playback.startAsync()));
    ASSERT_TRUE(watch.waitEnded(1));
    const auto played = frames.entries();
    ASSERT_EQ(played.size(), n);
    for (size_t k = 0; k < n; ++k)
    {
        auto tracking = std::dynamic_pointer_cast<const TrackingStreamData>(played[k].frame);
        ASSERT_TRUE(tracking);
        const TrackingInstrument instrument = tracking->instruments().at(0);
        EXPECT_EQ(instrument.timestamp, recorded[k].timestamp) << k;
        EXPECT_EQ(tracking->timestampDevice(), recorded[k].timestamp) << k;
        // The comparison is exact, not approximate: at a recorded time the stored matrix itself
        // must come back, without rounding from an interpolation.
        EXPECT_TRUE(instrument.matrix == recorded[k].matrix) << k;
        EXPECT_EQ(instrument.quality, recorded[k].quality) << k;
    }
}

TEST(PlaybackTrackingStreamTest, DestroyedWhileTheEndOfRunStopIsPending)
{
    // The end of an unlooped run requests a stop from the timer thread; the stream is destroyed right after
    // the end signal, while that stop may still be queued or running on the worker.
    auto sequence = makeSequence("A", 2, 0.001);
    // Whether the stop is still queued or already running when the stream is destroyed depends on
    // thread timing, so repeated rounds give both a chance to occur.
    for (int round = 0; round < 20; ++round)
    {
        auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{sequence.get()});
        stream->timer().setLooped(false);
        std::promise<void> ended;
        std::atomic<bool> once{false};
        auto connection = stream->signalStreamEnded.connect([&] {
            if (!once.exchange(true))
                ended.set_value();
        });
        ASSERT_TRUE(succeeded(stream->startAsync()));
        ASSERT_EQ(ended.get_future().wait_for(kWait), std::future_status::ready);
        // The slot refers to `ended` and `once` by reference, so the stream is destroyed
        // explicitly here, while both still exist.
        stream.reset();
        // The connection handle outlives its stream and must then report that it is disconnected.
        EXPECT_FALSE(connection->isConnected());
    }
}
