// The recorder base: the capture gate, the four limits, the byte and limit signals, the refused setters, the
// failed-allocation path and the per-element components, over a recorder that stores a set number of bytes.
#include "Stream/recording/StreamRecorder.h"

#include "tests/core/ImageStreamTestSupport.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/data/ElementwiseDataComponentList.h"
#include "Host/data/OwningDataList.h"
#include "Host/data/components/TimestampDataComponent.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Drives the recorder base through a minimal subclass whose processStreamData keeps no frame
    // data but returns a configurable byte count or throws on demand. Tests hand PlainFrames to
    // onStreamData on their own thread, so counters can be read straight after a call, or let a
    // ScriptedImageStream emit them when the signal path or the worker thread matters. The base
    // turns the returned count into samples, totals, signals and limit checks, which the tests
    // compare with the subclass's own stored counter. Settings go in before start(), because the
    // base refuses most of them while it records.
    class BytesRecorder : public StreamRecorder
    {
    public:
        explicit BytesRecorder(Stream& stream) : StreamRecorder(stream) {}
        // Disconnects while the override and the atomics below still exist. The base destructor
        // would be too late, since virtual calls no longer reach processStreamData by then.
        ~BytesRecorder() override { disconnectStream(); }

        // Nothing is kept, so the tests judge a recording by its counters and signals instead of
        // its output.
        OwningDataList takeOutput() override { return {}; }
        using StreamRecorder::recordFrameDataComponents;

        // Atomic because some tests let a stream worker run processStreamData while the test
        // thread owns the recorder.
        std::atomic<uint64_t> bytesPerSample{10};
        std::atomic<int> stored{0};
        std::atomic<bool> throwBadAlloc{false};
        std::atomic<bool> throwOther{false};

    protected:
        void init() override {}
        void finalize() override {}
        uint64_t processStreamData(const StreamData&) override
        {
            // Both throws come before the increment of stored, so a failing frame is not counted
            // as stored.
            if (throwBadAlloc)
                throw std::bad_alloc();
            if (throwOther)
                throw std::runtime_error("storage broke");
            // A return of 0 tells the base that nothing was recorded: the frame adds no sample and
            // no bytes signal, so a samples limit of 1 stays unreached.
            if (bytesPerSample == 0)
                return 0;
            ++stored;
            return bytesPerSample;
        }
    };

    // Collects what the two signals report; totals keeps the running byte total of each
    // signalRecordedBytes call in order of arrival.
    struct Observed
    {
        std::atomic<int> limitSignals{0};
        std::atomic<int> bytesSignals{0};
        std::vector<uint64_t> totals;
    };

    // The slots hold a reference to observed, so it has to exist for as long as the recorder can
    // emit.
    void observe(BytesRecorder& recorder, Observed& observed)
    {
        recorder.signalLimitReached.connect([&observed](StreamRecorder*) { ++observed.limitSignals; });
        recorder.signalRecordedBytes.connect([&observed](StreamRecorder*, uint64_t total) {
            ++observed.bytesSignals;
            observed.totals.push_back(total);
        });
    }

    // One table case, filled by position: the two hooks, the number of frames to send, then the
    // expected state after the last frame. Either hook may be null.
    struct Row
    {
        std::string name;
        std::function<void(BytesRecorder&)> before;           // before start
        std::function<void(BytesRecorder&, int)> perFrame;   // before frame i is emitted
        int frames;
        int stored;
        // Compared with recordedSamples(), while stored is the subclass's own count; the two must
        // agree in a single recording.
        int samples;
        uint64_t bytes;
        int limitSignals;
        int bytesSignals;
        bool reachedLimit;
        bool reachedMemoryLimit;
        bool recordingAfter;
        // Readings handed to InjectedMemoryUsage. The default of 0.1 stays below the limits that a
        // row without its own readings could trip.
        std::vector<double> memory = {0.1};
        // When this stays empty, the loop checks instead that limitLine was not logged.
        std::string logLine = {};  // a line that must appear exactly once (level 3 or 4)
    };

    // Shared by the rows that expect a memory or bytes stop and by the check that other rows do
    // not log it.
    const std::string limitLine =
        "Reached system memory usage limit or recording memory limit, stopping stream capture";
}

