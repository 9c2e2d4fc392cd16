// The tracking recorder: one sequence per instrument (at most maxInstruments), all or one instrument, the
// quality threshold, timestamps, calibrations, refused setters, removed instruments, and its lifetime under a
// stream that keeps emitting.
#include "Stream/recording/TrackingStreamRecorder.h"

#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "tests/core/TestTrackingStream.h"

#include "Host/core/LogCapture.h"
#include "Host/data/OwningDataList.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Checks the tracking recorder by filling a TestTrackingStream's store with numbered
    // instruments, sending hand-built frames and reading back the sequences. The usual path is
    // start(), frames through onStreamData or the stream's signal, stop(), then takeOutput(),
    // which yields nothing while recording. Store and frames build their IDs from the same index,
    // which is how a stored sample is traced to its instrument. The last tests run emission,
    // renames, restarts and destruction on several threads at once.
    std::string idOf(int i)
    {
        return "trk-" + std::to_string(10 + i);  // two digits keep ID order equal to creation order
    }

    // Puts instruments straight into the store and drops what create() returns, so no change
    // signals go out. Tests that need the signals pass that result to emitSignals.
    void fill(TestTrackingStream& stream, int count)
    {
        for (int i = 0; i < count; ++i)
            stream.store().create(TrackerID(idOf(i), "m", "name " + std::to_string(i)), true);
    }

    // Writes the index into the matrix and the status, so a stored sample shows which instrument
    // it came from. The default quality of 1.0 passes the recorder's default threshold of 0.2, and
    // a timestamp of 0 makes the recorder fall back to the frame's device time.
    TrackingInstrument instrument(int i, double quality = 1.0, uint64_t timestamp = 0)
    {
        TrackingInstrument result(TrackerID(idOf(i), "m", "name " + std::to_string(i)), true);
        result.quality = quality;
        result.timestamp = timestamp;
        result.matrix(0, 3) = i;
        result.status = i;
        return result;
    }

    // Both times are in milliseconds; sequences report them in seconds.
    std::shared_ptr<TrackingStreamData> frame(TrackingStream& stream, std::vector<TrackingInstrument> instruments,
                                              uint64_t device = 0, uint64_t arrival = 0)
    {
        auto f = std::make_shared<TrackingStreamData>(&stream, std::move(instruments));
        f->setTimestampDevice(device);
        f->setTimestampArrival(arrival);
        return f;
    }

    // The pointers still belong to the list, so the list must outlive them. An entry of another
    // type shows up as null.
    std::vector<TrackingSequence*> sequences(const OwningDataList& list)
    {
        std::vector<TrackingSequence*> result;
        for (size_t i = 0; i < list.size(); ++i)
            result.push_back(dynamic_cast<TrackingSequence*>(list[i]));
        return result;
    }
}

TEST(TrackingStreamRecorderTest, FirstEightInstrumentsGetNamedSequences)
{
    TestTrackingStream stream;
    fill(stream, 10);
    TrackingStreamRecorder recorder(stream);
    std::vector<uint64_t> totals;
    recorder.signalRecordedBytes.connect([&](StreamRecorder*, uint64_t t) { totals.push_back(t); });
    recorder.start();
    std::vector<TrackingInstrument> all;
    for (int i = 0; i < 10; ++i)
        all.push_back(instrument(i));
    // Ten instruments are sent, but the default maximum of 8 keeps the first eight.
    recorder.onStreamData(frame(stream, all, 0, 4000));
    {
        const TrackingSequence* s = nullptr;
        // The sequence is read while the lock is held, and the block ends the lock before stop()
        // is called.
        auto lock = recorder.currentRecordingSequence(&s, idOf(3));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->size(), 1);
    }
    recorder.stop();
    EXPECT_EQ(recorder.recordedSamples(), 1);
    // Each stored instrument sample counts 148 bytes, so this one frame adds 1184.
    EXPECT_EQ(recorder.recordedBytes(), 8u * 148u);
    auto output = recorder.takeOutput();
    auto seqs = sequences(output);
    ASSERT_EQ(seqs.size(), 8u);
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_NE(seqs[i], nullptr);
        EXPECT_EQ(seqs[i]->name(), "Test tracking stream recording");
        EXPECT_EQ(seqs[i]->trackerID().ID(), idOf(i));
        // The index in the matrix proves that sequence i holds instrument i's data and not just
        // its ID.
        EXPECT_EQ(seqs[i]->rawMatrix(0)(0, 3), i);
        EXPECT_EQ(seqs[i]->flags(0), i);
        EXPECT_DOUBLE_EQ(seqs[i]->timestamp(0), 4.0);
    }
    // There is one bytes signal for the whole frame, not one per instrument.
    EXPECT_EQ(totals, std::vector<uint64_t>{8u * 148u});
}

