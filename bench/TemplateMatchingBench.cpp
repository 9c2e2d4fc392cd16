// Template matching costs, each next to its reference in the same run:
//   BM_TemplateMatch_Match: ImageTemplate::match on 640 x 480 8-bit images (1 and 3 channels; the whole image
//     and four regions) against a hand-written two-pass double NCC over the same elements. Goal: ratio (ours /
//     reference) at most 0.6: one exact integer pass replaces two floating-point passes.
//   BM_TemplateMatch_Compute: ImageTemplateMatchingAlgorithm::compute() in matching mode with 8 templates
//     against 8 match calls on the same frame. Goal: ratio at most 1.1: the frame is shared, not copied, and the
//     loop adds only bookkeeping.
// Afterwards bench/ncc_numpy.py times numpy's two-pass NCC on the same images (another process) and the ratio
// of its time per match to ours is printed, for information.
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/templatematch/ImageTemplate.h"
#include "Host/testing/TestPaths.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    // This thread's CPU time: the machine is shared, and wall time would count other processes' turns.
    struct Clock
    {
        using duration = std::chrono::nanoseconds;
        using time_point = std::chrono::time_point<Clock, duration>;
        // Stands still while the thread is blocked or preempted. Only work done on the calling
        // thread is counted, so both sides of a comparison must run on it.
        static time_point now()
        {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
        }
    };
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;

    // Upper bounds are exclusive where runsOf() reads them. Regions a and b overlap in x 150 to
    // 199, y 100 to 149, and b and c in x 300 to 399, y 250 to 299, so the union is smaller than
    // the sum of the areas.
    const std::vector<ImageTemplate::Region>& fourRegions()
    {
        static const std::vector<ImageTemplate::Region> regions = {
            {"a", {10, 10}, {200, 150}},
            {"b", {150, 100}, {400, 300}},
            {"c", {300, 250}, {630, 470}},
            {"d", {0, 400}, {100, 480}},
        };
        return regions;
    }

    // The same seed and channel count give the same bytes on each call. compareWithNumpy() relies
    // on this to rebuild the images that were timed here instead of keeping them.
    std::unique_ptr<TypedImage<unsigned char>> noise(int channels, unsigned seed)
    {
        std::mt19937 rng(seed);
        auto image = std::make_unique<TypedImage<unsigned char>>(kWidth, kHeight, 1, channels);
        for (size_t i = 0; i < image->storageSize(); ++i)
            image->pointer()[i] = static_cast<unsigned char>(rng() & 0xff);
        return image;
    }

    // The template plus bounded noise: a frame that correlates with it.
    std::unique_ptr<TypedImage<unsigned char>> nearCopy(const TypedImage<unsigned char>& of, unsigned seed)
    {
        std::mt19937 rng(seed);
        auto image = std::make_unique<TypedImage<unsigned char>>(kWidth, kHeight, 1, of.descriptor().channels);
        // The offset lies between -30 and 30. The draw is converted to int before 30 is
        // subtracted, as unsigned arithmetic would wrap below zero. Clamping handles the ends: 10
        // with offset -20 gives 0, and 250 with offset 30 gives 255.
        for (size_t i = 0; i < image->storageSize(); ++i)
            image->pointer()[i] = static_cast<unsigned char>(std::clamp(int(of.pointer()[i]) + int(rng() % 61) - 30, 0, 255));
        return image;
    }

    // Both values count elements, not pixels, so a run can be applied directly to the image
    // pointer for either channel count.
    struct Run
    {
        size_t first;
        size_t count;
    };

    // The element runs of the union of the regions (the whole image without regions), made once.
    std::vector<Run> runsOf(const std::vector<ImageTemplate::Region>& regions, int channels)
    {
        std::vector<Run> runs;
        const size_t c = static_cast<size_t>(channels);
        if (regions.empty())
            return {{0, static_cast<size_t>(kWidth) * kHeight * c}};
        for (int y = 0; y < kHeight; ++y)
        {
            // A mask per row merges overlapping regions, so a shared pixel is counted once. In row
            // 120, region a covers columns 10 to 199 and b covers 150 to 399, which gives one run
            // of 390 pixels; row 420 gives two runs, from d and c.
            std::vector<char> in(kWidth, 0);
            for (const auto& r : regions)
                if (y >= r.lower.y() && y < r.upper.y())
                    for (int x = std::max(0, r.lower.x()); x < std::min(kWidth, r.upper.x()); ++x)
                        in[static_cast<size_t>(x)] = 1;
            for (int x = 0; x < kWidth;)
            {
                if (!in[static_cast<size_t>(x)])
                {
                    ++x;
                    continue;
                }
                int end = x;
                while (end < kWidth && in[static_cast<size_t>(end)])
                    ++end;
                // Scaling by the channel count turns pixels into interleaved elements. The run in
                // row 120 starts at pixel 120 * 640 + 10 = 76810; with 3 channels that is element
                // 230430 with a count of 1170.
                runs.push_back({(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * c,
                                static_cast<size_t>(end - x) * c});
                x = end;
            }
        }
        return runs;
    }

    // The plain two-pass NCC in double precision.
    double referenceNcc(const unsigned char* t, const unsigned char* f, const std::vector<Run>& runs)
    {
        // The means must be complete before the second pass can form deviations from them, which
        // is why the elements are read twice.
        double st = 0, sf = 0;
        size_t n = 0;
        for (const Run& run : runs)
            for (size_t i = run.first; i < run.first + run.count; ++i)
            {
                st += t[i];
                sf += f[i];
            }
        for (const Run& run : runs)
            n += run.count;
        const double mt = st / static_cast<double>(n), mf = sf / static_cast<double>(n);
        double stt = 0, sff = 0, stf = 0;
        for (const Run& run : runs)
            for (size_t i = run.first; i < run.first + run.count; ++i)
            {
                const double a = t[i] - mt, b = f[i] - mf;
                stt += a * a;
                sff += b * b;
                stf += a * b;
            }
        // Needs at least one element and some variation in both images, which the noise provides;
        // a constant image would make the denominator zero.
        return stf / std::sqrt(stt * sff);
    }

    double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    // Ours per match, by case name, for the comparison with numpy.
    std::map<std::string, double>& oursMsPerMatch()
    {
        // Filled by BM_TemplateMatch_Match and read by compareWithNumpy() after the benchmarks
        // have run. A static local lives until the program ends, so the returned reference stays
        // valid between the two.
        static std::map<std::string, double> results;
        return results;
    }

    // Gives names such as "3ch-regions". They are the keys by which the lines of the numpy script
    // are matched to our results, so both sides must spell them alike.
    std::string caseName(int channels, bool regions)
    {
        return std::to_string(channels) + "ch-" + (regions ? "regions" : "whole");
    }

    void BM_TemplateMatch_Match(benchmark::State& state)
    {
        const int channels = static_cast<int>(state.range(0));
        const bool withRegions = state.range(1) != 0;
        // Seeds 1 and 2 are repeated in compareWithNumpy(); changing them in one place only would
        // make the two time different images.
        auto templ = noise(channels, 1);
        auto frame = nearCopy(*templ, 2);
        const std::vector<Run> runs = runsOf(withRegions ? fourRegions() : std::vector<ImageTemplate::Region>{}, channels);
        // The matcher gets a clone because the reference below still reads templ.
        ImageTemplate matcher(templ->clone(), ImageTemplate::NORMALIZED_CROSS_CORRELATION, 1.0);
        if (withRegions)
            matcher.regions = fourRegions();
        // The benchmark is registered with a single iteration, so this loop supplies the
        // repetitions: 100 interleaved pairs per case.
        constexpr int rounds = 100;
        double oursMs = 0, referenceMs = 0, ours = 0, reference = 0;
        for (auto _ : state)
            for (int r = 0; r < rounds; ++r)
            {
                auto t0 = Clock::now();
                ours = matcher.match(*frame);
                auto t1 = Clock::now();
                reference = referenceNcc(templ->pointer(), frame->pointer(), runs);
                auto t2 = Clock::now();
                // Placed after t2, so keeping the results alive costs neither side any measured
                // time.
                benchmark::DoNotOptimize(ours);
                benchmark::DoNotOptimize(reference);
                oursMs += ms(t1 - t0);
                referenceMs += ms(t2 - t1);
            }
        const double calls = rounds * static_cast<double>(state.iterations());
        state.counters["ours_ms_per_match"] = oursMs / calls;
        state.counters["reference_ms_per_match"] = referenceMs / calls;
        state.counters["ratio_ours_over_reference"] = oursMs / referenceMs;
        // Both scores are published so that a reader can check that the two sides computed the
        // same quantity.
        state.counters["ours"] = ours;
        state.counters["reference"] = reference;
        oursMsPerMatch()[caseName(channels, withRegions)] = oursMs / calls;
    }
    BENCHMARK(BM_TemplateMatch_Match)
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({3, 0})
        ->Args({3, 1})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // Serves only as the source named in the stream data. It is not opened or started here; the
    // benchmark passes frames to the algorithm itself.
    class BenchImageStream : public ImageStream
    {
    public:
        BenchImageStream() : ImageStream("bench") {}

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    void BM_TemplateMatch_Compute(benchmark::State& state)
    {
        // Declared before the algorithm, which holds a pointer to it, and therefore destroyed
        // after it.
        BenchImageStream stream;
        ImageTemplateMatchingAlgorithm algorithm(&stream);
        for (unsigned i = 0; i < 8; ++i)
        {
            // addImageTemplate() takes no image, so the frame must be handed over first. Seeds 10
            // to 17 give eight different templates.
            algorithm.onStreamData(std::make_shared<ImageStreamData>(&stream, std::make_unique<SharedImage>(noise(1, 10 + i))));
            algorithm.addImageTemplate();
        }
        // Derived from seed 13, the fourth template, so one template correlates with the frame and
        // the other seven are unrelated noise.
        auto frameImage = std::make_shared<SharedImage>(nearCopy(*noise(1, 13), 3));
        algorithm.onStreamData(std::make_shared<ImageStreamData>(&stream, frameImage));
        // Switched on last, so that none of the set-up calls above run in matching mode.
        algorithm.setMatching(true);
        // Refers into frameImage, which stays alive until the function returns.
        const MemImage& frame = *frameImage->mem();
        constexpr int rounds = 30;
        double computeMs = 0, loopMs = 0, sink = 0;
        for (auto _ : state)
            for (int r = 0; r < rounds; ++r)
            {
                auto t0 = Clock::now();
                algorithm.compute();
                auto t1 = Clock::now();
                // Uses the algorithm's own template objects, so both sides match identical
                // templates against the same frame and differ only in what compute() adds.
                for (const auto& t : algorithm.imageTemplates())
                    sink += t->match(frame);
                auto t2 = Clock::now();
                computeMs += ms(t1 - t0);
                loopMs += ms(t2 - t1);
            }
        benchmark::DoNotOptimize(sink);
        state.counters["compute_ms"] = computeMs / (rounds * static_cast<double>(state.iterations()));
        state.counters["eight_matches_ms"] = loopMs / (rounds * static_cast<double>(state.iterations()));
        state.counters["ratio_compute_over_matches"] = computeMs / loopMs;
        state.counters["status"] = algorithm.status();
    }
    BENCHMARK(BM_TemplateMatch_Compute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

    // Writes the bare elements without a header, so the reader must know size and channel count. A
    // partial write counts as failure.
    bool writeRaw(const QString& path, const TypedImage<unsigned char>& image)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) &&
               file.write(reinterpret_cast<const char*>(image.pointer()), static_cast<qint64>(image.storageSize())) ==
                   static_cast<qint64>(image.storageSize());
    }

    // numpy on the same images, in another process.
    void compareWithNumpy()
    {
        // The directory is removed when this function returns, which is after the process has been
        // waited for.
        QTemporaryDir dir;
        if (!dir.isValid())
            return;
        for (int channels : {1, 3})
        {
            auto templ = noise(channels, 1);
            auto frame = nearCopy(*templ, 2);
            writeRaw(dir.filePath(QString("template-%1.raw").arg(channels)), *templ);
            writeRaw(dir.filePath(QString("frame-%1.raw").arg(channels)), *frame);
        }
        QProcess process;
        // Arguments go as a list without a shell, so paths with spaces need no quoting.
        process.start("/usr/bin/python3", {QString::fromStdString(Testing::sourcePath("bench/ncc_numpy.py")), dir.path()});
        // Covers a process that fails to start, one still running after 120 s, and one that
        // reports an error through its exit code. The benchmark results are already printed by
        // then, so the program just goes on.
        if (!process.waitForFinished(120000) || process.exitCode() != 0)
        {
            std::printf("numpy comparison did not run: %s\n", process.readAllStandardError().constData());
            return;
        }
        std::printf("\nnumpy (two-pass float64, another process) against ImageTemplate::match:\n");
        for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        {
            const QList<QByteArray> parts = line.trimmed().split(' ');
            // Accepts only lines made of a case name and a time in milliseconds; the empty piece
            // after the final line break is dropped here too.
            if (parts.size() != 2)
                continue;
            const std::string name = parts[0].toStdString();
            const double numpyMs = parts[1].toDouble();
            const auto ours = oursMsPerMatch().find(name);
            // A case has no entry when a benchmark filter on the command line left it out.
            if (ours == oursMsPerMatch().end())
                continue;
            std::printf("  %-12s numpy %.3f ms/match, ours %.3f ms/match, ratio numpy/ours %.2f\n", name.c_str(),
                        numpyMs, ours->second, numpyMs / ours->second);
        }
    }
}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the benchmarks, as they fill the table of our times that is compared here.
    compareWithNumpy();
    return 0;
}
