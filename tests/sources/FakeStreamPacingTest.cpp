// The simulated streams' frame timing on a real worker: the tracking stream at 200 Hz for 1.5 s, the image
// stream's first frames after a start, also under a recording that starts it, and the poly-data stream asked for
// 2000 frames per second. Kept apart and run
// serially, since the other tests' busy workers would compete for the CPU the timing is measured on.
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/OwningDataList.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

// 200 Hz for 1.5 s: the intervals between the frames' slots centre on 5 ms and no frame is lost to drift.
// Under the sanitizers the worker is several times slower, so only the normal build checks the timing.
TEST(FakeTrackingStream, PacingAt200Hz)
{
    FakeTrackingStream stream("tracker");
    Properties rate;
    rate.setParam("fps", 200.0);
    stream.configure(&rate);
    stream.addDevice(std::make_unique<FakeTrackingStream::OscillatingDevice>(
        Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 1.0));
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(1));
    const auto first = frames.entries().front().stamp;
    // Enough frames to cover the window even at the upper bound of the count.
    ASSERT_TRUE(frames.waitFor(310, std::chrono::seconds(30)));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    const auto entries = frames.entries();
    std::vector<double> intervals;
    size_t inWindow = 0;
    // A worker the machine stalls for more than two periods re-anchors its grid and skips the frames of the
    // stall by design; those are counted, so that the bound checks for drift and not for the machine's load.
    size_t lostToStalls = 0;
    const auto windowEnd = first + std::chrono::milliseconds(1500);
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const bool inside = entries[i].stamp < windowEnd;
        if (inside)
            ++inWindow;
        if (i == 0)
            continue;
        const auto micros = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
        const double interval = micros(entries[i].stamp - entries[i - 1].stamp);
        intervals.push_back(interval);
        // A stall that runs past the window's end loses only the slots before the end.
        if (entries[i - 1].stamp < windowEnd && interval > 10000.0)
        {
            const double span = micros(std::min(entries[i].stamp, windowEnd) - entries[i - 1].stamp);
            lostToStalls += static_cast<size_t>(span / 5000.0) - (inside ? 1 : 0);
        }
    }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    EXPECT_GT(inWindow, 0u);
#else
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    const double median = intervals[intervals.size() / 2];
    EXPECT_NEAR(median, 5000.0, 150.0);
    EXPECT_GE(inWindow + lostToStalls, 270u) << lostToStalls << " frame(s) lost to stalls";
    EXPECT_LE(inWindow, 303u);
#endif
}

namespace
{
    constexpr double kPeriodMs = 50.0;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // A 96 x 64 simulated image stream at 20 Hz, closed.
    std::unique_ptr<FakeImageStream> imageStreamAt20Hz()
    {
        auto stream = std::make_unique<FakeImageStream>(96, 64, 1, 1);
        Properties rate;
        rate.setParam("fps", 20.0);
        stream->configure(&rate);
        return stream;
    }

    double milliseconds(std::chrono::steady_clock::duration d)
    {
        return std::chrono::duration<double, std::milli>(d).count();
    }

    // When a step began, on the steady clock and on the system clock, which the frames' stamps count on.
    struct Step
    {
        SteadyTime steady;
        std::chrono::system_clock::time_point system;
    };

    // When the stream's steps begin drawing (its hook before the first image of each frame). The times are
    // shared with the hook: a frame may still be running it after the watch is gone.
    class StepWatch
    {
    public:
        explicit StepWatch(FakeImageStream& stream) : m_state(std::make_shared<State>())
        {
            stream.setImageHook([state = m_state](int image) {
                if (image != 0)
                    return;
                const Step step{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
                std::lock_guard<std::mutex> lock(state->mutex);
                state->entries.push_back(step);
            });
        }
        void clear()
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->entries.clear();
        }
        std::vector<Step> entries() const
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            return m_state->entries;
        }

