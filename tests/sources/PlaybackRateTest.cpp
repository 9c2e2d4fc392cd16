// A playback's rate as a user gives it: "Fps" and "Speed Factor" each mean what they say in either order, as a
// job's --set configures them before the stream exists and as the panel sets them on a playing stream; a refused
// value leaves the rate as it was; a rate above what a stream can give is set back with one warning. And what
// the timer's thread costs at the rates the panel offers, with the frames' stamps increasing strictly across the
// loop's rounds. Runs alone: the rates and the CPU share are this machine's.
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/sources/PlaybackAlgorithm.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    const std::string kCategory = "Stream.PlaybackStreamBase";

    // `count` tiny frames recorded at 25 Hz.
    std::unique_ptr<SharedImageSet> recordingAt25Hz(int count)
    {
        auto set = std::make_unique<SharedImageSet>("recording");
        for (int i = 0; i < count; ++i)
        {
            set->add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6)));
            set->setTimestamp(0.04 * i, i);
        }
        return set;
    }

    // The rate of the frames collected from `from` on: a thousand over the median interval, which a frame the
    // machine delays (and the one caught up after it) does not move.
    double measuredRate(const FrameCollector& frames, size_t from)
    {
        const auto entries = frames.entries();
        std::vector<double> intervals;
        for (size_t k = from + 1; k < entries.size(); ++k)
            intervals.push_back(std::chrono::duration<double, std::milli>(entries[k].stamp - entries[k - 1].stamp).count());
        if (intervals.empty())
            return 0.0;
        std::nth_element(intervals.begin(), intervals.begin() + static_cast<long>(intervals.size() / 2), intervals.end());
        const double median = intervals[intervals.size() / 2];
        return median > 0.0 ? 1000.0 / median : 0.0;
    }
}

// The 25 Hz recording with the rates given in a row's order, once configured before compute() (a job's --set)
// and once set on the playing algorithm (the panel's way): the later one is the rate played; a refused one is
// logged once and changes nothing. Before, the speed factor's signal copied the stream's 25 Hz back over a
// configured fps, a refused speed factor left the default 30 to be played, and setters on a playing algorithm
// kept whichever came last only by chance.
TEST(PlaybackRate, FpsAndSpeedFactorMeanWhatTheySayInEitherOrder)
{
    struct Row
    {
        const char* name;
        std::vector<std::pair<std::string, double>> settings;
        double hz;
        const char* refusal;
    };
    const std::vector<Row> rows{
        {"Fps 10 then Speed Factor 2", {{"Fps", 10.0}, {"Speed Factor", 2.0}}, 50.0, nullptr},
        {"Speed Factor 2 then Fps 10", {{"Speed Factor", 2.0}, {"Fps", 10.0}}, 10.0, nullptr},
        {"Speed Factor 0", {{"Speed Factor", 0.0}}, 25.0, "Speed factor has to be a finite number of at least 0.001."},
        {"Fps 10 then Speed Factor 0", {{"Fps", 10.0}, {"Speed Factor", 0.0}}, 10.0,
         "Speed factor has to be a finite number of at least 0.001."},
        {"Speed Factor 2 then Fps -1", {{"Speed Factor", 2.0}, {"Fps", -1.0}}, 50.0,
         "Frame rate has to be a finite number of at least 0.001."},
    };
    const auto set = recordingAt25Hz(50);
    for (const Row& row : rows)
    {
        for (const bool beforeCompute : {true, false})
        {
            SCOPED_TRACE(std::string(row.name) + (beforeCompute ? ", configured before compute" : ", set while playing"));
            LogCapture log(3);
            PlaybackAlgorithm algorithm(set.get());
            Properties record;
            for (const auto& [key, value] : row.settings)
                record.setParam(key, value);
            if (beforeCompute)
                algorithm.configure(&record);
            algorithm.compute();
            PlaybackImageStream* stream = algorithm.imageStream();
            ASSERT_TRUE(stream);
            FrameCollector frames(*stream);
            if (!beforeCompute)
            {
                ASSERT_TRUE(frames.waitFor(2));
                for (const auto& [key, value] : row.settings)
                    key == "Fps" ? algorithm.setFps(value) : algorithm.setSpeedFactor(value);
            }
            const size_t from = frames.count();
            ASSERT_TRUE(frames.waitFor(from + 12));
            EXPECT_NEAR(measuredRate(frames, from + 1), row.hz, row.hz * 0.1);
            ASSERT_TRUE(stream->fps());
            EXPECT_NEAR(*stream->fps(), row.hz, 1e-9);
            EXPECT_NEAR(algorithm.fps(), row.hz, 1e-9) << "the setting shown is the rate played";
            EXPECT_NEAR(algorithm.speedFactor(), row.hz / 25.0, 1e-9);
            if (row.refusal)
            {
                EXPECT_EQ(log.count(3, kCategory, row.refusal), 1);
            }
            EXPECT_EQ(log.records().size(), row.refusal ? 1u : 0u);

            // What the algorithm stores plays the same rate again (the first playback gone: two playing one set
            // at once race in the set's lazily grown per-frame components).
            Properties saved;
            algorithm.configuration(&saved);
            frames.disconnect();
            algorithm.resetStream();
            PlaybackAlgorithm again(set.get());
            again.configure(&saved);
            again.compute();
            ASSERT_TRUE(again.imageStream() && again.imageStream()->fps());
            EXPECT_NEAR(*again.imageStream()->fps(), row.hz, 1e-9);
        }
    }
}

