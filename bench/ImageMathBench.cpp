// The expression engine's CPU path against hand-written loops, in the same run, iteration by iteration:
//   engine  the checker pattern or the disc overlay tree assigned through Array<SharedImage> (no GL context:
//           the CPU path), tree conversion included;
//   mirror  the same per-element steps written out without expression templates: the same formula, the same
//           broadcast-cache lookup per element in the slot of the thread's number (asked once per thread), the
//           same store conversion;
//   ideal   each pixel computed once, its channels written;
//   floor   memset of the same bytes (checker), an in-place read-modify-write of every element (disc).
// Cases: 1920 x 1080 RGBA unsigned char at one thread, and a 256^3 float volume with one thread and with all
// threads, where the cache is also run without padding its slots. The engine alone on both shapes with one
// thread and with all gives the speed-ups, beside the pass's memory traffic alone on all threads (floor_all).
// Goals: engine / mirror <= 1.2 at one thread; volume T(1) / T(all) >= 0.8 x cores, 1920 x 1080 RGBA
// T(1) / T(all) >= 0.7 x cores (measure on a quiet machine: the ratio is the cores' share). Also: one simulated frame
// (checker and five discs) at 640 x 480 x 1 unsigned char on the CPU against the 33.3 ms of 30 Hz (goal < 50 %),
// and the same frame on the Mesa GPU path, first frame (compiling) against later frames.
#include "Stream/imagemath/Expressions.h"
#include "Stream/imagemath/CpuTeam.h"

#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/GlImage.h"
#include "Host/imagemath/GpuEvaluator.h"
#include "tests/imagemath/ImageMathTestSupport.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstring>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::ImageMath;
using namespace Veltrano::ImageMath::internal;
using namespace Veltrano::ImageMathTest;

namespace
{
    using Clock = std::chrono::steady_clock;

    double milliseconds(Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }

    // The mirror asks for the thread number once per thread, as the engine does: through a pointer, so that it
    // is a call as in the engine and not GCC's builtin.
    int (*volatile const threadNumber)() = omp_get_thread_num;

    // The cache slot without padding: four share a cache line.
    struct PackedSlot
    {
        int64_t key = -1;
        double value = 0.0;
    };

    struct Checker
    {
        // The tree holds the cell size twice (the quotient and its truncation are separate nodes): so does the
        // mirror, so that it divides twice like the tree.
        double a = FrameInputs::amplitude, q = 10.0, q2 = 10.0, t = FrameInputs::threshold, s = FrameInputs::levelScale;
    };

    struct DiscParams
    {
        std::array<double, 3> m{};
        std::array<double, 3> m2{};    // the second copy of the centre, as in the tree
        double r2 = 1, r2d = 1, h = FrameInputs::shading, w = FrameInputs::weight, o = FrameInputs::outside;
        std::array<double, 4> colour = FrameInputs::colour;
        std::vector<unsigned long> idx;
    };

    inline float checkerSteps(int x, int y, int z, const Checker& p)
    {
        float n = 0.0f;
        const int u[3] = {x, y, z};
        for (int k = 0; k < 3; ++k)
        {
            const double r = u[k] / p.q;
            const float f = castToFloat(truncateToInt32(u[k] / p.q2));
            n = n + (r - static_cast<double>(f) > p.t ? 1.0f : 0.0f);
        }
        return n;
    }

    template <typename T, typename Slot>
    void mirrorChecker(T* buffer, const ImageDescriptor& d, const Checker& p, std::vector<Slot>& cache)
    {
        const int W = d.width, H = d.height, D = d.slices, Ch = d.channels;
        const int64_t P = sliceStride(d);
        const double shift = d.shift, scale = d.scale;
#pragma omp parallel if (D >= 9) default(none) shared(buffer, cache, p, W, H, D, Ch, P, shift, scale, threadNumber)
        {
            const size_t thread = static_cast<size_t>(threadNumber());
#pragma omp for schedule(static)
            for (int z = 0; z < D; ++z)
            {
                int64_t e = 0;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        for (int c = 0; c < Ch; ++c)
                        {
                            const int64_t i = z * P + e;
                            Slot& slot = cache[thread];
                            double v;
                            if (slot.key == i - c)
                                v = slot.value;
                            else
                            {
                                v = static_cast<double>(checkerSteps(x, y, z, p)) * p.s;
                                slot.key = i - c;
                                slot.value = v;
                            }
                            buffer[i] = storeElement<T>(p.a * v, shift, scale, false);
                            ++e;
                        }
            }
        }
    }