    private:
        struct State
        {
            std::mutex mutex;
            std::vector<Step> entries;
        };
        std::shared_ptr<State> m_state;
    };

    // The first `count` steps of a run, from their beginnings (`entries`) and the frames they sent (`outs`, the
    // run's first frame first). None begins before its time on the grid that starts when the first frame went
    // out, whatever the machine does: a burst would. That moment is where the pacer anchors its grid, and the
    // frame's stamp is taken there (its millisecond, so never after it); the collector's own time of the frame
    // comes after the emission, which a loaded machine stretches past a millisecond. Late is what a loaded
    // machine makes them, so the first step may be as late as a punctual thread or the run's later steps were,
    // and no later.
    void expectOnTheGrid(const std::vector<FrameCollector::Entry>& outs, const std::vector<Step>& entries,
                         size_t count, double worstLateness)
    {
        ASSERT_GE(outs.size(), count);
        ASSERT_GE(entries.size(), count);
        const auto anchor = std::chrono::system_clock::time_point(std::chrono::milliseconds(outs[0].frame->timestampArrival()));
        double slack = worstLateness;
        for (size_t k = 1; k < count; ++k)
        {
            EXPECT_GE(milliseconds(entries[k].system - anchor), static_cast<double>(k) * kPeriodMs - 1.0)
                << "step " << k << " began before its time";
            if (k >= 2)
                slack = std::max(slack, milliseconds(entries[k].steady - entries[k - 1].steady) - kPeriodMs);
        }
        EXPECT_LE(milliseconds(entries[1].steady - outs[0].stamp), kPeriodMs + 2.0 + slack)
            << "the step after the first came later than the run's lateness explains";
    }
}

// A simulated image stream's first steps after it was started from closed (a new worker: its first frame sets
// up the drawing), started again after a stop, and resumed after a pause are one period each. The grid used to
// count the first frame's set-up (50 to 70 ms) as its first period: the second frame followed at once and the
// third early. (The schedule itself is checked exactly in FramePacerTest.)
TEST(FakeImageStream, FirstStepsAfterAStartAreOnePeriod)
{
    enum class Start { FromClosed, AfterStop, Resume };
    const std::pair<const char*, Start> rows[] = {
        {"started from closed", Start::FromClosed},
        {"started again after a stop", Start::AfterStop},
        {"resumed after a pause", Start::Resume},
    };
    for (const auto& [name, how] : rows)
    {
        SCOPED_TRACE(name);
        const auto stream = imageStreamAt20Hz();
        StepWatch steps(*stream);
        FrameCollector frames(*stream);
        if (how != Start::FromClosed)
        {
            ASSERT_TRUE(succeeded(stream->startAsync()));
            ASSERT_TRUE(frames.waitFor(3));
            ASSERT_TRUE(succeeded(how == Start::AfterStop ? stream->stopAsync() : stream->pauseAsync()));
        }
        // A frame cut short by the stop or pause began a step but sent nothing.
        steps.clear();
        const size_t from = frames.count();
        LatenessWitness witness;
        ASSERT_TRUE(succeeded(how == Start::Resume ? stream->resumeAsync() : stream->startAsync()));
        ASSERT_TRUE(frames.waitFor(from + 7));
        const double worst = witness.worstMs();
        ASSERT_TRUE(succeeded(stream->closeAsync()));
        std::vector<FrameCollector::Entry> outs = frames.entries();
        outs.erase(outs.begin(), outs.begin() + static_cast<long>(from));
        expectOnTheGrid(outs, steps.entries(), 7, worst);
    }
}

