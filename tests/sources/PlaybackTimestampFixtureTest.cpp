// Recordings whose timestamps are damaged, written by the fixture script and read by the host's reader, played
// by the playback algorithm as a user plays them: timestamps that do not advance play at the initial frame rate
// with one warning and without spinning the timer thread; one bad timestamp costs only its own frame's timing.
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/file/VeltranoFile.h"
#include "Host/image/SharedImageSet.h"
#include "Host/testing/TestPaths.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/sources/PlaybackAlgorithm.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/sources/PlaybackTrackingStream.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    const std::string kCategory = "Stream.PlaybackStreamBase";

    // The 50-frame, 25 Hz fixture with its timestamps damaged as the script's DAMAGE argument says.
    std::unique_ptr<OwningDataList> loadFixture(const std::string& damage)
    {
        const std::string path = Testing::buildPath("playback-damaged-" + damage + ".vlo");
        const std::string command = std::string(VELTRANO_NUMPY_PYTHON) + " " +
                                    Testing::sourcePath("tests/sources/make_playback_fixture.py") + " " + path + " " +
                                    damage;
        if (std::system(command.c_str()) != 0)
            return nullptr;
        std::optional<OwningDataList> items = VeltranoFile(path).load();
        if (!items || items->size() != 1 || !dynamic_cast<SharedImageSet*>((*items)[0]))
            return nullptr;
        return std::make_unique<OwningDataList>(std::move(*items));
    }

    SharedImageSet& set(OwningDataList& items)
    {
        return *dynamic_cast<SharedImageSet*>(items[0]);
    }
}

TEST(PlaybackTimestampFixtureTest, TimestampsThatDoNotAdvancePlayAtTheInitialRate)
{
    struct Case
    {
        const char* damage;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"zero", "they are all equal"},
        {"nan", "they are not finite numbers"},
        {"reversed", "they do not increase"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.damage);
        const auto items = loadFixture(c.damage);
        ASSERT_TRUE(items);
        LogCapture log;
        PlaybackAlgorithm algorithm(&set(*items));
        algorithm.compute();
        PlaybackImageStream* stream = algorithm.imageStream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(log.count(3, kCategory,
                            std::string("Timestamps do not advance (") + c.reason + "). Assuming initial rate of 30 Hz"),
                  1);
        EXPECT_EQ(log.countContaining("Skipping the timestamp"), 0);
        EXPECT_EQ(stream->timestampState(), PlaybackImageStream::None);
        EXPECT_FALSE(algorithm.timestampValid());

        // What the playback panel does for timestamps it is told are there but uneven: switch to the speed
        // factor. Here it is refused, and the stream stays at the frame rate.
        algorithm.setSpeedFactor(1.0);
        EXPECT_TRUE(stream->fpsMode());
        ASSERT_TRUE(stream->fps());
        EXPECT_EQ(*stream->fps(), 30.0);
        EXPECT_EQ(algorithm.fps(), 30.0);
        const std::vector<double> schedule = stream->timer().rangeTimestamps();
        ASSERT_EQ(schedule.size(), 50u);
        for (size_t i = 0; i < schedule.size(); ++i)
            EXPECT_NEAR(schedule[i], static_cast<double>(i) / 30.0, 1e-12) << "at " << i;

        // Played for a while, the frames come no faster than the schedule lets them.
        FrameCollector frames(*stream, 0);
        ASSERT_TRUE(frames.waitFor(1));
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(frames.waitFor(10));
        const size_t count = frames.count();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        EXPECT_LE(static_cast<double>(count), elapsed * 30.0 + 3.0) << "in " << elapsed << " s";
        algorithm.resetStream();
    }
}

TEST(PlaybackTimestampFixtureTest, OneBadTimestampCostsOnlyItsFrame)
{
    struct Case
    {
        const char* value;
        const char* shown;
        const char* fault;
    };
    const std::vector<Case> cases{
        {"1e6", "1e+06", "it lies more than one hour after an earlier frame's"},
        {"1e300", "1e+300", "it lies more than one hour after an earlier frame's"},
        {"inf", "inf", "it is not a finite number"},
        {"nan", "nan", "it is not a finite number"},
        {"-1000", "-1000", "it lies before an earlier frame's"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto items = loadFixture(std::string("at12=") + c.value);
        ASSERT_TRUE(items);
        LogCapture log;
        PlaybackAlgorithm algorithm(&set(*items));
        algorithm.setLoop(false);
        algorithm.compute();
        PlaybackImageStream* stream = algorithm.imageStream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(log.count(3, kCategory,
                            std::string("Skipping the timestamp of frame 12 (") + c.shown + " s): " + c.fault + "."),
                  1);
        EXPECT_EQ(log.countContaining("Skipping the timestamp"), 1);
        EXPECT_EQ(log.countContaining("Timestamps do not advance"), 0);
        // The skipped value lies between its neighbours, so the recording keeps its even 25 Hz.
        EXPECT_EQ(stream->timestampState(), PlaybackImageStream::Equidistant);
        ASSERT_TRUE(stream->calculatedInitialFps());
        EXPECT_NEAR(*stream->calculatedInitialFps(), 25.0, 1e-9);

        // In speed mode the schedule is the recorded timing itself: the frames after the bad one still come, at
        // the recorded pace, and the run ends.
        EndWatch end(*stream);
        FrameCollector frames(*stream);
        algorithm.setSpeedFactor(1.0);
        EXPECT_FALSE(stream->fpsMode());
        const std::vector<double> schedule = stream->timer().rangeTimestamps();
        ASSERT_EQ(schedule.size(), 50u);
        for (size_t i = 1; i < schedule.size(); ++i)
            EXPECT_NEAR(schedule[i] - schedule[i - 1], 0.04, 1e-9) << "at " << i;
        ASSERT_TRUE(end.waitEnded(1));
        const std::vector<FrameCollector::Entry> entries = frames.entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().frame->timestampDevice(), uint64_t(49 * 40));
        algorithm.resetStream();
    }
}