// A rate above the highest a playback stream gives (that of the simulated sources) is set back to it with one
// warning naming the stream, the frame rate as the speed factor that would exceed it. Before, a speed factor of
// 1e3 delivered frames back to back, up to 633,821 a second.
TEST(PlaybackRate, ARateAboveTheHighestIsSetBackWithOneWarning)
{
    const double highest = PlaybackImageStream::highestRate;
    struct Row
    {
        const char* name;
        bool fps;
        double value;
        double fpsAfter;
        double factorAfter;
        const char* warning;
    };
    const Row rows[] = {
        {"fps 5000", true, 5000.0, highest, highest / 25.0, "a rate of 5000 frames per second is more than"},
        {"speed factor 1000", false, 1000.0, highest, highest / 25.0, "a speed factor of 1000 plays 25000 frames"},
        {"fps 1000", true, 1000.0, highest, highest / 25.0, nullptr},
        {"speed factor 40", false, 40.0, highest, 40.0, nullptr},
    };
    const auto set = recordingAt25Hz(10);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        PlaybackImageStream stream(*set);
        LogCapture log(3);
        row.fps ? stream.setFps(row.value) : stream.setSpeedFactor(row.value);
        ASSERT_TRUE(stream.fps() && stream.speedFactor());
        EXPECT_NEAR(*stream.fps(), row.fpsAfter, 1e-9);
        EXPECT_NEAR(*stream.speedFactor(), row.factorAfter, 1e-9);
        EXPECT_EQ(log.records().size(), row.warning ? 1u : 0u);
        if (row.warning)
        {
            EXPECT_EQ(log.countContaining(std::string("'Playback': ") + row.warning), 1);
        }
    }
}

// At 60, 200 and 250 frames per second (the panel's highest for a 25 Hz recording) the timer's thread sleeps
// between frames: its CPU time per second, read on that thread, stays far below a core (it spun through the last
// 1 to 6 ms before each frame, 0.96 of a core at 200 and 250). Held loosely: a loaded machine makes every thread
// costlier, and the figure itself comes from bench/PlaybackTimerCpuBench. The arrival stamps of a looping
// playback of five frames increase strictly over every round (equal pairs came where a late frame was sent
// right after its predecessor).
TEST(PlaybackRate, TheTimerThreadSleepsAtHighRatesAndStampsIncreaseStrictly)
{
    const auto set = recordingAt25Hz(5);
    for (const double fps : {60.0, 200.0, 250.0})
    {
        SCOPED_TRACE(fps);
        PlaybackImageStream stream(*set);
        stream.timer().setLooped(true);
        stream.setFps(fps);

        struct Sample
        {
            double cpu;
            std::chrono::steady_clock::time_point at;
        };
        std::mutex mutex;
        std::optional<Sample> first;
        std::promise<std::pair<Sample, Sample>> measured;
        bool done = false;
        FrameCollector frames(stream, 100000, [&](const StreamData&) {
            const Sample now{threadCpuSeconds(), std::chrono::steady_clock::now()};
            std::lock_guard<std::mutex> lock(mutex);
            if (done)
                return;
            if (!first)
                first = now;
            else if (now.at - first->at >= std::chrono::milliseconds(1500))
            {
                done = true;
                measured.set_value({*first, now});
            }
        });
        ASSERT_TRUE(succeeded(stream.startAsync()));
        auto result = measured.get_future();
        ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        const auto [from, to] = result.get();
        const double share = (to.cpu - from.cpu) / std::chrono::duration<double>(to.at - from.at).count();
        std::printf("[ cpu  ] playback timer thread at %g fps: %.4f CPU seconds per second\n", fps, share);
        EXPECT_LT(share, 0.25);

        const auto entries = frames.entries();
        ASSERT_GE(entries.size(), static_cast<size_t>(fps));  // the loop's step back came many times over
        for (size_t k = 1; k < entries.size(); ++k)
            ASSERT_GT(entries[k].frame->timestampArrival(), entries[k - 1].frame->timestampArrival()) << "frame " << k;
    }
}