// A quality below the threshold is skipped and one equal to it is stored. NaN is warned about and
// then treated as 0, so it fails a threshold of 0.2 but passes 0.0, where it is stored as 0.0.
TEST(TrackingStreamRecorderTest, QualityThresholdTable)
{
    struct Row
    {
        double threshold;
        double quality;
        int stored;
        // Read just for rows that store a sample.
        double storedQuality;
        int nanWarnings;
        int skipped;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> rows = {
        {0.2, 0.1, 0, 0, 0, 1},
        {0.2, nan, 0, 0, 1, 1},
        {0.0, 0.1, 1, 0.1, 0, 0},
        {0.0, nan, 1, 0.0, 1, 0},
        {0.2, 0.2, 1, 0.2, 0, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.threshold) + " / " + std::to_string(row.quality));
        TestTrackingStream stream;
        fill(stream, 1);
        TrackingStreamRecorder recorder(stream);
        recorder.setQualityThreshold(row.threshold);
        LogCapture log;
        recorder.start();
        recorder.onStreamData(frame(stream, {instrument(0, row.quality)}));
        recorder.stop();
        EXPECT_EQ(recorder.recordedSamples(), row.stored);
        auto output = recorder.takeOutput();
        // A sequence without samples is left out of the output, so the list size equals the stored
        // count.
        ASSERT_EQ(output.size(), static_cast<size_t>(row.stored));
        if (row.stored)
        {
            EXPECT_DOUBLE_EQ(sequences(output)[0]->quality(0), row.storedQuality);
        }
        EXPECT_EQ(log.count(3, "Stream", "Encountered tracking stream device quality NaN"), row.nanWarnings);
        EXPECT_EQ(log.count(3, "Stream", "1 tracking data were removed because of low quality."), row.skipped);
        EXPECT_EQ(log.countContaining("Skipped recording of bad quality sample ("), row.skipped);
    }
}

TEST(TrackingStreamRecorderTest, ThreeInstrumentsCountOneSampleAnd444Bytes)
{
    TestTrackingStream stream;
    fill(stream, 3);
    TrackingStreamRecorder recorder(stream);
    recorder.start();
    // Goes through the stream's signal instead of a direct call, so it also covers the connection
    // made by the recorder.
    stream.signalStreamData.emitSignal(frame(stream, {instrument(0), instrument(1), instrument(2)}));
    // A sample is one frame, whatever its number of instruments, while bytes add up per
    // instrument: 3 * 148 = 444.
    EXPECT_EQ(recorder.recordedSamples(), 1);
    EXPECT_EQ(recorder.recordedBytes(), 444u);
}

TEST(TrackingStreamRecorderTest, OneInstrumentMissingFromTheFrameKeepsTheRequestPending)
{
    TestTrackingStream stream;
    fill(stream, 3);
    TrackingStreamRecorder recorder(stream);
    recorder.setRecordAllInstruments(false);
    recorder.setRecordingInstrument(idOf(2));
    recorder.setCaptureMode(StreamRecorder::CaptureOnRequest);
    recorder.start();
    // The request comes after start(), because starting discards a pending one.
    recorder.setCaptureNextSample();
    // The chosen instrument is not in this frame, so nothing is stored and the request waits. The
    // next frame holds it and uses the request up, and the one after that is not stored.
    recorder.onStreamData(frame(stream, {instrument(0), instrument(1)}));
    EXPECT_EQ(recorder.recordedSamples(), 0);
    recorder.onStreamData(frame(stream, {instrument(2)}));
    EXPECT_EQ(recorder.recordedSamples(), 1);
    EXPECT_EQ(recorder.recordedBytes(), 148u);
    recorder.onStreamData(frame(stream, {instrument(2)}));
    EXPECT_EQ(recorder.recordedSamples(), 1);
}

