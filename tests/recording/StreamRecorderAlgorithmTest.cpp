// The stream recorder algorithm's recording control: which streams get recorders, the settings and their
// record, the start/stop/restart sequences and the reactions to the recorders' limits, byte totals and layout
// changes, including two recorders reaching their limits at the same frame on two threads.
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/recording/TrackingStreamRecorder.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"
#include "tests/recording/RecordingTestSupport.h"
#include "tests/recording/StreamRecorderAlgorithmTestSupport.h"

#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/OwningDataList.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // The category for most log counts here. The compression messages are counted under the plain
    // "StreamRecorderAlgorithm" instead, so this constant cannot stand in for those literals.
    const char* category = "Stream.StreamRecorderAlgorithm";

    // A reusable barrier for two threads: both leave wait() only once both arrived.
    class TwoThreadBarrier
    {
    public:
        // Returns false if the other thread has not arrived within 10 seconds, so a stalled
        // partner fails the test instead of hanging it. The lone arrival stays counted in
        // m_arrived after that, so a caller that gets false has to stop using the barrier, as the
        // feeding lambda below does.
        bool wait()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The wait compares generations, not m_arrived, because the count can already belong
            // to the next round. Say A waits in generation 0: B arrives, sets the count to 0 and
            // the generation to 1, then calls wait() again and raises the count to 1 before A
            // wakes. A still sees 1 != 0 and leaves.
            const uint64_t generation = m_generation;
            if (++m_arrived == 2)
            {
                m_arrived = 0;
                ++m_generation;
                m_cv.notify_all();
                return true;
            }
            return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_generation != generation; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        int m_arrived = 0;
        uint64_t m_generation = 0;
    };
}

TEST_F(StreamRecorderAlgorithmTest, CompatibilityAndRecorderChoice)
{
    ScriptedImageStream image;
    TestTrackingStream tracking;
    FakePolyDataStream poly;
    SharedImageSet notAStream;
    struct Case
    {
        const char* name;
        DataList data;
        bool compatible;
        int recorders;
        int mode;
        int unknownLines;
    };
    // An item that is not a stream refuses the whole list, while a poly-data stream is accepted,
    // logged once and left without a recorder. Mode 0 is expected where the recorders are for
    // images alone, mode 1 where a tracking recorder is present or no recorder exists.
    const std::vector<Case> cases = {
        {"empty", {}, false, 0, 0, 0},
        {"with a non-stream", {&image, &notAStream}, false, 0, 0, 0},
        {"one image stream", {&image}, true, 1, 0, 0},
        {"image and tracking", {&image, &tracking}, true, 2, 1, 0},
        {"poly-data and image", {&poly, &image}, true, 1, 0, 1},
        {"poly-data only", {&poly}, true, 0, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // An address that is merely compared, never dereferenced. Starting from null could not
        // tell an output pointer left untouched by a refusal from one that was set to null.
        Algorithm* sentinel = reinterpret_cast<Algorithm*>(&notAStream);
        Algorithm* out = sentinel;
        ASSERT_EQ(StreamRecorderAlgorithm::createCompatible(c.data, &out), c.compatible);
        if (!c.compatible)
        {
            EXPECT_EQ(out, sentinel);
            continue;
        }
        std::unique_ptr<StreamRecorderAlgorithm> alg(dynamic_cast<StreamRecorderAlgorithm*>(out));
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(alg->numRecorders(), c.recorders);
        EXPECT_EQ(alg->dataCombinationMode(), c.mode);
        EXPECT_EQ(log.count(4, category, "Unknown input stream cannot be recorded"), c.unknownLines);
        // compute() reports through status(): 0 with at least one recorder, 3 with none, as for
        // poly-data alone. Status 2 belongs to the inconsistent restart settings tested further
        // down.
        alg->compute();
        EXPECT_EQ(alg->status(), c.recorders == 0 ? 3 : 0);
    }
}

TEST_F(StreamRecorderAlgorithmTest, QueriesByKindAndTheRangeErrors)
{
    ScriptedImageStream image;
    TestTrackingStream tracking;
    // Tracking comes first so that the two ways of counting differ: imageStream(0) is the second
    // stream of the list, since the index counts within the kind, whereas recorder(i) counts over
    // the whole list. The recorder queries answer a bad index with null, the stream queries throw.
    StreamRecorderAlgorithm alg({&tracking, &image});
    EXPECT_EQ(alg.imageStream(0), &image);
    EXPECT_EQ(alg.trackingStream(0), &tracking);
    EXPECT_NE(alg.imageRecorder(0), nullptr);
    EXPECT_EQ(alg.imageRecorder(1), nullptr);
    EXPECT_EQ(alg.recorder(-1), nullptr);
    EXPECT_EQ(alg.recorder(2), nullptr);
    EXPECT_EQ(alg.recordedStreams(), (std::vector<Stream*>{&tracking, &image}));
    StreamRecorderAlgorithm imagesOnly({&image});
    try
    {
        // Caught by hand because EXPECT_THROW checks the type of the exception but not its text.
        imagesOnly.trackingStream(0);
        ADD_FAILURE() << "no throw";
    }
    catch (const std::range_error& e)
    {
        EXPECT_STREQ(e.what(), "Index exceeds range of available tracking streams");
    }
    EXPECT_THROW(imagesOnly.imageStream(1), std::range_error);
}

TEST_F(StreamRecorderAlgorithmTest, InconsistentRestartSettingsStartNothing)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    // The setters accept this pair; it is judged in compute() and start(). Each of the two logs
    // the error once, which gives the count of 2 below.
    alg.setStopOnImageSizeChanged(false);
    alg.setAutomaticImageChangeRestart(true);
    LogCapture log;
    alg.compute();
    EXPECT_EQ(alg.status(), 2);
    alg.start();
    EXPECT_FALSE(alg.isRecording());
    EXPECT_EQ(log.count(4, category,
                        "stopOnImageSizeChanged must be set to true if restartRecordingOnImageDescriptorsChanged is "
                        "true."),
              2);
}