TEST(StreamRecorderTest, Table)
{
    // The numbers after the hooks read: frames, stored, samples, bytes, limit signals, bytes
    // signals, then the three flags.
    const std::vector<Row> rows = {
        {"every sample", nullptr, nullptr, 4, 4, 4, 40, 0, 4, false, false, true},
        {"mode 1 without a request", [](BytesRecorder& r) { r.setCaptureMode(StreamRecorder::CaptureOnRequest); },
         nullptr, 3, 0, 0, 0, 0, 0, false, false, true},
        {"mode 1 with a request",
         [](BytesRecorder& r) { r.setCaptureMode(StreamRecorder::CaptureOnRequest); },
         [](BytesRecorder& r, int i) {
             // The request arrives before the second of four frames and is used up by it, so
             // frames three and four are not stored.
             if (i == 1)
                 r.setCaptureNextSample();
         },
         4, 1, 1, 10, 0, 1, false, false, true},
        {"mode 1 request before start is discarded",
         [](BytesRecorder& r) {
             r.setCaptureMode(StreamRecorder::CaptureOnRequest);
             // start() clears a pending request, so none of the three frames is stored.
             r.setCaptureNextSample();
         },
         nullptr, 3, 0, 0, 0, 0, 0, false, false, true},
        {"samples 3", [](BytesRecorder& r) { r.setSamplesLimit(3); }, nullptr, 5, 3, 3, 30, 1, 3, true, false,
         false},
        {"bytes 100 with 60-byte samples",
         [](BytesRecorder& r) {
             // The total is compared with the limit before a frame is stored: 0 and 60 pass, then
             // the third frame meets 120 > 100 and stops the recording. The total therefore ends
             // above the limit, at 120.
             r.setRecordedBytesLimit(100);
             r.bytesPerSample = 60;
         },
         nullptr, 4, 2, 2, 120, 1, 2, true, false, false, {0.1}, limitLine},
        {"a total equal to the limit does not stop",
         [](BytesRecorder& r) {
             // The third frame meets a total of 120, which is not above 120, so it is stored and
             // the total becomes 180. A fourth frame would stop the recording, which is why this
             // row sends three.
             r.setRecordedBytesLimit(120);
             r.bytesPerSample = 60;
         },
         nullptr, 3, 3, 3, 180, 0, 3, false, false, true},
        {"memory 0.5 with 0.4 then 0.6", [](BytesRecorder& r) { r.setSystemMemoryLimit(0.5); }, nullptr, 3, 1, 1,
         10, 1, 1, true, true, false, {0.4, 0.6}, limitLine},
        {"memory 0.001 never stops", [](BytesRecorder& r) { r.setSystemMemoryLimit(0.001); }, nullptr, 3, 3, 3, 30,
         0, 3, false, false, true, {0.99}},
        {"memory -1 never stops", [](BytesRecorder& r) { r.setSystemMemoryLimit(-1); }, nullptr, 3, 3, 3, 30, 0, 3,
         false, false, true, {0.99}},
        {"negative sample limit stops at the first", [](BytesRecorder& r) { r.setSamplesLimit(-2); }, nullptr, 3, 1,
         1, 10, 1, 1, true, false, false},
        {"negative time limit stops at the first", [](BytesRecorder& r) { r.setTimeLimit(-1); }, nullptr, 3, 1, 1,
         10, 1, 1, true, false, false},
        {"0-byte frames under samples 1",
         [](BytesRecorder& r) {
             // Frames of 0 bytes do not count as samples, so the limit of 1 is not reached and
             // recording goes on.
             r.setSamplesLimit(1);
             r.bytesPerSample = 0;
         },
         nullptr, 3, 0, 0, 0, 0, 0, false, false, true},
        {"bad_alloc from the store, no limit", nullptr,
         [](BytesRecorder& r, int i) { r.throwBadAlloc = (i == 1); }, 3, 1, 1, 10, 0, 1, false, false, false,
         {0.1}, "OUT OF MEMORY: Aborting stream grab"},
        {"bad_alloc from the store with a reached sample limit", [](BytesRecorder& r) { r.setSamplesLimit(1); },
         [](BytesRecorder& r, int i) { r.throwBadAlloc = (i == 1); }, 2, 1, 1, 10, 1, 1, true, false, false},
    };

    for (const Row& row : rows)
    {
        // Names the row in failure output, since every row fails on the same lines.
        SCOPED_TRACE(row.name);
        // Each row gets fresh readings. With 0.4 and 0.6 under a limit of 0.5 the first frame is
        // stored, and the second is refused before it reaches the store.
        InjectedMemoryUsage memory(row.memory);
        ScriptedImageStream stream;
        BytesRecorder recorder(stream);
        Observed observed;
        observe(recorder, observed);
        if (row.before)
            row.before(recorder);
        // Opened after the before hook, so the counted lines come from start() and the frames.
        LogCapture log;
        recorder.start();
        ASSERT_TRUE(recorder.isRecording());
        for (int i = 0; i < row.frames; ++i)
        {
            if (row.perFrame)
                row.perFrame(recorder, i);
            // Frames keep coming after a stop, which shows that a stopped recorder ignores them.
            // In the bad_alloc row the third frame no longer throws and would be stored if
            // recording had continued.
            recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
        }
        // A second start after the limit: the stored frames above are the whole recording
        EXPECT_EQ(recorder.stored.load(), row.stored);
        EXPECT_EQ(recorder.recordedSamples(), row.samples);
        EXPECT_EQ(recorder.recordedBytes(), row.bytes);
        EXPECT_EQ(observed.limitSignals.load(), row.limitSignals);
        EXPECT_EQ(observed.bytesSignals.load(), row.bytesSignals);
        EXPECT_EQ(recorder.hasReachedLimit(), row.reachedLimit);
        EXPECT_EQ(recorder.hasReachedMemoryLimit(), row.reachedMemoryLimit);
        EXPECT_EQ(recorder.isRecording(), row.recordingAfter);
        if (!row.logLine.empty())
            EXPECT_EQ(log.countContaining(row.logLine), 1);
        else
            EXPECT_EQ(log.countContaining(limitLine), 0);
        // Totals are cumulative and signalled once per stored frame: 60-byte samples give 60, then
        // 120. A row without signals skips the loop.
        for (size_t i = 0; i < observed.totals.size(); ++i)
            EXPECT_EQ(observed.totals[i], (i + 1) * recorder.bytesPerSample.load());
    }
}