TEST(TrackingStreamRecorderTest, RecordingDeviceKeepsItsWiderSearch)
{
    TestTrackingStream stream;
    fill(stream, 10);
    TrackingStreamRecorder recorder(stream);
    LogCapture log;
    // With a maximum of 8 the setter accepts indexes 0 to 7, so 8 is refused.
    recorder.setRecordingDevice(8);
    EXPECT_EQ(log.count(4, "Stream", "TrackingStreamRecorder: Illegal recording device: 8"), 1);
    recorder.setRecordingDevice(3);
    EXPECT_EQ(recorder.recordingInstrument(), idOf(3));
    EXPECT_EQ(recorder.recordingDevice(), 3);
    // The getter searches one place further than the setter allows: the instrument at index 8 is
    // found, the one at index 9 gives -1.
    recorder.setRecordingInstrument(idOf(8));
    EXPECT_EQ(recorder.recordingDevice(), 8);
    recorder.setRecordingInstrument(idOf(9));
    EXPECT_EQ(recorder.recordingDevice(), -1);
    // The device-named setters act on the same state as the instrument-named getters, as the next
    // checks show.
    recorder.setMaxDevices(3);
    EXPECT_EQ(recorder.maxInstruments(), 3);
    recorder.setRecordAllDevices(false);
    EXPECT_FALSE(recorder.recordAllInstruments());
}

TEST(TrackingStreamRecorderTest, SettersRefusedWhileRecording)
{
    TestTrackingStream stream;
    fill(stream, 3);
    TrackingStreamRecorder recorder(stream);
    recorder.start();
    LogCapture log;
    recorder.setRecordingDevice(1);
    recorder.setRecordingInstrument(idOf(2));
    recorder.setRecordAllDevices(false);
    recorder.setMaxDevices(1);
    recorder.setQualityThreshold(0.5);
    // Every refused call logs its own message exactly once, so a setter that forwards to another
    // must not add the other's refusal.
    for (const char* text : {"TrackingStreamRecorder: Cannot change recording device during recording.",
                             "TrackingStreamRecorder: Cannot change recording instrument during recording.",
                             "TrackingStreamRecorder: Cannot change recorded instruments during recording.",
                             "TrackingStreamRecorder: Cannot change number of recorded instruments during recording.",
                             "TrackingStreamRecorder: Cannot change the quality threshold while recording"})
        EXPECT_EQ(log.count(4, "Stream", text), 1) << text;
    // With nothing chosen, the recording instrument is the first one in the store. This and the
    // checks below also pin the defaults: all instruments, 8 at most, threshold 0.2.
    EXPECT_EQ(recorder.recordingInstrument(), idOf(0));
    EXPECT_TRUE(recorder.recordAllInstruments());
    EXPECT_EQ(recorder.maxInstruments(), 8);
    EXPECT_DOUBLE_EQ(recorder.qualityThreshold(), 0.2);
}

TEST(TrackingStreamRecorderTest, RemovedInstrumentWarnsAndSignalsOnce)
{
    TestTrackingStream stream;
    fill(stream, 3);
    TrackingStreamRecorder recorder(stream);
    int signals = 0;
    recorder.signalRecordedInstrumentsChanged.connect([&](TrackingStreamRecorder*) { ++signals; });
    recorder.start();
    LogCapture log;
    // Adding or renaming an instrument during a recording must not raise the signal; removing a
    // recorded one must.
    stream.emitSignals(stream.store().create(TrackerID("trk-99", "m", "new"), true));
    stream.setInstrumentName(idOf(0), "renamed");
    EXPECT_EQ(signals, 0);
    stream.emitSignals(stream.store().remove(idOf(1)));
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(log.count(3, "TrackingStreamRecorder",
                        "Instrument with ID " + idOf(1) + " was removed from stream while recording."),
              1);
}