TEST_F(StreamRecorderAlgorithmTest, TimeLimitOnlyOnTheFirstRecorderStopsBoth)
{
    TestClock clock;
    // On the heap: ThreadSanitizer forgets a mutex's lock order when its memory is freed, not when a stack frame
    // ends (libstdc++'s std::mutex is never destroyed for it), so the next test's mutexes at these stack
    // addresses would inherit this test's order and be reported as inverting it.
    const auto firstOwned = std::make_unique<ScriptedImageStream>("first");
    const auto secondOwned = std::make_unique<ScriptedImageStream>("second");
    ScriptedImageStream& first = *firstOwned;
    ScriptedImageStream& second = *secondOwned;
    const auto algOwned = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&first, &second});
    StreamRecorderAlgorithm& alg = *algOwned;
    // The order is time in seconds, share of system memory, image samples, tracking samples,
    // recorded bytes; a 0 leaves that limit off.
    alg.setLimits(5.0, 0.0, 0, 0, 0);
    int outputChanged = 0;
    alg.signalOutputChanged.connect([&] { ++outputChanged; });
    alg.start();
    ASSERT_TRUE(alg.isRecording());
    // Moves the test's clock past the 5 second limit without a real wait. The limit takes effect
    // when a sample reaches the recorder that carries it: the second recorder's sample changes
    // nothing, the first recorder's sample ends the recording for both.
    clock.advance(6000);
    alg.recorder(1)->onStreamData(frameOf(second, numbered(1)));
    EXPECT_TRUE(alg.isRecording());  // the second recorder carries no time limit
    alg.recorder(0)->onStreamData(frameOf(first, numbered(2)));
    EXPECT_FALSE(alg.isRecording());
    EXPECT_EQ(outputChanged, 1);
    // Pending outputs are counted in parts, not in data items: this single part yields two image
    // sets, one per stream.
    EXPECT_EQ(alg.numPendingOutputs(), 1u);
    EXPECT_EQ(imageSets(alg.takeOutput()).size(), 2u);
}