// Under a memory limit every recorded frame reads the machine's memory; without one, none does.
TEST(StreamRecorderTest, MemoryQueriedForEveryRecordedFrameUnderALimitOnly)
{
    // 0.9 lies above the injected 0.1, so the limit is checked without stopping; 0.0 means no
    // limit.
    for (const double limit : {0.9, 0.0})
    {
        SCOPED_TRACE(limit);
        InjectedMemoryUsage memory({0.1});
        ScriptedImageStream stream;
        BytesRecorder recorder(stream);
        recorder.setSystemMemoryLimit(limit);
        // A frame sent before start() must not cost a memory query.
        recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
        EXPECT_EQ(memory.queries(), 0u);
        recorder.start();
        for (int i = 0; i < 5; ++i)
            recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
        EXPECT_EQ(memory.queries(), limit > 0.0 ? 5u : 0u);
        EXPECT_EQ(recorder.recordedSamples(), 5);
    }
}

// Here the exception comes from a slot of signalRecordedBytes, after the frame was stored and
// counted, so the sample count stays at 1 although the recording is aborted.
TEST(StreamRecorderTest, BadAllocFromBytesSlotStopsAndKeepsCounting)
{
    for (bool withLimit : {false, true})
    {
        SCOPED_TRACE(withLimit ? "with a reached sample limit" : "without a limit");
        ScriptedImageStream stream;
        BytesRecorder recorder(stream);
        if (withLimit)
            recorder.setSamplesLimit(1);
        int limits = 0;
        recorder.signalLimitReached.connect([&](StreamRecorder*) { ++limits; });
        recorder.signalRecordedBytes.connect([](StreamRecorder*, uint64_t) { throw std::bad_alloc(); });
        LogCapture log;
        recorder.start();
        recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
        EXPECT_FALSE(recorder.isRecording());
        EXPECT_EQ(recorder.recordedSamples(), 1);
        EXPECT_EQ(log.count(4, "RecorderAlgorithm", "OUT OF MEMORY: Aborting stream grab"), 1);
        // A limit reached by the same frame is still signalled once, even though the bytes slot
        // threw first.
        EXPECT_EQ(limits, withLimit ? 1 : 0);
    }
}

// The recorder turns std::bad_alloc into a stop; a runtime_error passes through emitFrame to the
// caller and leaves the recording running.
TEST(StreamRecorderTest, OtherExceptionsReachTheEmitter)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    recorder.throwOther = true;
    recorder.start();
    EXPECT_THROW(stream.emitFrame(std::make_shared<PlainFrame>(&stream)), std::runtime_error);
    EXPECT_TRUE(recorder.isRecording());
}

