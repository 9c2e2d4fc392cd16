// The playback streams against their references, in the same run:
//  1. Drift over 10,000 frames at 1 kHz of a tracking stream on its own playback timer, against a naive relative
//     timer (a precise sleep of s[i+1] - s[i] after each callback) and a bare precise-sleep loop on the grid.
//     Goals: last-frame error at most 1/20 of the naive timer's; p99 per-frame error at most 1.5 x the bare
//     loop's.
//  2. Callback cost of a playback image stream emitting 1920 x 1080 RGBA 8-bit frames back to back, against
//     copying one frame into a new buffer. Goal: at most 1.3 x (the clone is the only copy).
//  3. setFps on a running 1,000-image 256 x 256 playback stream (a stop and a start of the stream) against stop
//     and start of a stream with empty hooks asking no doWork calls, p50 of each. Goal: at most 1.2 x.
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/Stream.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/sources/PlaybackTrackingStream.h"
#include "bench/FrameStamps.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

    // Coarse sleep until 1 ms before `due`, then a spin: the reference loops' precise sleep.
    void sleepUntil(Clock::time_point due)
    {
        const auto coarseEnd = due - std::chrono::milliseconds(1);
        if (Clock::now() < coarseEnd)
            std::this_thread::sleep_until(coarseEnd);
        while (Clock::now() < due)
        {
        }
    }

    double percentile(std::vector<double> values, double p)
    {
        if (values.empty())
            return 0.0;
        std::sort(values.begin(), values.end());
        return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
    }

    using Stamps = Bench::FrameStamps;

    // Per-frame errors against the grid t0 + i x period, and the last frame's.
    struct Drift
    {
        std::vector<double> errorsUs;
        double lastUs = 0.0;
    };

    Drift drift(const std::vector<Clock::time_point>& stamps, std::chrono::microseconds period)
    {
        Drift d;
        for (size_t i = 1; i < stamps.size(); ++i)
            d.errorsUs.push_back(std::abs(us(stamps[i] - (stamps[0] + period * static_cast<int64_t>(i)))));
        d.lastUs = d.errorsUs.empty() ? 0.0 : d.errorsUs.back();
        return d;
    }

    void BM_PlaybackDrift1kHz(benchmark::State& state)
    {
        constexpr int n = 10000;
        constexpr auto period = std::chrono::microseconds(1000);
        TrackingSequence sequence("drift", TrackerID("A", "", "A"));
        for (int i = 0; i < n; ++i)
            sequence.add(Eigen::Matrix4d::Identity(), i * 0.001, 1.0, 0);
        Drift ours, naive, bare;
        for (auto _ : state)
        {
            {
                PlaybackTrackingStream stream({&sequence});
                stream.timer().setLooped(false);
                stream.setSpeedFactor(1.0);
                Stamps stamps(stream, n);
                stream.startAsync().wait();
                stamps.waitFor(n);
                ours = drift(stamps.take(), period);
                stream.stopAsync().wait();
            }
            {
                // The naive relative timer: the callback, then a precise sleep of one interval.
                std::vector<Clock::time_point> stamps;
                stamps.reserve(n);
                std::thread([&] {
                    for (int i = 0; i < n; ++i)
                    {
                        stamps.push_back(Clock::now());
                        sleepUntil(Clock::now() + period);
                    }
                }).join();
                naive = drift(stamps, period);
            }
            {
                std::vector<Clock::time_point> stamps;
                stamps.reserve(n);
                std::thread([&] {
                    const auto t0 = Clock::now();
                    for (int i = 0; i < n; ++i)
                    {
                        sleepUntil(t0 + period * i);
                        stamps.push_back(Clock::now());
                    }
                }).join();
                bare = drift(stamps, period);
            }
        }
        state.counters["last_err_us_playback"] = ours.lastUs;
        state.counters["last_err_us_naive"] = naive.lastUs;
        state.counters["last_ratio_playback_over_naive"] = naive.lastUs > 0 ? ours.lastUs / naive.lastUs : 0;
        const double p99Ours = percentile(ours.errorsUs, 0.99);
        const double p99Bare = percentile(bare.errorsUs, 0.99);
        state.counters["p99_err_us_playback"] = p99Ours;
        state.counters["p99_err_us_bare"] = p99Bare;
        state.counters["p99_ratio_playback_over_bare"] = p99Bare > 0 ? p99Ours / p99Bare : 0;
    }
    BENCHMARK(BM_PlaybackDrift1kHz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

    std::unique_ptr<SharedImageSet> makeSet(int count, int width, int height, int channels)
    {
        auto set = std::make_unique<SharedImageSet>("bench");
        for (int i = 0; i < count; ++i)
        {
            auto image = std::make_unique<TypedImage<unsigned char>>(width, height, 1, channels);
            std::memset(image->pointer(), i, static_cast<size_t>(width) * height * channels);
            set->add(std::make_unique<SharedImage>(std::move(image)));
            set->setTimestamp(0.04 * i, i);
        }
        return set;
    }

    void BM_PlaybackFrameCost1080pRgba(benchmark::State& state)
    {
        constexpr int width = 1920, height = 1080, channels = 4, frames = 200;
        auto set = makeSet(4, width, height, channels);
        double streamMs = 0.0, copyMs = 0.0;
        for (auto _ : state)
        {
            // Back to back: a schedule far faster than the frames can be made.
            PlaybackImageStream stream(*set);
            stream.setFps(1e6);
            Stamps stamps(stream, frames + 10);
            stream.startAsync().wait();
            stamps.waitFor(frames + 10);
            stream.stopAsync().wait();
            const auto all = stamps.take();
            streamMs = std::chrono::duration<double, std::milli>(all[10 + frames - 1] - all[9]).count() / frames;

            // The reference: each frame copied into a new buffer.
            const size_t bytes = static_cast<size_t>(width) * height * channels;
            const auto start = Clock::now();
            for (int i = 0; i < frames; ++i)
            {
                const auto* source = static_cast<const TypedImage<unsigned char>*>(set->get(i % 4)->mem());
                auto copy = std::make_unique<TypedImage<unsigned char>>(width, height, 1, channels);
                std::memcpy(copy->pointer(), source->pointer(), bytes);
                benchmark::DoNotOptimize(copy->pointer());
            }
            copyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
        }
        state.counters["stream_ms_per_frame"] = streamMs;
        state.counters["copy_ms_per_frame"] = copyMs;
        state.counters["ratio_stream_over_copy"] = copyMs > 0 ? streamMs / copyMs : 0;
    }
    BENCHMARK(BM_PlaybackFrameCost1080pRgba)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

    // A stream whose hooks do nothing and which asks for no doWork calls.
    class EmptyStream : public Stream
    {
    public:
        EmptyStream() : Stream("empty") {}
        ~EmptyStream() override { closeAsync().wait(); }
        Data::Kind kind() const override { return KIND_IMAGE; }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    void BM_PlaybackSetFpsRestart(benchmark::State& state)
    {
        constexpr int rounds = 200;
        auto set = makeSet(1000, 256, 256, 1);
        std::vector<double> restartUs, emptyUs;
        for (auto _ : state)
        {
            PlaybackImageStream stream(*set);
            stream.startAsync().wait();
            EmptyStream empty;
            empty.startAsync().wait();
            for (int i = 0; i < rounds; ++i)
            {
                auto t0 = Clock::now();
                stream.setFps(i % 2 ? 25.0 : 30.0);
                restartUs.push_back(us(Clock::now() - t0));
                t0 = Clock::now();
                empty.stopAsync().wait();
                empty.startAsync().wait();
                emptyUs.push_back(us(Clock::now() - t0));
            }
        }
        const double p50Restart = percentile(restartUs, 0.5);
        const double p50Empty = percentile(emptyUs, 0.5);
        state.counters["p50_us_setFps_restart"] = p50Restart;
        state.counters["p50_us_empty_stop_start"] = p50Empty;
        state.counters["ratio_restart_over_empty"] = p50Empty > 0 ? p50Restart / p50Empty : 0;
    }
    BENCHMARK(BM_PlaybackSetFpsRestart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