TEST_F(StreamRecorderAlgorithmTest, LimitReactionsTable)
{
    struct Case
    {
        const char* name;
        bool restart;
        bool memory;
        bool recordingAfter;
        size_t pending;
    };
    const std::vector<Case> cases = {
        {"samples limit stops", false, false, false, 1},
        {"samples limit restarts, keeping the first part", true, false, true, 1},
        {"memory limit never restarts", true, true, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared outside the if so that the scripted readings stay in force for the whole case.
        // The readings of 0.1 lie below the limit of 0.5 and the 0.9 lies above it.
        std::unique_ptr<InjectedMemoryUsage> memory;
        if (c.memory)
            memory = std::make_unique<InjectedMemoryUsage>(std::vector<double>{0.1, 0.1, 0.9});
        ScriptedImageStream image;
        StreamRecorderAlgorithm alg({&image});
        alg.setLimits(0.0, c.memory ? 0.5 : 0.0, c.memory ? 0 : 2, 0, 0);
        alg.setAutomaticLimitRestart(c.restart);
        std::vector<bool> restartingSeen;
        // The flag is read inside the announcement because it holds just during the restart; once
        // the samples are delivered it must be false again. The vector also records how often the
        // output was announced.
        alg.signalOutputChanged.connect([&] { restartingSeen.push_back(alg.isRestarting()); });
        alg.start();
        // With a samples limit of 2, frame 2 completes the first part. Frame 3 then finds the
        // recording stopped, or becomes the first frame of the new part if restarting is on.
        for (uint32_t n = 1; n <= 3; ++n)
            alg.recorder(0)->onStreamData(frameOf(image, numbered(n)));
        EXPECT_EQ(alg.isRecording(), c.recordingAfter);
        ASSERT_EQ(restartingSeen.size(), 1u);
        EXPECT_EQ(restartingSeen[0], c.restart && !c.memory);
        EXPECT_FALSE(alg.isRestarting());
        EXPECT_EQ(alg.numPendingOutputs(), c.pending);
        if (c.recordingAfter)
        {
            EXPECT_EQ(alg.recordedFrames(), 1);  // the third frame began the second part
            alg.stop();
            EXPECT_EQ(alg.numPendingOutputs(), 2u);
            // Newest first: the part holding frame 3, then frames 1 and 2.
            auto output = alg.takeOutput();
            auto sets = imageSets(output);
            ASSERT_EQ(sets.size(), 2u);
            ASSERT_EQ(sets[0]->size(), 1);
            EXPECT_EQ(numberOf(*sets[0]->get(0)), 3u);
            ASSERT_EQ(sets[1]->size(), 2);
            EXPECT_EQ(numberOf(*sets[1]->get(0)), 1u);
            EXPECT_EQ(alg.numPendingOutputs(), 0u);
        }
        // An ordinary start discards what nobody took.
        alg.start();
        // The stopping cases still hold one untaken part before this start, so they are the ones
        // that show the discard. In the restarting case takeOutput() has already emptied the list.
        EXPECT_EQ(alg.numPendingOutputs(), 0u);
        alg.stop();
    }
}

TEST_F(StreamRecorderAlgorithmTest, ByteTotals)
{
    ScriptedImageStream image;
    TestTrackingStream tracking;
    // The same id that trackingFrame() gives to the first instrument of its samples.
    tracking.store().create(TrackerID("trk-10", "m", "name"), true);
    {
        SCOPED_TRACE("limit 0: parameters-changed per sample");
        StreamRecorderAlgorithm alg({&image, &tracking});
        int changed = 0;
        alg.signalParametersChanged.connect([&] { ++changed; });
        alg.start();
        for (uint32_t n = 1; n <= 3; ++n)
            alg.recorder(0)->onStreamData(frameOf(image, numbered(n)));
        alg.recorder(1)->onStreamData(trackingFrame(tracking));
        // Three image samples and one tracking sample. The counter was connected before start(),
        // so the total also requires that start() adds no notification of its own.
        EXPECT_EQ(changed, 4);
        EXPECT_TRUE(alg.isRecording());
        alg.stop();
    }
    {
        SCOPED_TRACE("non-zero limit: stop once the sum reaches it");
        StreamRecorderAlgorithm alg({&image, &tracking});
        alg.start();
        alg.recorder(0)->onStreamData(frameOf(image, numbered(1)));
        // Measured instead of written down, so the test does not depend on how many bytes the
        // recorder counts for a frame.
        const uint64_t oneFrame = alg.recordedBytes();
        ASSERT_GT(oneFrame, 0u);
        alg.stop();
        // One byte more than two frames need. If a frame counted 200 bytes, the limit would be
        // 401: two frames give 400 and recording goes on, then the tracking sample carries the sum
        // over it. This also relies on start() counting from zero, since the measured frame would
        // otherwise make the second frame cross the limit.
        alg.setLimits(0, 0, 0, 0, static_cast<unsigned long>(2 * oneFrame + 1));
        alg.start();
        alg.recorder(0)->onStreamData(frameOf(image, numbered(1)));
        alg.recorder(0)->onStreamData(frameOf(image, numbered(2)));
        EXPECT_TRUE(alg.isRecording());
        alg.recorder(1)->onStreamData(trackingFrame(tracking));  // the sum crosses the limit on the other stream
        EXPECT_FALSE(alg.isRecording());
        // The part left by the measuring run is not counted, because the second start() discarded
        // it.
        EXPECT_EQ(alg.numPendingOutputs(), 1u);
    }
}

TEST_F(StreamRecorderAlgorithmTest, LayoutAndInstrumentChanges)
{
    struct Case
    {
        const char* name;
        bool stopOnChange;
        bool restart;
        bool recordingAfter;
        int notices;
    };
    // The fourth combination, restarting without stopping, is missing because start() refuses it,
    // as tested above. A restart is expected to log no stop notice.
    const std::vector<Case> cases = {
        {"ignored", false, false, true, 0},
        {"stops", true, false, false, 1},
        {"restarts", true, true, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedImageStream image;
        StreamRecorderAlgorithm alg({&image});
        alg.setStopOnImageSizeChanged(c.stopOnChange);
        alg.setAutomaticImageChangeRestart(c.restart);
        LogCapture log;
        alg.start();
        alg.recorder(0)->onStreamData(frameOf(image, numbered(1)));
        // The first frame was 16 x 8, so this one changes the width alone, which already counts as
        // a changed structure.
        alg.recorder(0)->onStreamData(frameOf(image, filledImage(32, 8, 1)));
        EXPECT_EQ(alg.isRecording(), c.recordingAfter);
        EXPECT_EQ(log.count(2, category, "Stopping stream recording. Input image structure changed"), c.notices);
        alg.stop();
    }
}

TEST_F(StreamRecorderAlgorithmTest, KeepCountAccessorsAndLegacyRecords)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    EXPECT_EQ(alg.numberOfDataToKeep(), 1);
    // This setter stores 0 as an empty parameter, and the getter turns the empty value back into
    // 0. A negative count such as -4 reads back as -1.
    alg.setNumberOfDataToKeep(0);
    EXPECT_EQ(alg.numberOfDataToKeepLimit.value(), std::nullopt);
    EXPECT_EQ(alg.numberOfDataToKeep(), 0);
    alg.setNumberOfDataToKeep(-4);
    EXPECT_EQ(alg.numberOfDataToKeep(), -1);

    struct Case
    {
        const char* name;
        std::function<void(Properties&)> fill;
        std::optional<int> expected;
    };
    const std::vector<Case> cases = {
        {"nSweepsData", [](Properties& p) { p.setParam("nSweepsData", 3); }, 3},
        {"numberOfDataToKeep 0 clears", [](Properties& p) { p.setParam("numberOfDataToKeep", 0); }, std::nullopt},
        {"numberOfDataToKeep wins", [](Properties& p) {
             // Written before nSweepsData and still expected to win: the precedence goes by key,
             // not by the order of writing.
             p.setParam("numberOfDataToKeep", 5);
             p.setParam("nSweepsData", 3);
         }, 5},
        // A record that holds neither key keeps the count there is.
        {"none of the keys", [](Properties&) {}, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set again for each case so that no result carries over from the one before. No record
        // writes a 7, so a 7 afterwards means the count was left alone.
        alg.setNumberOfDataToKeep(7);
        Properties record;
        c.fill(record);
        alg.configure(&record);
        EXPECT_EQ(alg.numberOfDataToKeepLimit.value(), c.expected);
    }
}

TEST_F(StreamRecorderAlgorithmTest, ConfigurationRoundTripAndKeyOrder)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm a({&image});
    a.setSavePath(m_dir.path());
    a.setPatientName("P");
    a.setPatientNameSuffix("-x");
    a.setSaveToFile(false);
    a.setSaveAsDicom(true);
    a.setTimestampSource(true, false);
    a.setLimits(1.5, 0.25, 10, 20, 12345);
    a.setDataCombinationMode(StreamRecorderAlgorithm::OneOnOne);
    a.setTrackingQualityThreshold(0.7);
    // Together with the automatic restart on image changes set below, this is the pair that
    // start() refuses. It can be stored and written to a record all the same, and nothing is
    // started in this test.
    a.setStopOnImageSizeChanged(false);
    a.setStopOnInstrumentsChanged(false);
    a.setRecordBothTimestamps(true);
    a.setCaptureMode(StreamRecorder::CaptureOnRequest);
    a.setSaveRecordingsAsync(false);
    a.setLiveStreamRecording(true);
    a.setSaveStreamingFramesKeptInMemory(4);
    a.setAutomaticLimitRestart(true);
    a.setAutomaticImageChangeRestart(true);
    a.setNumberOfDataToKeep(6);
    Properties record;
    // The settings travel from a into the record, from there into b, and out again for the
    // comparison. Equality cannot reveal a setting that both records lack, so the byte limit and
    // the time sources are also checked on b directly.
    a.configuration(&record);
    EXPECT_TRUE(record.hasParam("patientNameSuffix"));
    // configure() still reads this key, as the legacy record below shows, but configuration() does
    // not write it.
    EXPECT_FALSE(record.hasParam("restartRecordingOnImageDescriptorsChanged"));

    StreamRecorderAlgorithm b({&image});
    b.configure(&record);
    Properties again;
    b.configuration(&again);
    EXPECT_EQ(b.patientNameSuffix(), "");  // written, never read
    // The suffix did not reach b, so it is put back by hand; without this the two records would
    // differ in that one key.
    again.setParam("patientNameSuffix", std::string("-x"));
    EXPECT_EQ(again, record);
    EXPECT_EQ(b.recordedBytesLimit(), 12345u);
    EXPECT_TRUE(b.imageTimeUseDevice());
    EXPECT_FALSE(b.trackingTimeUseDevice());

    // "autoSave" after "saveToFile"; the descriptors key before the size key.
    Properties legacy;
    // Each pair of keys holds opposite values, so the result tells which of the two counts. Here
    // false must come out both times: from autoSave over saveToFile, and from the descriptors key
    // over the size key.
    legacy.setParam("saveToFile", true);
    legacy.setParam("autoSave", false);
    legacy.setParam("restartRecordingOnImageDescriptorsChanged", false);
    legacy.setParam("restartRecordingOnImageSizeChanged", true);
    b.configure(&legacy);
    EXPECT_FALSE(b.saveToFile());
    EXPECT_FALSE(b.automaticImageChangeRestart());
}

TEST_F(StreamRecorderAlgorithmTest, CompressionSupport)
{
    {
        SCOPED_TRACE("16-bit stream refused");
        ScriptedImageStream image;
        auto mem = std::make_unique<TypedImage<unsigned short>>(4, 4, 1, 1);
        // Emitted before compression is requested, since the pixel type is judged by what the
        // stream has already sent. With no frame sent, as in the second block, the request is
        // accepted and a warning is logged.
        image.emitFrame(frameOf(image, std::make_shared<SharedImage>(std::move(mem))));
        StreamRecorderAlgorithm alg({&image});
        LogCapture log;
        alg.setCompressSave(true);
        EXPECT_FALSE(alg.compressSave());
        EXPECT_EQ(log.count(3, "StreamRecorderAlgorithm",
                            "Cannot enable compression: ImageStream pixel type is not unsigned char"),
                  1);
    }
    {
        SCOPED_TRACE("no frame yet: accepted after the warning");
        ScriptedImageStream image;
        StreamRecorderAlgorithm alg({&image});
        LogCapture log;
        alg.setCompression(true);
        EXPECT_TRUE(alg.compressSave());
        EXPECT_EQ(log.count(3, "StreamRecorderAlgorithm",
                            "Compression support unknown: image stream has not emitted any frames yet; support will "
                            "be determined when recording starts."),
                  1);
    }
}

// Two streams deliver each frame number at the same moment on two threads, both recorders under the same
// samples limit with automatic restart: whichever reaction comes second must not cut the part the first just
// began, and a frame overtaken by the restart must neither count towards nor stop the new part.
TEST_F(StreamRecorderAlgorithmTest, SimultaneousLimitsRestartOnce)
{
    ScriptedImageStream a("a");
    ScriptedImageStream b("b");
    StreamRecorderAlgorithm alg({&a, &b});
    alg.setDataCombinationMode(StreamRecorderAlgorithm::Individual);
    alg.setLimits(0, 0, 50, 0, 0);
    alg.setAutomaticLimitRestart(true);
    alg.start();
    TwoThreadBarrier barrier;
    // 1010 frames per stream: 20 parts of 50, and 10 more for a 21st part that is still open when
    // the feeding ends.
    const uint32_t frames = 50 * 20 + 10;
    auto feed = [&](int index, ScriptedImageStream& stream) {
        for (uint32_t n = 1; n <= frames; ++n)
        {
            if (!barrier.wait())
                return false;
            alg.recorder(index)->onStreamData(frameOf(stream, numbered(n)));
        }
        return true;
    };
    // std::async copies its arguments, so std::ref is needed to hand over the stream itself. The
    // futures are declared after the algorithm and the barrier, and a future from std::async waits
    // for its thread when destroyed, so a test that ends early does not pull either object away
    // from a running feed.
    auto fa = std::async(std::launch::async, feed, 0, std::ref(a));
    auto fb = std::async(std::launch::async, feed, 1, std::ref(b));
    ASSERT_EQ(fa.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(fa.get());
    ASSERT_TRUE(fb.get());
    // Read before stop(): the part still being recorded is not pending yet, hence the 1 added for
    // it.
    const size_t parts = alg.numPendingOutputs() + 1;
    alg.stop();

    auto output = alg.takeOutput();
    auto sets = imageSets(output);
    ASSERT_EQ(2 * parts, sets.size());
    EXPECT_GE(parts, 21u);
    // Newest first; the newest part is the unfinished one. Every part has both streams.
    size_t recorded[2] = {0, 0};
    for (size_t p = 0; p < parts; ++p)
        for (int s = 0; s < 2; ++s)
        {
            // Each part contributes two neighbouring sets in recorder order, so part 3 of stream 1
            // is set 7.
            const SharedImageSet& set = *sets[2 * p + static_cast<size_t>(s)];
            recorded[s] += static_cast<size_t>(set.size());
            // Part 0 is the unfinished one and may hold few frames. A finished part may fall a
            // little short of 50 in one stream, because the other stream can reach the limit first
            // and end the part for both.
            if (p > 0)
            {
                EXPECT_GE(set.size(), 45) << "part " << p << " stream " << s;
            }
        }
    // Each restart may cost a stream one overtaken frame, and there are parts - 1 restarts: with
    // 21 parts at least 990 of the 1010 frames must be there. The subtraction is unsigned, so
    // recording more frames than were fed would wrap to a huge number and fail too.
    for (int s = 0; s < 2; ++s)
        EXPECT_LE(frames - recorded[s], parts - 1) << "stream " << s;
    // Every part was saved, each into a file of its own.
    size_t files = 0;
    // No save path is set in this test, so the files are looked for in the default directory that
    // the fixture put into the stream settings. Two parts sharing a file name would show as fewer
    // files than parts.
    for (const auto& entry : std::filesystem::directory_iterator(recordings()))
        files += entry.path().extension() == ".vlo" ? 1 : 0;
    EXPECT_EQ(parts, files);
}

// Another stream's sample that reaches its recorder between the recorders' stop and their start again, on a
// thread of its own, waits for the new part instead of being dropped: a restart cuts no hole into the tracking.
TEST_F(StreamRecorderAlgorithmTest, SampleArrivingDuringARestartGoesToTheNewPart)
{
    ScriptedImageStream image;
    TestTrackingStream tracking;
    tracking.store().create(TrackerID("trk-10", "m", "name"), true);
    StreamRecorderAlgorithm alg({&image, &tracking});
    alg.setDataCombinationMode(StreamRecorderAlgorithm::Individual);
    alg.setSaveToFile(false);
    alg.setLimits(0, 0, 2, 0, 0);
    alg.setAutomaticLimitRestart(true);
    // Kept outside the handler because the destructor of a std::async future waits for its thread.
    // As a local it would hold up the handler until the sample was delivered, while the sample
    // waits for the start that follows the handler.
    std::future<void> delivered;
    alg.signalOutputChanged.connect([&] {
        // Announced between the stop and the start: the sample is on its way before the start runs.
        std::promise<void> underway;
        std::future<void> started = underway.get_future();
        delivered = std::async(std::launch::async, [&alg, &tracking, &underway] {
            auto sample = trackingFrame(tracking, 1, 7);
            underway.set_value();
            alg.recorder(1)->onStreamData(sample);
        });
        // Waits until the sample is about to be delivered, not until it has been; waiting for the
        // delivery here would block the very restart it depends on.
        ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(10)));
    });
    alg.start();
    alg.recorder(0)->onStreamData(frameOf(image, numbered(1)));
    alg.recorder(0)->onStreamData(frameOf(image, numbered(2))); // the limit restarts here
    ASSERT_TRUE(delivered.valid());
    ASSERT_EQ(std::future_status::ready, delivered.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(alg.recordedTrackingData(), 1);
    alg.stop();

    // Newest first: the new part's sequence, then the first part's frames.
    OwningDataList output = alg.takeOutput();
    // Two parts of two streams give two items, not four, because a recorder without samples adds
    // nothing: the first part has no tracking sample and the new part has no frame.
    ASSERT_EQ(output.size(), 2u);
    const auto* sequence = dynamic_cast<const TrackingSequence*>(output[0]);
    ASSERT_NE(sequence, nullptr);
    ASSERT_EQ(sequence->size(), 1);
    // The sample was made with 7 ms, and the sequence holds seconds. trackingFrame() sets the
    // device and the arrival time alike, so the chosen time source does not matter.
    EXPECT_DOUBLE_EQ(sequence->timestamp(0), 0.007);
    const auto* frames = dynamic_cast<const SharedImageSet*>(output[1]);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames->size(), 2);
}