TEST(StreamRecorderTest, OtherExceptionOnTheStreamWorkerIsLoggedThere)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    recorder.throwOther = true;
    recorder.start();
    // emitFrame throws on the worker, so the return is not reached and the exception leaves the
    // work function.
    stream.work = [&] {
        stream.emitFrame(std::make_shared<PlainFrame>(&stream));
        return false;
    };
    LogCapture log;
    std::promise<void> logged;
    // The guard keeps a second matching log line from calling set_value again, which would throw
    // std::future_error inside the sink.
    std::atomic<bool> once{false};
    // The sink runs for records logged on the worker thread and refers to the promise and the
    // flag, so it is removed before they go out of scope.
    const int sink = Log::addSink(
        [&](const Log::Record& record) {
            if (record.message.find("Caught unhandled exception in thread: ") == 0 && !once.exchange(true))
                logged.set_value();
        },
        false);
    ASSERT_TRUE(stream.startAsync().get());
    // A bounded wait turns a missing log line into a failure instead of a hang.
    EXPECT_EQ(logged.get_future().wait_for(imageWaitBound), std::future_status::ready);
    Log::removeSink(sink);
    stream.closeAsync().wait_for(imageWaitBound);
}

// The test itself does not start the stream, so reaching Running shows that recorder.start() did.
TEST(StreamRecorderTest, TimeLimitOnTheTestClockStartsTheStream)
{
    TestClock clock;
    ScriptedImageStream stream;
    std::promise<void> running;
    bool set = false;
    // The flag lets the promise be fulfilled once, even if the stream enters Running again.
    stream.signalStateChanged.connect([&](Stream::StateChange change) {
        if (change.newState == Stream::Running && !set)
        {
            set = true;
            running.set_value();
        }
    });
    BytesRecorder recorder(stream);
    int limits = 0;
    recorder.signalLimitReached.connect([&](StreamRecorder*) { ++limits; });
    recorder.setTimeLimit(2.0);
    recorder.start();
    ASSERT_EQ(running.get_future().wait_for(imageWaitBound), std::future_status::ready);
    // The clock counts milliseconds and passedTime() seconds, so 1000 gives 1.0, below the limit
    // of 2.0.
    clock.advance(1000);
    recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_DOUBLE_EQ(recorder.passedTime(), 1.0);
    clock.advance(1000);
    // At exactly 2.0 seconds the limit is reached, but this frame is stored first, so the count
    // ends at 2.
    recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.recordedSamples(), 2);
    EXPECT_EQ(limits, 1);
    EXPECT_TRUE(recorder.hasReachedLimit());
    clock.advance(5000);
    EXPECT_DOUBLE_EQ(recorder.passedTime(), 2.0);  // frozen after the stop
    stream.closeAsync().wait_for(imageWaitBound);
}

TEST(StreamRecorderTest, SettersRefusedWhileBusy)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    // Set before start() so that a refused change can be told from the default value.
    recorder.setRecordedBytesLimit(7);
    recorder.start();
    LogCapture log;
    recorder.setTimeLimit(1);
    recorder.setSystemMemoryLimit(0.5);
    recorder.setSamplesLimit(1);
    recorder.setRecordedBytesLimit(1);
    recorder.setUseDeviceTimestamp(true);
    recorder.setRecordBothTimestamps(true);
    // Unlike the setters above, the capture mode may change during a recording and takes effect at
    // once.
    recorder.setCaptureMode(StreamRecorder::CaptureOnRequest);
    for (const char* text : {"StreamRecorder: Cannot change the time limit while recording",
                             "StreamRecorder: Cannot change the system memory limit while recording",
                             "StreamRecorder: Cannot change the samples limit while recording",
                             "StreamRecorder: Cannot change the bytes limit while recording"})
        EXPECT_EQ(log.count(4, "Stream", text), 1) << text;
    // The two timestamp setters share one message, hence 2.
    EXPECT_EQ(log.count(4, "Stream", "StreamRecorder: Cannot change the timestamp type while recording"), 2);
    EXPECT_EQ(recorder.recordedBytesLimit(), 7u);
    EXPECT_FALSE(recorder.usesDeviceTimestamps());
    EXPECT_FALSE(recorder.recordBothTimestamps());
    EXPECT_EQ(recorder.captureMode(), StreamRecorder::CaptureOnRequest);
    // The old limits still hold: 1 sample would have stopped here.
    for (int i = 0; i < 3; ++i)
        recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
    // The three frames before this had no request and were not stored. This one is, bringing the
    // total to 10, above the limit of 7, yet recording goes on because the total is compared
    // before the next frame is stored.
    recorder.setCaptureNextSample();
    recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.recordedSamples(), 1);
}

