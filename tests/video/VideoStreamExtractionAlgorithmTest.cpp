// The extraction algorithm on a video file stream of a CLI-written 100-frame file: its parameters from the
// stream's selection, the memory estimate from the cached frame or the stream's frame format and its warnings, the stream's state around an
// extraction, and the output it hands over.
#include "Stream/video/VideoStreamExtractionAlgorithm.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Host/data/Selection.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/gui/ImageStreamCache.h"
#include "Stream/gui/StreamSharedImageSet.h"
#include "Stream/video/VideoFileStream.h"
#include "VideoTestSupport.h"

#include <QApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        // The log is searched for these texts, so a change of wording in the algorithm has to be
        // repeated here.
        const char* const estimateError =
            "VideoStreamExtractionAlgorithm: Cannot estimate memory requirement, stream buffer is empty";
        const char* const cancelHint = "If you want to stop extraction prematurely, press cancel below the progress bar.";
        // Three bytes for each pixel: 230,400 bytes a frame.
        constexpr uint64_t frameBytes = 320 * 240 * 3;

        // One 100-frame, 320 x 240, 25 fps mkv for the whole program.
        const std::string& clipPath()
        {
            // Both objects are static, so the encoder runs on the first call only and the
            // directory object lasts as long as the path into it. A failed run is remembered as an
            // empty string, which SetUp turns into a failure of each test that uses the fixture.
            static Testing::TempDir dir;
            static const std::string path = [] {
                const std::string p = dir.path("clip.mkv");
                const Testing::ToolResult result = Testing::runTool(
                    {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc=size=320x240:rate=25", "-frames:v", "100", "-c:v", "libx264", "-pix_fmt", "yuv420p", p});
                return result.status == 0 ? p : std::string();
            }();
            return path;
        }

        class VideoStreamExtractionAlgorithmTest : public ::testing::Test
        {
        protected:
            // Every test gets a new stream, already open but not running. A failed assertion here
            // keeps the test body from running.
            void SetUp() override
            {
                ASSERT_FALSE(clipPath().empty());
                stream.setFilename(clipPath());
                ASSERT_TRUE(stream.openAsync().get());
                ASSERT_EQ(stream.numFrames(), 100);
            }
            // The wait is bounded, so a close that never answers cannot hang the teardown.
            void TearDown() override { stream.closeAsync().wait_for(20s); }

            // Holds the stream's cached set (as a view would) and lets the cache copy a frame of the video.
            StreamSharedImageSet showAFrame()
            {
                // The returned set has to be kept by the caller for as long as the estimate should
                // find the cached frame.
                StreamSharedImageSet shown = ImageStreamCache::ref().image(&stream);
                stream.setNextFrame(5);
                // The cached image changes only while events are processed, so this thread has to
                // run the event loop itself. A width of 320 tells the video frame from the
                // placeholder. Each round takes events for at most 50 ms, so the loop gives up
                // after about five seconds at the latest.
                for (int i = 0; i < 100 && shown->get(-1)->descriptor().width != 320; ++i)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                EXPECT_EQ(shown->get(-1)->descriptor().width, 320);
                return shown;
            }

            VideoFileStream stream;
        };
    } // namespace

    TEST_F(VideoStreamExtractionAlgorithmTest, OnlyASingleVideoFileStreamIsCompatible)
    {
        VideoFileStream other;
        Algorithm* created = nullptr;
        EXPECT_FALSE(VideoStreamExtractionAlgorithm::createCompatible(DataList(), &created));
        EXPECT_FALSE(VideoStreamExtractionAlgorithm::createCompatible(DataList{&stream, &other}, &created));
        EXPECT_EQ(created, nullptr);
        EXPECT_TRUE(VideoStreamExtractionAlgorithm::createCompatible(DataList{&stream}));
        // With a second argument the call also creates the algorithm and leaves it to the caller,
        // hence the unique_ptr. Without one, as above, it only answers whether the data fits.
        ASSERT_TRUE(VideoStreamExtractionAlgorithm::createCompatible(DataList{&stream}, &created));
        std::unique_ptr<Algorithm> owned(created);
        EXPECT_NE(dynamic_cast<VideoStreamExtractionAlgorithm*>(owned.get()), nullptr);
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, TheParametersComeFromTheStreamsSelection)
    {
        // The skip is the number of frames left out between two taken ones: a step of 3, as here,
        // is a skip of 2.
        stream.setSelection(Selection({10, 13, 16, 19}));
        VideoStreamExtractionAlgorithm algorithm(&stream);
        EXPECT_EQ(algorithm.p_startFrame.value(), 10);
        EXPECT_EQ(algorithm.p_endFrame.value(), 19);
        EXPECT_EQ(algorithm.p_skip.value(), 2);

        // Only a change is announced.
        int announced = 0;
        auto connection = algorithm.signalParametersChanged.connect([&] { ++announced; });
        // Start and end stay at 10 and 19 and only the skip goes from 2 to 0, which is announced
        // once.
        algorithm.setSelection(Selection({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
        EXPECT_EQ(announced, 1);
        EXPECT_EQ(algorithm.p_skip.value(), 0);
        // The steps 1 and 8 are uneven, yet nothing is announced: the first and last frames are
        // again 10 and 19.
        algorithm.setSelection(Selection({10, 11, 19}));
        EXPECT_EQ(announced, 1);
        // The slot writes to `announced` by reference, and that local is destroyed before the
        // algorithm, so the slot is taken off first.
        connection->disconnect();
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, TheEstimateCountsEveryTakenFrameOfTheCachedSize)
    {
        // Not read again, but held to the end of the test so that the estimates work from the
        // cached frame.
        const StreamSharedImageSet shown = showAFrame();
        VideoStreamExtractionAlgorithm algorithm(&stream);
        struct Case
        {
            int start, end, skip;
            uint64_t frames;
        };
        // The counts of the whole file for skips 0 to 2, and a skip of -1, which would divide by zero: it is set
        // back to 0, the least it declares, and counts every frame.
        const Case cases[] = {{0, 99, 0, 100}, {0, 99, 1, 50}, {0, 99, 2, 33}, {0, 99, -1, 100}, {90, 80, 0, 0}};
        LogCapture log;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.skip) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
            algorithm.p_startFrame = c.start;
            algorithm.p_endFrame = c.end;
            algorithm.p_skip = c.skip;
            // For 0 to 99 with a skip of 1, 50 frames of 230,400 bytes make 11,520,000. The
            // reversed range 90 to 80 has to give 0; a negative count turned unsigned would be
            // enormous.
            EXPECT_EQ(algorithm.estimateMemoryRequirement(), c.frames * frameBytes);
        }
        EXPECT_EQ(log.count(4, "", estimateError), 0);
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, MoreThanTwoGibibytesWarnsWithTwoAndAHalfTimesTheFigure)
    {
        const StreamSharedImageSet shown = showAFrame();
        VideoStreamExtractionAlgorithm algorithm(&stream);
        const uint64_t limit = 2ull << 30;
        // The division rounds down: 2,147,483,648 / 230,400 gives 9320. That many frames take
        // 2,147,328,000 bytes, just below the limit, and one more takes 2,147,558,400, just above
        // it. The two rounds therefore sit on either side of the threshold.
        const int largestQuiet = static_cast<int>(limit / frameBytes);
        for (const int count : {largestQuiet, largestQuiet + 1})
        {
            SCOPED_TRACE(count);
            algorithm.p_startFrame = 0;
            // The end frame is itself taken, so `count` frames from 0 end at count - 1.
            algorithm.p_endFrame = count - 1;
            algorithm.p_skip = 0;
            const uint64_t estimate = algorithm.estimateMemoryRequirement();
            EXPECT_EQ(estimate, frameBytes * static_cast<uint64_t>(count));
            // A new capture in each round, begun after the direct estimate, keeps the counts to
            // what this compute() logs.
            LogCapture log;
            algorithm.compute();
            EXPECT_EQ(algorithm.status(), 0);
            std::ostringstream figure;
            // The figure is part of the text searched for, so it needs the stream's default six
            // significant digits. For 9321 frames it reads 5.00017.
            figure << static_cast<double>(estimate) / static_cast<double>(1ull << 30) * 2.5;
            const int warnings = estimate > limit ? 1 : 0;
            EXPECT_EQ(log.count(3, "", "Stream extraction will consume up to " + figure.str() + "GB of memory"),
                      warnings);
            EXPECT_EQ(log.count(3, "", cancelHint), warnings);
            // The file has 100 frames; the rest of the range cannot be read.
            OwningDataList output = algorithm.takeOutput();
            auto sets = output.extractAll<SharedImageSet>();
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0]->size(), 100);
        }
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, WithoutACachedFrameTheEstimateComesFromTheStreamsFrameFormat)
    {
        // Nobody shows the stream: the cache has only its placeholder, and the open stream knows its frames' size.
        VideoStreamExtractionAlgorithm algorithm(&stream);
        algorithm.p_startFrame = 0;
        algorithm.p_endFrame = 9;
        algorithm.p_skip = 0;
        // Covers both the direct estimate and the one made during compute(), so neither may log
        // the error.
        LogCapture log;
        EXPECT_EQ(algorithm.estimateMemoryRequirement(), 10 * frameBytes);
        algorithm.compute();
        EXPECT_EQ(log.count(4, "", estimateError), 0);
        EXPECT_EQ(log.countContaining("Stream extraction will consume"), 0);
        EXPECT_EQ(algorithm.status(), 0);
        auto sets = algorithm.takeOutput().extractAll<SharedImageSet>();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0]->size(), 10);
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, AStreamWithoutASizeHasNoEstimateAndSaysSo)
    {
        // Used instead of the fixture's open stream: it has no file name and was never opened, so
        // neither source of a frame size is available. The estimate then returns 0 and logs one
        // error.
        VideoFileStream unopened;
        VideoStreamExtractionAlgorithm algorithm(&unopened);
        algorithm.p_startFrame = 0;
        algorithm.p_endFrame = 9;
        algorithm.p_skip = 0;
        LogCapture log;
        EXPECT_EQ(algorithm.estimateMemoryRequirement(), 0u);
        EXPECT_EQ(log.count(4, "", estimateError), 1);
        EXPECT_EQ(log.countContaining("Stream extraction will consume"), 0);
    }

    // A 4K clip extracted at once, before any frame was shown: the warning comes beforehand with the figure of
    // the frames asked for (the clip is short: the estimate counts the request, the extraction what is there).
    TEST(VideoStreamExtractionAlgorithm4kTest, ExtractingBeforeTheFirstFrameWarnsOfTheMemory)
    {
        Testing::TempDir dir;
        const std::string path = dir.path("4k.mkv");
        const Testing::ToolResult made = Testing::runTool(
            {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=3840x2160:rate=60", "-frames:v", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", path});
        ASSERT_EQ(made.status, 0);
        VideoFileStream stream;
        stream.setFilename(path);
        ASSERT_TRUE(stream.openAsync().get());
        VideoStreamExtractionAlgorithm algorithm(&stream);
        algorithm.p_startFrame = 0;
        // The request is for 300 frames although the file holds 2, which takes the estimate far
        // over the limit with very little to encode.
        algorithm.p_endFrame = 299;
        algorithm.p_skip = 0;
        LogCapture log;
        algorithm.compute();
        // The cast comes first so that the whole product is computed in 64 bits; it would overflow
        // an int.
        const uint64_t estimate = uint64_t(3840) * 2160 * 3 * 300;
        std::ostringstream figure;
        figure << static_cast<double>(estimate) / static_cast<double>(1ull << 30) * 2.5;
        EXPECT_EQ(figure.str(), "17.3807");  // 7,464,960,000 bytes
        EXPECT_EQ(log.count(3, "", "Stream extraction will consume up to " + figure.str() + "GB of memory"), 1);
        EXPECT_EQ(log.count(3, "", cancelHint), 1);
        EXPECT_EQ(log.count(4, "", estimateError), 0);
        // The warning precedes the extraction's work.
        const std::vector<std::string> messages = log.messages();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        const auto warning = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("Stream extraction will consume up to ", 0) == 0;
        });
        const auto firstRead = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("read frame ", 0) == 0;
        });
        // A missing warning yields the end iterator, which cannot lie before the first read, so
        // the comparison fails then too.
        EXPECT_LT(warning - messages.begin(), firstRead - messages.begin());
        EXPECT_EQ(algorithm.status(), 0);
        auto sets = algorithm.takeOutput().extractAll<SharedImageSet>();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0]->size(), 2);
        // This test has no fixture, so it closes its stream itself.
        stream.closeAsync().wait_for(20s);
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, ARunningStreamRunsAgainAndAnOpenOneStaysOpen)
    {
        VideoStreamExtractionAlgorithm algorithm(&stream);
        algorithm.p_startFrame = 0;
        algorithm.p_endFrame = 4;
        algorithm.p_skip = 0;
        // The clip lasts four seconds. With looping on, reaching its end does not stop the stream,
        // so the Running state checked below depends on compute() alone.
        stream.setLooping(true);
        ASSERT_TRUE(stream.startAsync().get());
        algorithm.compute();
        EXPECT_EQ(stream.currentState(), Stream::Running);
        auto sets = algorithm.takeOutput().extractAll<SharedImageSet>();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0]->size(), 5);

        // The second half starts from an open, stopped stream, which compute() must not leave
        // running.
        ASSERT_TRUE(stream.stopAsync().get());
        algorithm.compute();
        EXPECT_EQ(stream.currentState(), Stream::Open);
        EXPECT_EQ(algorithm.status(), 0);
    }

    TEST_F(VideoStreamExtractionAlgorithmTest, TwoComputesKeepTheSecondResultAndTakingEmptiesTheAlgorithm)
    {
        VideoStreamExtractionAlgorithm algorithm(&stream);
        algorithm.p_startFrame = 0;
        algorithm.p_endFrame = 9;
        algorithm.p_skip = 0;
        algorithm.compute();
        // A skip of 4 is a step of 5, so the range 0 to 9 yields two frames. The first compute()
        // took ten, so a set of two can only be the second result, and a single set shows that the
        // first was not kept beside it.
        algorithm.p_skip = 4;
        algorithm.compute();
        auto sets = algorithm.takeOutput().extractAll<SharedImageSet>();
        ASSERT_EQ(sets.size(), 1u);
        ASSERT_EQ(sets[0]->size(), 2);
        // Frames 0 and 5, stamped with their video time in seconds.
        EXPECT_DOUBLE_EQ(sets[0]->timestamp(0), 0.0);
        // Frame 5 at 25 fps.
        EXPECT_DOUBLE_EQ(sets[0]->timestamp(1), 0.2);
        // The first take moved the set out, so a second one finds nothing.
        EXPECT_TRUE(algorithm.takeOutput().extractAll<SharedImageSet>().empty());
    }
} // namespace Veltrano

// The tests need their own main because the cache is updated through Qt's event loop, which
// requires an application object. It is created before the tests run and outlives them all.
int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