TEST(TrackingStreamRecorderTest, TimestampsTable)
{
    // Each row sends one frame with device time 1000 and arrival time 2000; what varies is the
    // instrument's own time and the two timestamp settings.
    struct Row
    {
        std::string name;
        bool device;
        bool both;
        uint64_t instrumentTime;
        double expected;
        uint64_t componentDevice;  // 0: no component expected
    };
    // The sequence's timestamp is the arrival time unless device time is asked for. Device time
    // comes from the instrument, here 7000 giving 7.0, or from the frame when the instrument has
    // 0, giving 1.0. Recording both keeps 2.0 as the timestamp and adds a component with the
    // instrument's device time.
    const std::vector<Row> rows = {
        {"arrival", false, false, 7000, 2.0, 0},
        {"device of the instrument", true, false, 7000, 7.0, 0},
        {"device falls back to the frame", true, false, 0, 1.0, 0},
        {"both, inconsistent: the instrument's time wins", false, true, 7000, 2.0, 7000},
        {"both, consistent", false, true, 1000, 2.0, 1000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestTrackingStream stream;
        fill(stream, 1);
        TrackingStreamRecorder recorder(stream);
        recorder.setUseDeviceTimestamp(row.device);
        recorder.setRecordBothTimestamps(row.both);
        recorder.start();
        recorder.onStreamData(frame(stream, {instrument(0, 1.0, row.instrumentTime)}, 1000, 2000));
        recorder.stop();
        auto output = recorder.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        auto* s = sequences(output)[0];
        EXPECT_DOUBLE_EQ(s->timestamp(0), row.expected);
        if (row.componentDevice == 0)
            EXPECT_TRUE(s->elementwiseComponents().empty());
        else
        {
            ASSERT_EQ(s->elementwiseComponents().size(), 1u);
            const auto* t = s->elementwiseComponents()[0].get<TimestampDataComponent>();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->device, row.componentDevice);
            EXPECT_EQ(t->arrival, 2000u);
        }
    }
}

TEST(TrackingStreamRecorderTest, FinalizeCopiesMatrixAndCalibrations)
{
    TestTrackingStream stream;
    stream.store().create(TrackerID("a", "m", "A"), true);
    stream.store().create(TrackerID("b", "m", "B"), true);
    // Registration and calibration differ from identity in different cells, so one taken for the
    // other would fail the comparison.
    Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
    registration(1, 3) = 5;
    stream.setMatrix(registration);
    Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
    spatial(2, 3) = 9;
    // Just instrument a gets a calibration; b shows what a sequence looks like without one.
    stream.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("a", spatial, 0.25);
    TrackingStreamRecorder recorder(stream);
    recorder.start();
    TrackingInstrument a(TrackerID("a", "m", "A"), true), b(TrackerID("b", "m", "B"), true);
    // A quality of 1 keeps both instruments above the default threshold, otherwise their sequences
    // would be dropped as empty.
    a.quality = b.quality = 1;
    recorder.onStreamData(frame(stream, {a, b}));
    recorder.stop();
    auto output = recorder.takeOutput();
    auto seqs = sequences(output);
    ASSERT_EQ(seqs.size(), 2u);
    for (auto* s : seqs)
        EXPECT_TRUE(s->matrix().isApprox(registration));
    EXPECT_TRUE(seqs[0]->calibration().isApprox(spatial));
    EXPECT_DOUBLE_EQ(seqs[0]->temporalOffset(), 0.25);
    // The calibration appears twice in the sequence: as its own matrix and offset, checked above,
    // and as a component holding the entry for this instrument.
    const auto* copied = seqs[0]->components().get<InstrumentCalibrationDataComponent>();
    ASSERT_NE(copied, nullptr);
    ASSERT_TRUE(copied->calibration("a").has_value());
    EXPECT_TRUE(copied->calibration("a")->spatial.isApprox(spatial));
    EXPECT_EQ(seqs[1]->components().get<InstrumentCalibrationDataComponent>(), nullptr);
    EXPECT_TRUE(seqs[1]->calibration().isIdentity());
}

TEST(TrackingStreamRecorderTest, TakeOutputDropsEmptySequencesAndWaitsForTheStop)
{
    TestTrackingStream stream;
    fill(stream, 2);
    TrackingStreamRecorder recorder(stream);
    recorder.start();
    // The second instrument has quality 0, below the default threshold of 0.2, so its sequence
    // stays empty.
    recorder.onStreamData(frame(stream, {instrument(0), instrument(1, 0.0)}));
    // Asking too early returns an empty list and does not discard the data, which the call after
    // stop() still delivers.
    EXPECT_TRUE(recorder.takeOutput().empty());
    recorder.stop();
    auto output = recorder.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(sequences(output)[0]->trackerID().ID(), idOf(0));
}

