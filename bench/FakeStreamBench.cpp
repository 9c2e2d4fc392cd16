// The simulated streams against their references, in the same run:
//  1. Frame cost of a 1920 x 1080 FakeImageStream drawing back to back (1 and 4 unsigned 8-bit channels, in
//     the memory representation and in the default one, textures; a consumer that does nothing), against a
//     plain loop on a thread with its own OpenGL context doing the same six assignments (each disc within its
//     box, as the stream draws it), clone and makeExclusive to the same representation. Rounds alternate between the two so that both see the same
//     machine. Goals: ratio (stream / loop) at most 1.05, and at most 16 ms a frame (60 Hz) at 4 channels.
//  2. Pacing of a FakeTrackingStream at 1 kHz with 8 instruments, against a bare loop (due += 1 ms and a
//     precise sleep) and against the same stream answering entry time + period (the rule the grid replaced),
//     in alternating 1 s windows, 5 s each. Goals: p99 of |interval - 1 ms| at most 1.5 x the bare loop's, and
//     the mean-interval error (median over 100-frame windows) at most 1/5 of the entry-anchored rule's.
//  3. The CPU path (a thread without a context, double elements, memory representation): the stream's CPU
//     time (every thread of the process) and wall time per frame, from 16^3 to 2048 x 2048 x 4, on its team
//     against one thread, rounds alternating; beside it the drawing alone (the six assignments, no copy), and
//     the same drawing split evenly over as many plain threads, awake, as the machine's ceiling for it. Goals:
//     no shape costs more than 1.2 x the one-thread CPU time; shapes of 8 MB or more draw at least 0.8 x the
//     CPUs as speed-up. And the team's start and end (CPU time per thread) against an element's cost, which
//     gives the work per thread below which a team costs a fifth more than one thread (the threshold).
#include "Host/config/Properties.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/GlImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/StreamUtils.h"
#include "Stream/imagemath/Expressions.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/imagemath/CpuTeam.h"
#include "bench/FrameStamps.h"
#include "tests/imagemath/ImageMathTestSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    using Stamps = Bench::FrameStamps;

    // The reference frame: what the stream draws into one working image, written as a plain sequence.
    void referenceFrame(SharedImage& image, int theta, Image::Location location)
    {
        constexpr double pi = 3.141592653589793;
        const ImageDescriptor d = image.descriptor();
        const int n = std::min(d.width, d.height);
        const double q = std::max(4.0, 0.1 * n);
        std::vector<unsigned long> indices;
        for (int c = 0; c < d.channels; ++c)
            indices.push_back(static_cast<unsigned long>(std::min(c, 3)));
        const std::array<double, 4> colour = {155.0, 80.0, 50.0, 100.0};
        const ImageMath::Coordinates<SharedImage> coordinates(image, ImageMath::PixelCoordinates);
        {
            ImageMath::Array<SharedImage> target(image);
            target = ImageMath::makeCheckerPattern(coordinates, 0.30000000000000004, q, 0.5, 100.0, d.channels);
        }
        const double big = 0.5 * std::sqrt(double(d.width) * d.width + double(d.height) * d.height + 1.0) *
                           (0.66 + 0.34 * std::sin(2 * theta * pi / 180));
        const double small = 6 * (1 + 0.3 * std::cos(3 * theta * pi / 180));
        const std::array<std::array<double, 3>, 5> centres = {{{960, 540, 0}, {100, 200, 0}, {1500, 90, 0},
                                                               {700, 1000, 0}, {1800, 800, 0}}};
        for (size_t i = 0; i < centres.size(); ++i)
        {
            const double r = i == 0 ? big : small;
            ImageMath::Array<SharedImage> target(image);
            if (const auto box = ImageMath::discOverlayBox(image, coordinates, centres[i], r * r, 0.7, 0.0))
                target.restrictTo(*box);
            target = ImageMath::makeDiscOverlay(image, coordinates, centres[i], r * r, r * r, 100.0, colour, indices,
                                                0.7, 0.0);
        }
        std::unique_ptr<SharedImage> clone = image.clone();
        clone->makeExclusive(location);
        benchmark::DoNotOptimize(clone);
    }

    void BM_FakeImageStream_FrameCost(benchmark::State& state)
    {
        const int channels = static_cast<int>(state.range(0));
        const auto representation = static_cast<FakeImageStream::EmittedImageRepresentation>(state.range(1));
        const Image::Location location =
            representation == FakeImageStream::MEM_IMAGE ? Image::MEMORY : Image::OPENGL;
        constexpr int framesPerRound = 15;
        constexpr int rounds = 3;
        double streamMs = 0, loopMs = 0;
        for (auto _ : state)
        {
            // The stream, drawing back to back (the rate gives a zero period).
            FakeImageStream stream(1920, 1080, 1, channels);
            Properties record;
            record.setParam("fps", 1e9);
            record.setParam("emittedImageRepresentation", static_cast<int>(representation));
            stream.configure(&record);
            Stamps stamps(stream);
            stream.openAsync().wait();

            // The reference on a thread of its own with its own context, as the stream's worker has.
            std::mutex mutex;
            std::condition_variable changed;
            int requested = 0, done = 0;
            bool quit = false;
            std::thread reference([&] {
                auto context = GL::ContextManager::get().createContext();
                if (context)
                    context->makeCurrent();
                const ImageDescriptor d(PixelType::UByte, 1920, 1080, 1, channels);
                SharedImage image(std::make_unique<GlImage>(d));
                for (int round = 0;; ++round)
                {
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        changed.wait(lock, [&] { return quit || requested > round; });
                        if (quit)
                            return;
                    }
                    const auto t0 = Clock::now();
                    for (int f = 0; f < framesPerRound; ++f)
                    {
                        referenceFrame(image, f, location);
                        GL::flush();
                    }
                    const double elapsed = ms(Clock::now() - t0);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        loopMs += elapsed;
                        ++done;
                    }
                    changed.notify_all();
                }
            });
            for (int round = 0; round < rounds; ++round)
            {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    ++requested;
                    changed.notify_all();
                    changed.wait(lock, [&] { return done > round; });
                }
                stamps.take();
                if (round == 0)
                    stream.startAsync().wait();
                else
                    stream.resumeAsync().wait();
                // One frame more than counted: the intervals between framesPerRound + 1 stamps.
                stamps.waitFor(framesPerRound + 2);
                stream.pauseAsync().wait();
                const auto s = stamps.take();
                streamMs += ms(s[framesPerRound + 1] - s[1]);
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                quit = true;
            }
            changed.notify_all();
            reference.join();
            stream.closeAsync().wait();
        }
        const double frames = static_cast<double>(framesPerRound * rounds) * static_cast<double>(state.iterations());
        state.counters["stream_ms_per_frame"] = streamMs / frames;
        state.counters["loop_ms_per_frame"] = loopMs / frames;
        state.counters["ratio_stream_over_loop"] = streamMs / loopMs;
    }
    BENCHMARK(BM_FakeImageStream_FrameCost)
        ->ArgNames({"channels", "representation"})
        ->Args({1, FakeImageStream::MEM_IMAGE})
        ->Args({4, FakeImageStream::MEM_IMAGE})
        ->Args({1, FakeImageStream::GL_IMAGE})
        ->Args({4, FakeImageStream::GL_IMAGE})
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();

    // The rule the grid replaced: the next call at entry time + period.
    class EntryAnchoredTrackingStream : public FakeTrackingStream
    {
    public:
        using FakeTrackingStream::FakeTrackingStream;

    protected:
        NextCall doWork() override
        {
            const auto entry = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            FakeTrackingStream::doWork();
            return std::optional<TimePoint>(entry + std::chrono::microseconds(1000));
        }
    };

    struct PacingStats
    {
        std::vector<double> deviations;   // |interval - 1 ms|, in us
        std::vector<double> windowErrors; // |mean interval - 1 ms| over 100-frame windows, in us
        void add(const std::vector<Clock::time_point>& stamps)
        {
            for (size_t i = 1; i < stamps.size(); ++i)
                deviations.push_back(std::fabs(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count() - 1000.0));
            for (size_t i = 0; i + 100 < stamps.size(); i += 100)
                windowErrors.push_back(
                    std::fabs(std::chrono::duration<double, std::micro>(stamps[i + 100] - stamps[i]).count() / 100.0 - 1000.0));
        }
        static double quantile(std::vector<double> v, double q)
        {
            if (v.empty())
                return 0;
            const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
            std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
            return v[k];
        }
    };

    void BM_FakeTrackingStream_Pacing1kHz(benchmark::State& state)
    {
        PacingStats ours, bare, entryAnchored;
        for (auto _ : state)
        {
            auto make = [](FakeTrackingStream& s) {
                Properties record;
                record.setParam("fps", 1000.0);
                s.configure(&record);
                for (int i = 0; i < 8; ++i)
                    s.addDevice(std::make_unique<FakeTrackingStream::OscillatingDevice>(
                        Eigen::Vector3d(i, 0, 0), Eigen::Vector3d::UnitX(), 1.0 + i));
                s.openAsync().wait();
            };
            FakeTrackingStream grid("grid");
            EntryAnchoredTrackingStream anchored("entry");
            make(grid);
            make(anchored);
            Stamps gridStamps(grid), anchoredStamps(anchored);
            auto window = [](Stream& s, Stamps& stamps, PacingStats& stats) {
                stamps.take();
                s.startAsync().wait();
                const auto end = Clock::now() + std::chrono::seconds(1);
                // The window's own length is the measurement; the stream's frames arrive meanwhile.
                StreamUtils::preciseSleep(end - Clock::now());
                s.stopAsync().wait();
                stats.add(stamps.take());
            };
            for (int w = 0; w < 5; ++w)
            {
                window(grid, gridStamps, ours);
                window(anchored, anchoredStamps, entryAnchored);
                std::vector<Clock::time_point> stamps;
                stamps.reserve(1100);
                auto due = Clock::now();
                const auto end = due + std::chrono::seconds(1);
                while (due < end)
                {
                    due += std::chrono::milliseconds(1);
                    StreamUtils::preciseSleep(due - Clock::now());
                    stamps.push_back(Clock::now());
                }
                bare.add(stamps);
            }
            grid.closeAsync().wait();
            anchored.closeAsync().wait();
        }
        const double p99Ours = PacingStats::quantile(ours.deviations, 0.99);
        const double p99Bare = PacingStats::quantile(bare.deviations, 0.99);
        const double meanOurs = PacingStats::quantile(ours.windowErrors, 0.5);
        const double meanAnchored = PacingStats::quantile(entryAnchored.windowErrors, 0.5);
        state.counters["p99_dev_us_stream"] = p99Ours;
        state.counters["p99_dev_us_bare"] = p99Bare;
        state.counters["p99_ratio_stream_over_bare"] = p99Bare > 0 ? p99Ours / p99Bare : 0;
        state.counters["mean_err_us_stream"] = meanOurs;
        state.counters["mean_err_us_entry_anchored"] = meanAnchored;
        state.counters["mean_err_ratio_stream_over_entry"] = meanAnchored > 0 ? meanOurs / meanAnchored : 0;
    }
    BENCHMARK(BM_FakeTrackingStream_Pacing1kHz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    // CPU seconds of every thread of the process.
    double processCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    struct Cost
    {
        double wallMs = 0;
        double cpuMs = 0;
    };

    template <typename F>
    Cost measure(F&& f)
    {
        const double cpu0 = processCpuSeconds();
        const auto wall0 = Clock::now();
        f();
        return {ms(Clock::now() - wall0), (processCpuSeconds() - cpu0) * 1000.0};
    }

    const std::array<std::array<int, 4>, 8> kCpuShapes = {{{16, 16, 16, 1},
                                                          {32, 32, 32, 1},
                                                          {64, 64, 64, 1},
                                                          {256, 256, 1, 4},
                                                          {512, 512, 1, 4},
                                                          {128, 128, 128, 1},
                                                          {1024, 1024, 1, 4},
                                                          {2048, 2048, 1, 4}}};

    // The reference for the team's draw: the same draw split evenly beforehand over as many plain threads as
    // the team has, each drawing its own slab (a share of the slices, or of the rows of a single slice)
    // on one thread, all of them awake and released at once. What this reaches is what the machine gives for
    // this work (memory bandwidth, cores shared with the host); the team's speed-up below it is the team's own
    // cost: waking helpers that sleep, and sharing the rows out as they go.
    class PlainThreadsDraw
    {
    public:
        PlainThreadsDraw(const ImageDescriptor& d, int threads)
        {
            const bool bySlices = d.slices >= threads;
            for (int t = 0; t < threads; ++t)
            {
                ImageDescriptor slab = d;
                if (bySlices)
                    slab.slices = d.slices * (t + 1) / threads - d.slices * t / threads;
                else
                    slab.height = d.height * (t + 1) / threads - d.height * t / threads;
                m_images.push_back(ImageMathTest::memoryImage(slab));
                m_inputs.push_back(ImageMathTest::frameInputs(slab, 30));
            }
        }

        // Wall and CPU time from the release to the last thread's end.
        Cost run()
        {
            std::atomic<bool> go{false};
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (size_t t = 0; t < m_images.size(); ++t)
                threads.emplace_back([&, t] {
                    ImageMath::CpuTeam::ThreadLimit limit(1);
                    ++ready;
                    while (!go.load(std::memory_order_acquire))
                    {
                    }
                    ImageMathTest::assignChecker(*m_images[t], m_inputs[t]);
                    for (const ImageMathTest::Disc& disc : m_inputs[t].discs)
                        ImageMathTest::assignDiscInBox(*m_images[t], m_inputs[t], disc);
                });
            while (ready.load() < static_cast<int>(threads.size()))
            {
            }
            return measure([&] {
                go.store(true, std::memory_order_release);
                for (std::thread& thread : threads)
                    thread.join();
            });
        }

    private:
        std::vector<std::unique_ptr<SharedImage>> m_images;
        std::vector<ImageMathTest::FrameInputs> m_inputs;
    };

    void BM_FakeImageStream_CpuPathTeam(benchmark::State& state)
    {
        const auto& s = kCpuShapes[static_cast<size_t>(state.range(0))];
        const ImageDescriptor d(PixelType::Double, s[0], s[1], s[2], s[3]);
        FakeImageStream stream(1, 1, 1, 1);
        stream.setDescriptor(d);
        stream.setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE);
        if (stream.descriptor() != d)
        {
            state.SkipWithError("the shape was refused");
            return;
        }
        auto image = ImageMathTest::memoryImage(d);
        const ImageMathTest::FrameInputs in = ImageMathTest::frameInputs(d, 30);
        auto draw = [&] {
            ImageMathTest::assignChecker(*image, in);
            for (const ImageMathTest::Disc& disc : in.discs)
                ImageMathTest::assignDiscInBox(*image, in, disc);
        };
        const int cpus = ImageMath::CpuTeam::capacity();
        const int teamThreads = ImageMath::internal::teamThreads(static_cast<int64_t>(d.numElements()), cpus);
        PlainThreadsDraw plain(d, teamThreads);
        Cost one, team, drawOne, drawTeam, drawPlain;
        auto add = [](Cost& sum, const Cost& c) {
            sum.wallMs += c.wallMs;
            sum.cpuMs += c.cpuMs;
        };
        // Touches the working images and fills the pool of emitted images, as any frame after the first finds
        // them.
        benchmark::DoNotOptimize(stream.updateImage());
        for (auto _ : state)
        {
            {
                ImageMath::CpuTeam::ThreadLimit limit(1);
                add(one, measure([&] { benchmark::DoNotOptimize(stream.updateImage()); }));
                add(drawOne, measure(draw));
            }
            add(team, measure([&] { benchmark::DoNotOptimize(stream.updateImage()); }));
            add(drawTeam, measure(draw));
            add(drawPlain, plain.run());
        }
        const double k = static_cast<double>(state.iterations());
        state.counters["MB"] = static_cast<double>(d.numElements() * sizeof(double)) / 1e6;
        state.counters["cpus"] = cpus;
        state.counters["team_threads"] = teamThreads;
        state.counters["cpu1_ms"] = one.cpuMs / k;
        state.counters["cpuT_ms"] = team.cpuMs / k;
        state.counters["cpuT/cpu1"] = team.cpuMs / one.cpuMs;
        state.counters["frame_speedup"] = one.wallMs / team.wallMs;
        state.counters["draw_cpuT/cpu1"] = drawTeam.cpuMs / drawOne.cpuMs;
        state.counters["draw_speedup"] = drawOne.wallMs / drawTeam.wallMs;
        state.counters["draw_speedup/cpus"] = drawOne.wallMs / drawTeam.wallMs / cpus;
        state.counters["plain_speedup"] = drawOne.wallMs / drawPlain.wallMs;
        state.counters["draw_speedup/plain"] = drawPlain.wallMs / drawTeam.wallMs;
        state.counters["plain_cpu/cpu1"] = drawPlain.cpuMs / drawOne.cpuMs;
    }
    BENCHMARK(BM_FakeImageStream_CpuPathTeam)->DenseRange(0, 7)->MinTime(1.0)->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // The team's cost: a run over every CPU with next to no work (CPU time of all threads per thread), against
    // the one-thread CPU time of an element of the checker (1-channel doubles). The work per thread at which
    // the team's cost is a fifth of the work is the threshold the engine should use (kTeamElements).
    void BM_CpuTeam_Threshold(benchmark::State& state)
    {
        const int cpus = ImageMath::CpuTeam::capacity();
        const ImageDescriptor d(PixelType::Double, 256, 256, 1, 1);
        auto image = ImageMathTest::memoryImage(d);
        const ImageMathTest::FrameInputs in = ImageMathTest::frameInputs(d, 30);
        std::atomic<int64_t> sink{0};
        auto rows = [&](int64_t begin, int64_t end, int) { sink += end - begin; };
        double teamCpuMs = 0, elementCpuMs = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < 100; ++i)
                teamCpuMs += measure([&] { ImageMath::CpuTeam::run(cpus, 4 * cpus, 1, rows); }).cpuMs;
            ImageMath::CpuTeam::ThreadLimit limit(1);
            elementCpuMs += measure([&] { ImageMathTest::assignChecker(*image, in); }).cpuMs;
        }
        const double k = static_cast<double>(state.iterations());
        const double perThreadUs = teamCpuMs * 1000.0 / (100.0 * k) / cpus;
        const double elementNs = elementCpuMs * 1e6 / k / static_cast<double>(d.numElements());
        state.counters["cpus"] = cpus;
        state.counters["team_cpu_us_per_thread"] = perThreadUs;
        state.counters["element_ns"] = elementNs;
        state.counters["break_even_elements"] = 5.0 * perThreadUs * 1000.0 / elementNs;
        state.counters["kTeamElements"] = static_cast<double>(ImageMath::internal::kTeamElements);
    }
    BENCHMARK(BM_CpuTeam_Threshold)->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