    template <typename T>
    void idealChecker(T* buffer, const ImageDescriptor& d, const Checker& p)
    {
        const int W = d.width, H = d.height, D = d.slices, Ch = d.channels;
#pragma omp parallel for if (D >= 9) schedule(static)
        for (int z = 0; z < D; ++z)
        {
            T* out = buffer + z * sliceStride(d);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                {
                    const T value =
                        storeElement<T>(p.a * (static_cast<double>(checkerSteps(x, y, z, p)) * p.s), d.shift, d.scale, false);
                    for (int c = 0; c < Ch; ++c)
                        *out++ = value;
                }
        }
    }

    inline double distance2(int x, int y, int z, const std::array<double, 3>& m)
    {
        const double dx = x - m[0], dy = y - m[1], dz = z - m[2];
        return (dx * dx + dy * dy) + dz * dz;
    }

    template <typename T, typename Slot>
    void mirrorDisc(T* buffer, const ImageDescriptor& d, const DiscParams& p, std::vector<Slot>& cache)
    {
        const int W = d.width, H = d.height, D = d.slices, Ch = d.channels;
        const int64_t P = sliceStride(d);
        const double shift = d.shift, scale = d.scale;
#pragma omp parallel if (D >= 9) default(none) shared(buffer, cache, p, W, H, D, Ch, P, shift, scale, threadNumber)
        {
            const size_t thread = static_cast<size_t>(threadNumber());
#pragma omp for schedule(static)
            for (int z = 0; z < D; ++z)
            {
                int64_t e = 0;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        for (int c = 0; c < Ch; ++c)
                        {
                            const int64_t i = z * P + e;
                            const double v = readElement(buffer[i], shift, scale, false);
                            double sel;
                            if (distance2(x, y, z, p.m) < p.r2)
                            {
                                Slot& slot = cache[thread];
                                double g;
                                if (slot.key == i - c)
                                    g = slot.value;
                                else
                                {
                                    g = (distance2(x, y, z, p.m2) / p.r2d) * p.h;
                                    slot.key = i - c;
                                    slot.value = g;
                                }
                                sel = g + p.colour[p.idx[static_cast<size_t>(c)]];
                            }
                            else
                                sel = p.o;
                            const double product = p.w * sel;
                            buffer[i] = storeElement<T>(v + product, shift, scale, false);
                            ++e;
                        }
            }
        }
    }

    template <typename T>
    void idealDisc(T* buffer, const ImageDescriptor& d, const DiscParams& p)
    {
        const int W = d.width, H = d.height, D = d.slices, Ch = d.channels;
#pragma omp parallel for if (D >= 9) schedule(static)
        for (int z = 0; z < D; ++z)
        {
            T* out = buffer + z * sliceStride(d);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                {
                    const double d2 = distance2(x, y, z, p.m);
                    const bool inside = d2 < p.r2;
                    const double g = inside ? (d2 / p.r2d) * p.h : 0.0;
                    for (int c = 0; c < Ch; ++c, ++out)
                    {
                        const double sel = inside ? g + p.colour[p.idx[static_cast<size_t>(c)]] : p.o;
                        const double product = p.w * sel;
                        *out = storeElement<T>(readElement(*out, d.shift, d.scale, false) + product, d.shift, d.scale,
                                               false);
                    }
                }
        }
    }