// A limit restart reads the settings on the stream's thread while the GUI thread keeps writing them.
TEST_F(StreamRecorderAlgorithmTest, SettersRaceNothingWithLimitRestarts)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.setLimits(0, 0, 5, 0, 0);
    alg.setAutomaticLimitRestart(true);
    alg.start();
    std::atomic<bool> done{false};
    auto frames = std::async(std::launch::async, [&] {
        for (uint32_t n = 1; n <= 1000; ++n)
            alg.recorder(0)->onStreamData(frameOf(image, numbered(n)));
        done = true;
    });
    for (int i = 0; i < 10000; ++i)
    {
        alg.setSavePath(m_dir.path() + "/" + std::to_string(i % 7));
        alg.setPatientName("patient " + std::to_string(i));
        alg.setPatientNameSuffix(std::to_string(i));
        alg.setSaveToFile(i % 2 == 0);
        alg.setSaveAsDicom(false);
        alg.setTimestampSource(i % 3 == 0, i % 5 == 0);
        // The image limit stays 5 and the automatic restart stays on in each pass, which keeps the
        // number of parts predictable while the other settings change. The varying tracking limit
        // has no tracking stream to act on.
        alg.setLimits(0, 0, 5, i % 4, 0);
        alg.setTrackingQualityThreshold(0.1 * (i % 10));
        alg.setRecordBothTimestamps(i % 2 == 1);
        alg.setCaptureMode(StreamRecorder::CaptureEverySample);
        alg.setSaveRecordingsAsync(i % 2 == 0);
        alg.setLiveStreamRecording(false);
        alg.setSaveStreamingFramesKeptInMemory(i % 9 - 1);
        alg.setAutomaticLimitRestart(true);
        alg.setDataCombinationMode(StreamRecorderAlgorithm::All);
        alg.setNumberOfDataToKeep(i % 3);
    }
    ASSERT_EQ(frames.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(alg.isRecording());
    alg.stop();
    // 1000 frames divide evenly by the limit of 5, so the part closed by the final stop is empty
    // and still counts as a pending output.
    EXPECT_EQ(alg.numPendingOutputs(), 201u);  // 200 limit restarts and the final stop
}