// The timer thread of the all-zero recording spends little of its time on the CPU: it sleeps between frames
// at the initial rate instead of delivering frames back to back. Runs alone: the share is of this machine.
TEST(PlaybackTimestampFixtureTest, AllZeroRecordingLeavesTheTimerThreadMostlyIdle)
{
    const auto items = loadFixture("zero");
    ASSERT_TRUE(items);
    LogCapture log(3);
    PlaybackAlgorithm algorithm(&set(*items));
    Properties record;
    record.setParam("Delay Start", true);
    algorithm.configure(&record);
    algorithm.compute();
    PlaybackImageStream* stream = algorithm.imageStream();
    ASSERT_TRUE(stream);

    struct Sample
    {
        std::thread::id thread;
        double cpu = 0.0;
        std::chrono::steady_clock::time_point wall;
        size_t frames = 0;
    };
    std::mutex mutex;
    std::optional<Sample> start;
    std::promise<std::pair<Sample, Sample>> done;
    bool finished = false;
    FrameCollector frames(*stream, 0, [&](const StreamData&) {
        Sample now{std::this_thread::get_id(), threadCpuSeconds(), std::chrono::steady_clock::now(), 0};
        std::lock_guard<std::mutex> lock(mutex);
        if (finished)
            return;
        if (!start)
        {
            start = now;
            return;
        }
        now.frames = ++start->frames;
        if (now.wall - start->wall >= std::chrono::seconds(2))
        {
            finished = true;
            done.set_value({*start, now});
        }
    });
    ASSERT_TRUE(succeeded(stream->startAsync()));
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    const auto [first, last] = result.get();
    ASSERT_EQ(first.thread, last.thread);
    const double wall = std::chrono::duration<double>(last.wall - first.wall).count();
    const double share = (last.cpu - first.cpu) / wall;
    std::cout << "timer thread CPU share over " << wall << " s of the all-zero recording: " << share * 100.0
              << " %, " << last.frames << " frames (" << last.frames / wall << " per second)" << std::endl;
    EXPECT_LT(share, 0.2);
    EXPECT_LE(static_cast<double>(last.frames), wall * 30.0 + 3.0);
    ASSERT_TRUE(stream->fps());
    EXPECT_EQ(*stream->fps(), 30.0);
    algorithm.resetStream();
}

// A tracking recording plays in speed mode on its recorded timing straight from compute(), without a panel:
// with all its timestamps equal it too plays at the initial rate.
TEST(PlaybackTimestampFixtureTest, TrackingSequenceWithEqualTimestampsPlaysAtTheInitialRate)
{
    TrackingSequence sequence("A recording", TrackerID("A", "", "A"));
    for (int i = 0; i < 20; ++i)
        sequence.add(Eigen::Matrix4d::Identity(), 5.0, 1.0, 0);
    sequence.setHasTimestamps(true);
    LogCapture log;
    {
        PlaybackAlgorithm algorithm(&sequence);
        algorithm.compute();
        PlaybackTrackingStream* stream = algorithm.trackingStream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(log.count(3, kCategory, "Timestamps do not advance (they are all equal). Assuming initial rate of 30 Hz"),
                  1);
        EXPECT_EQ(stream->timestampState(), PlaybackTrackingStream::None);
        EXPECT_TRUE(stream->fpsMode());
        ASSERT_TRUE(stream->fps());
        EXPECT_EQ(*stream->fps(), 30.0);

        FrameCollector frames(*stream, 0);
        ASSERT_TRUE(frames.waitFor(1));
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(frames.waitFor(10));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        EXPECT_LE(static_cast<double>(frames.count()), elapsed * 30.0 + 3.0) << "in " << elapsed << " s";
        algorithm.resetStream();
    }
}