    template <typename T>
    void readModifyWrite(T* buffer, size_t n)
    {
#pragma omp parallel for schedule(static) if (n > (size_t(1) << 24))
        for (size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<T>(buffer[i] + T(1));
    }

    DiscParams discFor(const ImageDescriptor& d)
    {
        DiscParams p;
        p.m = {d.width / 2.0, d.height / 2.0, d.slices / 2.0};
        p.m2 = p.m;
        const double r = 0.3 * std::min({d.width, d.height, std::max(d.slices, d.width)});
        p.r2 = p.r2d = r * r;
        for (int c = 0; c < d.channels; ++c)
            p.idx.push_back(static_cast<unsigned long>(c));
        return p;
    }

    template <typename T>
    T* pointer(SharedImage& image)
    {
        return dynamic_cast<TypedImage<T>*>(image.sharedMem().get())->pointer();
    }

    void engineChecker(SharedImage& image, const Checker& p)
    {
        const Coordinates<SharedImage> coordinates(image, PixelCoordinates);
        Array<SharedImage> target(image);
        target = makeCheckerPattern(coordinates, p.a, p.q, p.t, p.s, image.descriptor().channels);
    }

    void engineDisc(SharedImage& image, const DiscParams& p)
    {
        const Coordinates<SharedImage> coordinates(image, PixelCoordinates);
        Array<SharedImage> target(image);
        target = makeDiscOverlay(image, coordinates, p.m, p.r2, p.r2d, p.h, p.colour, p.idx, p.w, p.o);
    }

    // Sets the calling thread's team size for the reference loops (OpenMP) and its team limit for the engine
    // (CpuTeam), and restores both.
    class Threads
    {
    public:
        explicit Threads(int n) : m_previous(omp_get_max_threads()), m_limit(n) { omp_set_num_threads(n); }
        ~Threads() { omp_set_num_threads(m_previous); }

    private:
        int m_previous;
        CpuTeam::ThreadLimit m_limit;
    };

    template <typename T>
    void runCase(benchmark::State& state, const ImageDescriptor& d, bool disc, int threads)
    {
        Threads count(threads);
        auto image = memoryImage(d);
        T* buffer = pointer<T>(*image);
        const size_t n = d.numElements();
        const Checker checker;
        const DiscParams params = discFor(d);
        std::vector<BroadcastCacheSlot> padded(static_cast<size_t>(omp_get_max_threads()));
        std::vector<PackedSlot> packed(static_cast<size_t>(omp_get_max_threads()));
        double engineMs = 0, mirrorMs = 0, packedMs = 0, idealMs = 0, floorMs = 0;
        for (auto _ : state)
        {
            for (auto& s : padded)
                s = BroadcastCacheSlot{};
            for (auto& s : packed)
                s = PackedSlot{};
            const auto t0 = Clock::now();
            disc ? engineDisc(*image, params) : engineChecker(*image, checker);
            const auto t1 = Clock::now();
            disc ? mirrorDisc(buffer, d, params, padded) : mirrorChecker(buffer, d, checker, padded);
            const auto t2 = Clock::now();
            disc ? mirrorDisc(buffer, d, params, packed) : mirrorChecker(buffer, d, checker, packed);
            const auto t3 = Clock::now();
            disc ? idealDisc(buffer, d, params) : idealChecker(buffer, d, checker);
            const auto t4 = Clock::now();
            if (disc)
                readModifyWrite(buffer, n);
            else
                std::memset(buffer, 1, n * sizeof(T));
            benchmark::DoNotOptimize(buffer);
            benchmark::ClobberMemory();
            const auto t5 = Clock::now();
            engineMs += milliseconds(t0, t1);
            mirrorMs += milliseconds(t1, t2);
            packedMs += milliseconds(t2, t3);
            idealMs += milliseconds(t3, t4);
            floorMs += milliseconds(t4, t5);
        }
        const double k = static_cast<double>(state.iterations());
        state.counters["threads"] = threads;
        state.counters["engine_ms"] = engineMs / k;
        state.counters["mirror_ms"] = mirrorMs / k;
        state.counters["engine/mirror"] = engineMs / mirrorMs;
        state.counters["engine/ideal"] = engineMs / idealMs;
        state.counters["engine/floor"] = engineMs / floorMs;
        if (d.slices >= 9)
            state.counters["unpadded/padded"] = packedMs / mirrorMs;
        state.SetBytesProcessed(static_cast<int64_t>(k * static_cast<double>(n * sizeof(T))));
    }

    const ImageDescriptor fullHd(PixelType::UByte, 1920, 1080, 1, 4);
    const ImageDescriptor volume(PixelType::Float, 256, 256, 256, 1);

    void BM_ImageMath_Checker_FullHdRgba(benchmark::State& state)
    {
        runCase<unsigned char>(state, fullHd, false, 1);
    }
    BENCHMARK(BM_ImageMath_Checker_FullHdRgba)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

    void BM_ImageMath_Disc_FullHdRgba(benchmark::State& state)
    {
        runCase<unsigned char>(state, fullHd, true, 1);
    }
    BENCHMARK(BM_ImageMath_Disc_FullHdRgba)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

    void BM_ImageMath_Checker_Volume(benchmark::State& state)
    {
        runCase<float>(state, volume, false, static_cast<int>(state.range(0)));
    }
    BENCHMARK(BM_ImageMath_Checker_Volume)->Arg(1)->Arg(omp_get_num_procs())->Unit(benchmark::kMillisecond)
        ->Iterations(3)->UseRealTime();

    void BM_ImageMath_Disc_Volume(benchmark::State& state)
    {
        runCase<float>(state, volume, true, static_cast<int>(state.range(0)));
    }
    BENCHMARK(BM_ImageMath_Disc_Volume)->Arg(1)->Arg(omp_get_num_procs())->Unit(benchmark::kMillisecond)
        ->Iterations(3)->UseRealTime();

    // The memory traffic of a pass alone, on every thread with the engine's rows and chunks: a fill of every
    // element (checker) or a read-modify-write of every element (disc).
    template <typename T>
    void parallelFloor(T* buffer, const ImageDescriptor& d, bool disc)
    {
        const int64_t rows = int64_t(d.height) * d.slices;
        const int64_t rowElements = int64_t(d.width) * d.channels;
        const int64_t chunk = rowsPerChunk(rows, rowElements, omp_get_max_threads());
#pragma omp parallel for schedule(dynamic, chunk)
        for (int64_t row = 0; row < rows; ++row)
        {
            T* p = buffer + row * rowElements;
            if (disc)
                for (int64_t i = 0; i < rowElements; ++i)
                    p[i] = static_cast<T>(p[i] + T(1));
            else
                std::memset(p, 1, static_cast<size_t>(rowElements) * sizeof(T));
        }
    }

    // The engine alone with one thread and with all, in one iteration, for the speedup. Beside them the floor of
    // the pass with all threads (parallelFloor), over the image as the one-thread pass leaves it (written by one
    // core), as the all-thread pass finds it: where Tall comes close to it, memory, not the cores, limits.
    template <typename T>
    void speedup(benchmark::State& state, const ImageDescriptor& shape)
    {
        const bool disc = state.range(0) != 0;
        auto image = memoryImage(shape);
        const Checker checker;
        const DiscParams params = discFor(shape);
        const int cores = omp_get_num_procs();
        double oneMs = 0, allMs = 0, floorMs = 0;
        for (auto _ : state)
        {
            {
                Threads one(1);
                const auto t0 = Clock::now();
                disc ? engineDisc(*image, params) : engineChecker(*image, checker);
                oneMs += milliseconds(t0, Clock::now());
            }
            {
                Threads all(cores);
                const auto t0 = Clock::now();
                disc ? engineDisc(*image, params) : engineChecker(*image, checker);
                allMs += milliseconds(t0, Clock::now());
            }
            {
                T* buffer = pointer<T>(*image);
                std::memset(buffer, 0, shape.numElements() * sizeof(T));
                Threads all(cores);
                const auto t0 = Clock::now();
                parallelFloor(buffer, shape, disc);
                benchmark::DoNotOptimize(buffer);
                benchmark::ClobberMemory();
                floorMs += milliseconds(t0, Clock::now());
            }
        }
        const double k = static_cast<double>(state.iterations());
        state.counters["cores"] = cores;
        state.counters["T1_ms"] = oneMs / k;
        state.counters["Tall_ms"] = allMs / k;
        state.counters["T1/Tall"] = oneMs / allMs;
        state.counters["T1/Tall/cores"] = oneMs / allMs / cores;
        state.counters["floor_all_ms"] = floorMs / k;
        state.counters["Tall/floor_all"] = allMs / floorMs;
    }

    void BM_ImageMath_VolumeSpeedup(benchmark::State& state)
    {
        speedup<float>(state, volume);
    }
    BENCHMARK(BM_ImageMath_VolumeSpeedup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

    void BM_ImageMath_FullHdSpeedup(benchmark::State& state)
    {
        speedup<unsigned char>(state, fullHd);
    }
    BENCHMARK(BM_ImageMath_FullHdSpeedup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

    // One simulated frame at 640 x 480 x 1 unsigned char: the checker, then five discs.
    void BM_ImageMath_SimulatedFrame_Cpu(benchmark::State& state)
    {
        const ImageDescriptor d(PixelType::UByte, 640, 480, 1, 1);
        auto image = memoryImage(d);
        const FrameInputs in = frameInputs(d, 30);
        double frameMs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            assignChecker(*image, in);
            for (const Disc& disc : in.discs)
                assignDisc(*image, in, disc);
            frameMs += milliseconds(t0, Clock::now());
        }
        const double ms = frameMs / static_cast<double>(state.iterations());
        state.counters["frame_ms"] = ms;
        state.counters["share_of_33.3ms"] = ms / (1000.0 / 30.0);
    }
    BENCHMARK(BM_ImageMath_SimulatedFrame_Cpu)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

    // The same frame on the GPU path (Mesa llvmpipe), finished before the clock stops: the first frame of
    // the run compiles its programs, later ones hit the cache. For information only.
    void BM_ImageMath_SimulatedFrame_Gpu(benchmark::State& state)
    {
        auto context = GL::ContextManager::get().createContext();
        if (!context)
        {
            state.SkipWithError("no OpenGL context");
            return;
        }
        const ImageDescriptor d(PixelType::UByte, 640, 480, 1, 1);
        auto image = std::make_unique<SharedImage>(std::make_unique<GlImage>(d));
        const FrameInputs in = frameInputs(d, 30);
        auto frame = [&] {
            const auto t0 = Clock::now();
            assignChecker(*image, in);
            for (const Disc& disc : in.discs)
                assignDisc(*image, in, disc);
            GL::finish();
            return milliseconds(t0, Clock::now());
        };
        // The benchmark function runs several times (to find the iteration count): the first frame of the process
        // is the one that compiles, and it is kept.
        static double firstMs = 0;
        static uint64_t compiled = 0;
        if (compiled == 0)
        {
            const uint64_t before = GpuEvaluator::programsCompiled();
            firstMs = frame();
            compiled = GpuEvaluator::programsCompiled() - before;
        }
        double laterMs = 0;
        for (auto _ : state)
            laterMs += frame();
        if (image->hasMem())
            state.SkipWithError("the GPU declined the frame");
        state.counters["first_frame_ms"] = firstMs;
        state.counters["later_frame_ms"] = laterMs / static_cast<double>(state.iterations());
        state.counters["programs_compiled_first"] = static_cast<double>(compiled);
        state.counters["first/later"] = firstMs / (laterMs / static_cast<double>(state.iterations()));
    }
    BENCHMARK(BM_ImageMath_SimulatedFrame_Gpu)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