// The algorithm goes while a limit restart may be running on the stream's thread: the destructor cuts the
// recorders' inputs first, so no reaction reaches a half-destroyed object.
TEST_F(StreamRecorderAlgorithmTest, DestroyedWhileLimitRestartsRun)
{
    ScriptedImageStream image;
    std::atomic<bool> running{true};
    // Frames go through the stream itself here, not straight into a recorder as in the other
    // tests, because the connection between stream and recorder is what the destructor has to cut.
    auto emitter = std::async(std::launch::async, [&] {
        for (uint32_t n = 0; running.load(); ++n)
            image.emitFrame(frameOf(image, numbered(n)));
    });
    for (int round = 0; round < 200; ++round)
    {
        auto alg = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image});
        alg->setSaveToFile(false);
        alg->setLimits(0, 0, 3, 0, 0);
        alg->setAutomaticLimitRestart(true);
        // Shared with the handler, which runs on the emitter's thread, so the promise lives as
        // long as either side needs it. The flag lets the first announcement alone set it, since a
        // second set_value() would throw.
        auto restarted = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        alg->signalOutputChanged.connect([restarted, once] {
            if (!once->exchange(true))
                restarted->set_value();
        });
        alg->start();
        // Waiting for the first restart makes sure the algorithm is destroyed while restarts are
        // under way: the emitter keeps sending, and every third recorded frame reaches the limit
        // again.
        ASSERT_EQ(std::future_status::ready, restarted->get_future().wait_for(std::chrono::seconds(20)))
            << "round " << round;
        alg.reset();
    }
    running = false;
    ASSERT_EQ(std::future_status::ready, emitter.wait_for(std::chrono::seconds(20)));
}