// A recording with a time limit of 2 s starts the stopped 20 Hz stream. Its frames are one period apart from
// the first on, and as many as fit in the limit from the first frame on: 40 or 41 when the first comes within a
// period or two of the start. Before, the first steps were 1 to 3 ms and then 20 to 36 ms. A frame the machine
// delays by more than a period is dropped by design; the count allows for those the recording shows.
TEST(FakeImageStream, RecordingThatStartsTheStreamIsOnTheGrid)
{
    const auto stream = imageStreamAt20Hz();
    StepWatch steps(*stream);
    FrameCollector frames(*stream);
    std::promise<void> limit;
    std::atomic<bool> reached{false};
    auto recorder = std::make_unique<ImageStreamRecorder>(*stream);
    recorder->setTimeLimit(2.0);
    recorder->signalLimitReached.connect([&](StreamRecorder*) {
        if (!reached.exchange(true))
            limit.set_value();
    });
    LatenessWitness witness;
    const auto started = std::chrono::steady_clock::now();
    recorder->start();
    ASSERT_EQ(limit.get_future().wait_for(kWait), std::future_status::ready);
    const double worst = witness.worstMs();
    ASSERT_TRUE(succeeded(stream->stopAsync()));
    // The frames' textures are fenced on the worker's context: taken where a context waits on them.
    auto taken = std::async(std::launch::async, [&] {
        auto context = GL::ContextManager::get().createContext();
        return recorder->takeOutput();
    });
    ASSERT_EQ(taken.wait_for(kWait), std::future_status::ready);
    OwningDataList output = taken.get();
    ASSERT_EQ(output.size(), 1u);
    const auto* set = dynamic_cast<const SharedImageSet*>(output[0]);
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(set->hasTimestamps());
    const std::vector<double>& stamps = set->timestamps();
    ASSERT_GE(stamps.size(), 11u);

    const std::vector<FrameCollector::Entry> outs = frames.entries();
    expectOnTheGrid(outs, steps.entries(), 11, worst);

    // The recording's own stamps (whole milliseconds of the frames' arrival): the second frame a period after the
    // first, not at once.
    std::ostringstream text;
    size_t lost = 0;
    for (size_t i = 1; i < stamps.size(); ++i)
    {
        const double step = (stamps[i] - stamps[i - 1]) * 1000.0;
        text << " " << step;
        if (step > 2 * kPeriodMs)
            lost += static_cast<size_t>(step / kPeriodMs) - 1;
    }
    EXPECT_GE((stamps[1] - stamps[0]) * 1000.0, kPeriodMs - 2.0) << "steps (ms):" << text.str();
    // The frames on the grid from the first one's on, the one that reaches the limit included.
    const double first = milliseconds(outs[0].stamp - started);
    const auto fit = static_cast<size_t>((2000.0 - first) / kPeriodMs) + 2;
    EXPECT_LE(stamps.size(), 41u) << "steps (ms):" << text.str();
    EXPECT_GE(stamps.size() + lost + 1, fit) << "first frame " << first << " ms after the start; steps (ms):"
                                              << text.str();
    ASSERT_TRUE(succeeded(stream->closeAsync()));
}

// Asked for 2000 frames per second, the poly-data stream runs at 1000 (its shortest period, 1 ms) with one warning,
// and its rate reads 1000 where its panel shows it. Its period of 1000 / 2000 = 0 ms called the worker back at once:
// 75,729 frames a second, all with the same device stamp, and a whole core. Now the frames come at most 1000 a
// second, one device millisecond apart, and the worker, spinning no more than a quarter of each wait, leaves most
// of its core idle.
TEST(FakePolyDataStream, AboveTheHighestRateRunsThereWithoutSpinning)
{
    LogCapture log(3);
    FakePolyDataStream stream;
    Properties rate;
    rate.setParam("fps", 2000);
    stream.configure(&rate);
    EXPECT_EQ(log.countContaining("'fps' 2000 is outside 0 to 1000; using 1000"), 1);
    Properties saved;
    stream.configuration(&saved);
    int fps = 0;
    EXPECT_TRUE(saved.param("fps", fps));
    EXPECT_EQ(fps, 1000);

    // The worker's own CPU time, read in the slot, which runs on the worker.
    const auto threadCpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> cpu;
    FrameCollector frames(stream, 100000, [&](const StreamData&) {
        std::lock_guard<std::mutex> lock(mutex);
        cpu.push_back(threadCpu());
    });
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(1500, std::chrono::seconds(60)));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    const auto entries = frames.entries();
    std::lock_guard<std::mutex> lock(mutex);
    // From the 500th frame on: the set-up of the run is over.
    const size_t from = 500;
    const size_t to = entries.size() - 1;
    const double seconds = std::chrono::duration<double>(entries[to].stamp - entries[from].stamp).count();
    const double framesPerSecond = static_cast<double>(to - from) / seconds;
    const double cpuPerSecond = std::chrono::duration<double>(cpu[to] - cpu[from]).count() / seconds;
    std::printf("[ poly data at 2000 ] %.1f frames per second, %.3f s of the worker's CPU per second\n", framesPerSecond,
                cpuPerSecond);
    // The grid lets no frame come before its time, whatever the load.
    EXPECT_LE(framesPerSecond, 1005.0);
    EXPECT_LT(cpuPerSecond, 0.8) << "the worker spins";
    for (size_t i = 1; i < entries.size(); ++i)
    {
        ASSERT_EQ(entries[i].frame->timestampDevice(), entries[i - 1].frame->timestampDevice() + 1) << i;
        ASSERT_GT(entries[i].frame->timestampArrival(), entries[i - 1].frame->timestampArrival()) << i;
    }
}