// 10,000 frames of 8 instruments from the stream's emitting thread: nothing lost.
TEST(TrackingStreamRecorderTest, NothingLostBelowTheLimits)
{
    TestTrackingStream stream;
    fill(stream, 8);
    TrackingStreamRecorder recorder(stream);
    // Device time lets every sample carry its frame number, n + 1 milliseconds.
    recorder.setUseDeviceTimestamp(true);
    recorder.start();
    std::thread producer([&] {
        for (int n = 0; n < 10000; ++n)
        {
            std::vector<TrackingInstrument> all;
            for (int i = 0; i < 8; ++i)
                all.push_back(instrument(i, 1.0, static_cast<uint64_t>(n + 1)));
            stream.signalStreamData.emitSignal(frame(stream, all, static_cast<uint64_t>(n + 1), 0));
        }
    });
    // All frames are delivered before stop(), so a missing one cannot be blamed on the end of the
    // recording.
    producer.join();
    recorder.stop();
    EXPECT_EQ(recorder.recordedSamples(), 10000);
    // 10000 frames * 8 instruments * 148 bytes.
    EXPECT_EQ(recorder.recordedBytes(), 11840000u);
    auto output = recorder.takeOutput();
    auto seqs = sequences(output);
    ASSERT_EQ(seqs.size(), 8u);
    for (auto* s : seqs)
    {
        // Asserted before the loop, which reads 10000 entries.
        ASSERT_EQ(s->size(), 10000);
        // Comparing each timestamp with its position catches reordered or repeated samples as well
        // as lost ones.
        for (int n = 0; n < 10000; ++n)
            ASSERT_DOUBLE_EQ(s->timestamp(n), (n + 1) / 1000.0) << n;
    }
}

// Recorders created, started and destroyed while a worker emits frames and another thread renames
// instruments: the connections end before the members go.
TEST(TrackingStreamRecorderTest, DestroyedWhileTheStreamEmits)
{
    TestTrackingStream stream;
    fill(stream, 3);
    std::atomic<bool> done{false};
    std::thread frames([&] {
        while (!done)
            stream.signalStreamData.emitSignal(frame(stream, {instrument(0), instrument(1), instrument(2)}));
    });
    std::thread renames([&] {
        int n = 0;
        while (!done)
        {
            stream.setInstrumentName(idOf(n % 3), "name" + std::to_string(n));
            ++n;
        }
    });
    for (int round = 0; round < 200; ++round)
    {
        auto recorder = std::make_unique<TrackingStreamRecorder>(stream);
        // Limits from 0 to 6 vary how far a recording gets before it is destroyed.
        recorder->setSamplesLimit(round % 7);
        recorder->start();
        // Odd rounds stop first; even rounds leave the stop to the destructor.
        if (round % 2)
            recorder->stop();
        // The recorder goes away while both threads are still using the stream, which is the
        // moment under test.
        recorder.reset();
    }
    done = true;
    // Both threads use the stream, so they are joined before it is destroyed.
    frames.join();
    renames.join();
}

// The setters race restarts while frames arrive: each refusal happens while busy, and no string is written
// while a frame reads it.
TEST(TrackingStreamRecorderTest, SettersRaceRestartsUnderEmission)
{
    // There are no expectations on the result, since which setter calls are refused depends on
    // timing. The test passes by finishing; a data race would show under a thread sanitizer.
    TestTrackingStream stream;
    fill(stream, 3);
    TrackingStreamRecorder recorder(stream);
    std::atomic<bool> done{false};
    std::thread frames([&] {
        while (!done)
            stream.signalStreamData.emitSignal(frame(stream, {instrument(0), instrument(1), instrument(2)}));
    });
    std::thread restarter([&] {
        for (int i = 0; i < 1000; ++i)
        {
            recorder.start();
            recorder.stop();
            // Taking the output between restarts adds the handover of finished sequences to the
            // race.
            recorder.takeOutput();
        }
    });
    LogCapture quiet;  // the refusals
    for (int i = 0; i < 10000; ++i)
    {
        // Rewrites the ID string that the frame thread needs to pick an instrument, so it may
        // change just while the recorder is idle.
        recorder.setRecordingInstrument(idOf(i % 3));
        recorder.setRecordingDevice(i % 3);
        recorder.setRecordAllInstruments(i % 2 == 0);
        // Cycles through 8, 7 and 6, which still leaves room for the three instruments of a frame.
        recorder.setMaxInstruments(8 - i % 3);
        recorder.setQualityThreshold(0.1 * (i % 3));
    }
    // The restarter is joined first, so frames keep arriving until the last restart is over.
    restarter.join();
    done = true;
    frames.join();
}