TEST(StreamRecorderTest, ExtractTimestamp)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    // The device time is 1500 ms and the arrival time 2500 ms. The arrival time is the default,
    // giving 2.5 seconds; a null frame gives 0.
    PlainFrame frame(&stream, 1500, 2500);
    EXPECT_EQ(recorder.extractTimestamp(nullptr), 0.0);
    EXPECT_DOUBLE_EQ(recorder.extractTimestamp(&frame), 2.5);
    recorder.setUseDeviceTimestamp(true);
    EXPECT_DOUBLE_EQ(recorder.extractTimestamp(&frame), 1.5);
}

TEST(StreamRecorderTest, RecordFrameDataComponents)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    PlainFrame tagged(&stream, 11, 22);
    tagged.components().add(std::make_unique<Tag>(5));
    PlainFrame bare(&stream, 11, 22);

    {
        SCOPED_TRACE("too many elements");
        ElementwiseDataComponentList list;
        list.resize(3);
        LogCapture log;
        // Three entries for two samples cannot be matched up, so the call logs a warning and
        // leaves the list as it was.
        recorder.recordFrameDataComponents(list, tagged, 2);
        EXPECT_EQ(list.size(), 3u);
        EXPECT_EQ(log.count(3, "RecorderAlgorithm",
                            "Cannot add elementwise data components, already too many for current container size."),
                  1);
    }
    {
        SCOPED_TRACE("nothing to record");
        ElementwiseDataComponentList list;
        // With no components on the frame and both timestamps off, the list stays empty instead of
        // growing to 2 empty entries.
        recorder.recordFrameDataComponents(list, bare, 2);
        EXPECT_TRUE(list.empty());
    }
    {
        SCOPED_TRACE("padded with the frame's components and both timestamps");
        // This setting stays on the recorder, so the block has to come after the one that expects
        // nothing to record.
        recorder.setRecordBothTimestamps(true);
        ElementwiseDataComponentList list;
        recorder.recordFrameDataComponents(list, tagged, 3);
        ASSERT_EQ(list.size(), 3u);
        // The list starts empty for three samples, so the entries added as padding carry the
        // frame's tag and times as well.
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(tagOf(list[i]), 5);
            const auto* t = list[i].get<TimestampDataComponent>();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->device, 11u);
            EXPECT_EQ(t->arrival, 22u);
        }
    }
}

// Each round sends three frames against a limit of 2. recordedSamples() starts again at 0 with
// every start(), while stored is not reset and sums up to 4.
TEST(StreamRecorderTest, RestartRecordsAfresh)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    recorder.setSamplesLimit(2);
    for (int round = 0; round < 2; ++round)
    {
        recorder.start();
        for (int i = 0; i < 3; ++i)
            recorder.onStreamData(std::make_shared<PlainFrame>(&stream));
        EXPECT_EQ(recorder.recordedSamples(), 2);
        EXPECT_FALSE(recorder.isRecording());
    }
    EXPECT_EQ(recorder.stored.load(), 4);
}

// Setters race restarts while a stream emits from its worker: every refusal happens while busy, no data race.
TEST(StreamRecorderTest, SettersRaceRestartsUnderEmission)
{
    ScriptedImageStream stream;
    BytesRecorder recorder(stream);
    std::atomic<bool> done{false};
    std::atomic<int> emitted{0};
    std::promise<void> firstFrame;
    stream.work = [&] {
        stream.emitFrame(std::make_shared<PlainFrame>(&stream));
        if (++emitted == 1)
            firstFrame.set_value();
        return !done.load();
    };
    ASSERT_TRUE(stream.startAsync().get());
    // Waiting for the first frame makes sure the stream is emitting before the setters and
    // restarts begin.
    ASSERT_EQ(firstFrame.get_future().wait_for(imageWaitBound), std::future_status::ready);
    std::thread restarter([&] {
        while (!done)
        {
            recorder.start();
            recorder.stop();
        }
    });
    LogCapture quiet;  // the refusals
    for (int i = 0; i < 10000; ++i)
    {
        recorder.setTimeLimit(0);
        recorder.setSystemMemoryLimit(0);
        recorder.setSamplesLimit(0);
        recorder.setRecordedBytesLimit(0);
        recorder.setUseDeviceTimestamp(i % 2 == 0);
        recorder.setRecordBothTimestamps(i % 2 == 0);
        recorder.setCaptureMode(StreamRecorder::CaptureEverySample);
    }
    // One flag ends both loops. The restarter is joined before the recorder it uses is destroyed.
    done = true;
    restarter.join();
    stream.closeAsync().wait_for(imageWaitBound);
    EXPECT_GT(emitted.load(), 0);
}
