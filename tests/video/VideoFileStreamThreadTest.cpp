// The video file stream's reader under a close that comes while another thread reads through it.
// Before the fix, the worker created and freed the reader outside m_captureMutex, setNextFrame tested for the
// reader before taking the mutex, and the extraction held the mutex only for its check: a close requested while
// the frame slider moved, or during an extraction, freed the reader in use. Here one thread seeks (or extracts)
// in a loop while another opens and closes the stream; the sanitizers must stay quiet, and every frame that
// comes out must be a whole frame of the file.
#include "Stream/video/VideoFileStream.h"

#include "Host/core/LogCapture.h"
#include "Host/image/SharedImageSet.h"
#include "VideoFileStreamTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace Veltrano
{
    namespace
    {
        constexpr int kCycles = 15;

        struct Clip
        {
            Testing::TempDir dir;
            std::string path = dir.path("clip.mkv");
            std::vector<std::vector<uint8_t>> reference;

            Clip()
            {
                EXPECT_TRUE(Testing::makeTestsrcFile(path, "libx264", 50));
                reference = Testing::decodeWithCli(path, 320, 240);
                EXPECT_EQ(reference.size(), 50u);
            }
        };

        // Whether the pixels are a whole frame of the clip, and the one its time stamp (in 40 ms steps) names.
        void expectWhole(const std::vector<uint8_t>& pixels, uint64_t deviceMs, const Clip& clip)
        {
            ASSERT_EQ(pixels.size(), size_t(320 * 240 * 3));
            ASSERT_EQ(deviceMs % 40, 0u);
            const size_t index = deviceMs / 40;
            ASSERT_LT(index, clip.reference.size());
            EXPECT_LT(Testing::meanAbsoluteDifference(pixels.data(), clip.reference[index].data(), pixels.size()), 3.0)
                << "frame " << index;
        }

        // Opens and closes the stream kCycles times, waiting each time, while `reader` runs on this thread.
        template <typename Reader> void cycleWhile(VideoFileStream& stream, Reader reader)
        {
            std::atomic<bool> done{false};
            std::thread cycler([&] {
                for (int i = 0; i < kCycles; ++i)
                {
                    EXPECT_TRUE(Testing::answered(stream.openAsync()));
                    // closeAsync is requested without waiting for the reader's current call; only its answer is
                    // awaited.
                    EXPECT_TRUE(Testing::answered(stream.closeAsync()));
                }
                done = true;
            });
            int rounds = 0;
            while (!done || rounds < 10)
            {
                reader(rounds);
                ++rounds;
            }
            cycler.join();
        }
    } // namespace

    TEST(VideoFileStreamThreads, SeekingWhileTheStreamOpensAndClosesUsesNoFreedReader)
    {
        Clip clip;
        VideoFileStream stream;
        stream.setFilename(clip.path);
        Testing::StreamRecorder recorder(stream);
        std::mt19937 random(7);
        cycleWhile(stream, [&](int) { stream.setFocus(int(random() % 60)); });
        const std::vector<Testing::StreamRecorder::Frame> frames = recorder.frames();
        EXPECT_GT(frames.size(), 0u) << "some seeks found the stream open";
        for (const auto& frame : frames)
            expectWhole(frame.pixels, frame.device, clip);
    }

    TEST(VideoFileStreamThreads, ExtractingWhileTheStreamOpensAndClosesUsesNoFreedReader)
    {
        Clip clip;
        VideoFileStream stream;
        stream.setFilename(clip.path);
        int extracted = 0;
        LogCapture log;
        cycleWhile(stream, [&](int round) {
            const Selection selection = Selection::fromFirstLastSkip(round % 7, 49, 6);
            std::unique_ptr<SharedImageSet> set = stream.extractFrames(selection, nullptr);
            ASSERT_TRUE(set);
            // Either the whole selection (the close waited) or nothing (the stream was closed at the check).
            EXPECT_TRUE(set->size() == 0 || set->size() == selection.count()) << set->size();
            for (int k = 0; k < set->size(); ++k)
                expectWhole(Testing::rgbOf(*set->get(k)->mem()), uint64_t(set->timestamp(k) * 1000.0 + 0.5), clip);
            extracted += set->size();
        });
        EXPECT_GT(extracted, 0) << "some extractions found the stream open";
        // The only complaint is the refusal while the stream was closed (or the log's count of it held back).
        const std::string refusal = "A VideoFileStream needs to be paused to safely extract frames";
        for (const Log::Record& record : log.recordsAtLeast(3))
            EXPECT_TRUE(record.message == refusal ||
                        (record.message.size() > refusal.size() &&
                         record.message.compare(record.message.size() - refusal.size(), refusal.size(), refusal) == 0 &&
                         record.message.find("similar lines held back, the last: ") != std::string::npos))
                << record.message;
    }
    // The capture thread requests the stop at the end of an unlooped file without waiting for it. A stream
    // destroyed while that stop runs had its close refused, and the worker went on with the stop while the
    // stream's members went. The destructor now lets the stop end, then closes. The stop is held on the worker
    // by a slot of the state signal for a second, so that the destruction surely meets it.
    TEST(VideoFileStreamThreads, DestroyedWhileTheEndOfDataStopRunsTheStreamClosesFirst)
    {
        Testing::TempDir dir;
        const std::string path = dir.path("short.mkv");
        ASSERT_TRUE(Testing::makeTestsrcFile(path, "libx264", 5));
        auto stream = std::make_unique<VideoFileStream>();
        stream->setFilename(path);
        stream->setLooping(false);
        auto stopping = std::make_shared<std::promise<void>>();
        auto announced = std::make_shared<std::atomic<bool>>(false);
        const auto testThread = std::this_thread::get_id();
        stream->signalStateChanged.connect([stopping, announced, testThread](Stream::StateChange change) {
            if (change.newState == Stream::Stopping && std::this_thread::get_id() != testThread &&
                !announced->exchange(true))
            {
                stopping->set_value();
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        ASSERT_TRUE(Testing::answered(stream->openAsync()));
        ASSERT_TRUE(Testing::answered(stream->startAsync()));
        ASSERT_EQ(stopping->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        LogCapture log(1);
        stream.reset();
        EXPECT_EQ(log.countContaining("Stream not closed while destructing"), 0);
    }
} // namespace Veltrano
