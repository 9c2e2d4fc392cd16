// The stream algorithm executor, each case measured against its reference in the same run.
// 1. BM_Executor_QueuedEmitterCost: the emitting thread's cost per frame in queued mode (frame check, shallow
//    clone, payload, enqueue; the processor is held, so every call also drops one waiting frame), 640 x 480 x 3
//    8-bit, against a memcpy of the frame's pixels. Goal <= 0.25: no pixel is copied.
// 2. BM_Executor_Inline/<images>: "forceBlocking" on a thread with a context, "Common Filters" (mean) on
//    640 x 480 8-bit frames of 1 and 3 images, against processImage on the same images in a plain loop.
//    Goal <= 1.05.
// 3. BM_Executor_QueuedThroughput: the same filter queued, the producer paced at twice the plain loop's rate for
//    2 s, against the plain loop's rate. Goal >= 0.95. Also prints emitted = processed + dropped + pending.
// 4. BM_Executor_IdleQueueLatency: reported, no goal: from handing one frame to an idle queue until its result
//    is emitted on the queue thread, the same filter on 640 x 480 8-bit images, p50 and p99 minus the plain
//    call's median.
#include "Host/algorithm/SequentialImageProcessor.h"
#include "Host/algorithm/processors/CommonFiltersAlgorithm.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/registry/StandInProcessing.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/processing/AlgorithmExecutorStream.h"
#include "Stream/processing/StreamAlgorithmExecutor.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Bench::BenchImageStream;
    using Bench::Clock;
    using Bench::nanoseconds;

    // The bytes follow a fixed formula, so each call with the same channel count yields identical
    // pixels and runs stay comparable. Byte i is (i * 31 + i / 128) modulo 256: byte 1 is 31, byte
    // 128 is 3969 modulo 256 = 129. The shift term keeps the pattern from repeating exactly every
    // 256 bytes.
    std::shared_ptr<SharedImage> randomImage(int channels)
    {
        auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 640, 480, 1, channels));
        auto* p = static_cast<unsigned char*>(image->mem()->rawPointer());
        for (size_t i = 0; i < image->mem()->storageSize(); ++i)
            p[i] = static_cast<unsigned char>(i * 31 + (i >> 7));
        // The loop wrote through a raw pointer, which the image cannot notice, so the change is
        // announced here, after the last write.
        image->setDirtyMem();
        return image;
    }

    // Wraps the given image pointers in a new frame object and touches no pixel itself, so the
    // benchmarks can emit the same images again and again.
    std::shared_ptr<ImageStreamData> frameOf(Stream* stream, const std::vector<std::shared_ptr<SharedImage>>& images)
    {
        SharedImageSet set;
        for (const auto& image : images)
            set.add(image);
        return std::make_shared<ImageStreamData>(stream, std::move(set));
    }

    // Holds every image until released; the executor's queue stays busy meanwhile.
    struct Hold
    {
        std::mutex mutex;
        std::condition_variable released;
        // Guarded by the mutex. It starts true, so a processor blocks on its first image until a
        // benchmark clears it.
        bool held = true;
    };
    // The factory creates the processor without arguments, so the benchmark and the processor meet
    // through this one static instance. Its construction on first use is thread-safe.
    Hold& hold()
    {
        static Hold h;
        return h;
    }
    class HoldingProcessor : public Algorithm, public SequentialImageProcessor
    {
    public:
        // Accepts whatever data it is given. A null out asks only for the answer; otherwise the
        // caller receives a raw pointer from new and has to take ownership.
        static bool createCompatible(const DataList&, Algorithm** out)
        {
            if (out)
                *out = new HoldingProcessor();
            return true;
        }
        void compute() override {}
        std::pair<std::shared_ptr<SharedImage>, DataComponentList> processImage(const SharedImage&,
                                                                                const DataComponentList&) override
        {
            std::unique_lock<std::mutex> lock(hold().mutex);
            // The predicate covers spurious wake-ups and a release that came before the wait. Once
            // held is false, later images pass straight through, so a remaining backlog drains
            // without further notifications.
            hold().released.wait(lock, [] { return !hold().held; });
            return {nullptr, DataComponentList()};
        }
    };

    void registerOnce()
    {
        // The benchmark library may call a benchmark function several times while it settles on an
        // iteration count, and every benchmark here calls this function, so the registration has
        // to be guarded against repetition.
        static std::once_flag once;
        std::call_once(once, [] {
            registerStandInProcessing();
            auto factory = std::make_unique<AlgorithmFactory>("Bench");
            // The first name is the one the emitter benchmark passes to setStreamAlgorithmName;
            // the two must stay equal.
            factory->registerAlgorithm<HoldingProcessor>("Holding", "Bench;Holding", {}, std::nullopt);
            FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
        });
    }

    // Fills the queue behind a blocked processor, then times batches of 64 hand-overs and 64
    // copies back to back. The library's own time also includes building the frames, so the
    // counters carry the result.
    void BM_Executor_QueuedEmitterCost(benchmark::State& state)
    {
        registerOnce();
        constexpr int batch = 64;
        BenchImageStream input;
        {
            // An earlier call of this function left held false at its end. It must be true again
            // before the first frame goes out, or the processor would not block and the queue
            // would run empty.
            std::lock_guard<std::mutex> lock(hold().mutex);
            hold().held = true;
        }
        auto executor = std::make_unique<StreamAlgorithmExecutor>(input);
        executor->setStreamAlgorithmName("Holding");
        auto image = randomImage(3);
        // The first frame creates the processor and holds the queue thread.
        input.emitFrame(frameOf(&input, {image}));
        std::vector<unsigned char> target(image->mem()->storageSize());
        double oursNs = 0;
        double copyNs = 0;
        for (auto _ : state)
        {
            // The frames are built before the clock starts, so their allocations do not count as
            // the emitter's cost.
            std::vector<std::shared_ptr<ImageStreamData>> frames;
            for (int f = 0; f < batch; ++f)
                frames.push_back(frameOf(&input, {image}));
            const auto t0 = Clock::now();
            // Calls the executor directly instead of going through the input stream, so the
            // interval covers only its own entry point.
            for (int f = 0; f < batch; ++f)
                executor->onStreamData(frames[static_cast<size_t>(f)]);
            const auto t1 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                std::memcpy(target.data(), image->mem()->rawPointer(), target.size());
                // Nobody reads the target, so without these two calls the compiler could drop the
                // copies and make the reference look free.
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
            }
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            copyNs += nanoseconds(t1, t2);
        }
        const double frames = static_cast<double>(state.iterations()) * batch;
        state.counters["emit_ns"] = oursNs / frames;
        state.counters["memcpy_ns"] = copyNs / frames;
        state.counters["ratio"] = copyNs > 0 ? oursNs / copyNs : 0.0;
        state.counters["dropped"] = static_cast<double>(executor->droppedFrames());
        {
            // Release comes before the executor is destroyed: its queue thread may still be
            // waiting in processImage, and nothing else would wake it. Changing the flag under the
            // mutex keeps the notification from falling between the waiter's check and its sleep.
            std::lock_guard<std::mutex> lock(hold().mutex);
            hold().held = false;
        }
        hold().released.notify_all();
        executor.reset();
    }
    BENCHMARK(BM_Executor_QueuedEmitterCost)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

    void BM_Executor_Inline(benchmark::State& state)
    {
        registerOnce();
        const int count = static_cast<int>(state.range(0));
        // Declared before the executor, so it is destroyed after it.
        std::unique_ptr<GL::Context> context = GL::ContextManager::get().createContext();
        BenchImageStream input;
        StreamAlgorithmExecutor executor(input);
        executor.forceBlocking.setValue(true);
        executor.setStreamAlgorithmName("Common Filters");
        std::atomic<uint64_t> received{0};
        auto counter = executor.outputStream()->signalStreamData.connect(
            [&received](std::shared_ptr<const StreamData>) { received.fetch_add(1); });
        std::vector<std::shared_ptr<SharedImage>> images;
        for (int i = 0; i < count; ++i)
            images.push_back(randomImage(1));
        input.emitFrame(frameOf(&input, images)); // creates the filter
        CommonFiltersAlgorithm plain;
        const DataComponentList none;
        double oursNs = 0;
        double plainNs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            // Building the frame is inside the timed interval here, unlike in the emitter
            // benchmark, so the ratio includes it.
            input.emitFrame(frameOf(&input, images));
            const auto t1 = Clock::now();
            for (const auto& image : images)
                benchmark::DoNotOptimize(plain.processImage(*image, none).first.get());
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            plainNs += nanoseconds(t1, t2);
        }
        // Time per frame, not per image: with three images, both this value and the plain one
        // cover three filter calls.
        state.counters["frame_us"] = oursNs / static_cast<double>(state.iterations()) / 1000.0;
        state.counters["plain_us"] = plainNs / static_cast<double>(state.iterations()) / 1000.0;
        state.counters["ratio"] = plainNs > 0 ? oursNs / plainNs : 0.0;
        // The extra one is the warm-up frame: 100 iterations must give 101 results. There is no
        // wait before the check, since inline frames are finished when emitFrame returns.
        if (received.load() != static_cast<uint64_t>(state.iterations()) + 1)
            state.SkipWithError("a frame was not emitted");
        // The callback refers to a local counter that is destroyed before the executor, so the
        // connection is cut first.
        counter->disconnect();
    }
    BENCHMARK(BM_Executor_Inline)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(1.0);

    void BM_Executor_QueuedThroughput(benchmark::State& state)
    {
        registerOnce();
        auto image = randomImage(1);
        CommonFiltersAlgorithm plain;
        const DataComponentList none;
        for (auto _ : state)
        {
            // The plain loop's rate.
            int plainFrames = 0;
            const auto p0 = Clock::now();
            while (Clock::now() - p0 < std::chrono::milliseconds(500))
            {
                benchmark::DoNotOptimize(plain.processImage(*image, none).first.get());
                ++plainFrames;
            }
            // The clock is read again so that the last call's overrun past 500 ms counts. For
            // example, 1000 calls in 0.5 s give 2000 per second, and the producer's period below
            // becomes 1 / 4000 s = 250 microseconds.
            const double plainRate = plainFrames / std::chrono::duration<double>(Clock::now() - p0).count();

            BenchImageStream input;
            StreamAlgorithmExecutor executor(input);
            executor.setStreamAlgorithmName("Common Filters");
            std::atomic<uint64_t> processed{0};
            auto counter = executor.outputStream()->signalStreamData.connect(
                [&processed](std::shared_ptr<const StreamData>) { processed.fetch_add(1); });
            input.emitFrame(frameOf(&input, {image})); // creates the filter
            // The warm-up result must have arrived before the counter is zeroed, or it could be
            // counted in the measured window.
            executor.waitUntilCompleted();
            processed = 0;
            const uint64_t droppedBefore = executor.droppedFrames();
            const auto period = std::chrono::duration<double>(1.0 / (2.0 * plainRate));
            uint64_t emitted = 0;
            const auto e0 = Clock::now();
            auto due = e0;
            while (Clock::now() - e0 < std::chrono::seconds(2))
            {
                input.emitFrame(frameOf(&input, {image}));
                ++emitted;
                // The deadline advances from the previous deadline, not from the present time.
                // After an oversleep the next sleep returns at once, so the producer catches up
                // and keeps its average rate.
                due += std::chrono::duration_cast<Clock::duration>(period);
                std::this_thread::sleep_until(due);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - e0).count();
            // Read before the wait below, so frames finished after the window do not raise the
            // rate. The total further down is read after the wait and includes them.
            const uint64_t processedInWindow = processed.load();
            const double rate = processedInWindow / seconds;
            executor.waitUntilCompleted();
            const uint64_t dropped = executor.droppedFrames() - droppedBefore;
            const uint64_t total = processed.load();
            // Pending is the remainder of the other three, so a frame that was neither processed
            // nor counted as dropped shows up there.
            std::cout << "emitted " << emitted << " = processed " << total << " + dropped " << dropped
                      << " + pending " << (emitted - total - dropped) << std::endl;
            state.counters["plain_fps"] = plainRate;
            state.counters["queued_fps"] = rate;
            state.counters["ratio"] = rate / plainRate;
            counter->disconnect();
        }
    }
    // One iteration already lasts about 2.5 s and measures its own rates, so the library is kept
    // from repeating it.
    BENCHMARK(BM_Executor_QueuedThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

    // Sorts its own copy, so the caller's order survives. The values must not be empty, because
    // size() - 1 would wrap. With 400 values, 0.5 picks index 200 and 0.99 index 396; the minimum
    // caps p = 1 at index 399.
    double percentile(std::vector<double> values, double p)
    {
        std::sort(values.begin(), values.end());
        const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
        return values[index];
    }

    void BM_Executor_IdleQueueLatency(benchmark::State& state)
    {
        registerOnce();
        constexpr int samples = 400;
        auto image = randomImage(1);
        CommonFiltersAlgorithm plain;
        const DataComponentList none;
        BenchImageStream input;
        StreamAlgorithmExecutor executor(input);
        executor.setStreamAlgorithmName("Common Filters");
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<Clock::time_point> arrival;
        auto counter = executor.outputStream()->signalStreamData.connect([&](std::shared_ptr<const StreamData>) {
            // Taken before locking, so a wait for the mutex does not lengthen the latency.
            const auto now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex);
                arrival = now;
            }
            arrived.notify_one();
        });
        // One frame through the executor; the time from the hand-over to the result, or nothing on time-out.
        auto latencyOfOne = [&]() -> std::optional<double> {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Must precede the emission: a leftover arrival from the previous frame would
                // satisfy the wait at once.
                arrival.reset();
            }
            auto frame = frameOf(&input, {image});
            const auto t0 = Clock::now();
            input.emitFrame(std::move(frame));
            std::unique_lock<std::mutex> lock(mutex);
            // The result may arrive before this wait begins; the predicate then sees the stored
            // time and returns without sleeping.
            if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return arrival.has_value(); }))
                return std::nullopt;
            // Uses the time stored by the callback, so this thread's own wake-up delay is not part
            // of the latency. The lock is still held while it is read.
            return nanoseconds(t0, *arrival);
        };
        if (!latencyOfOne()) // creates the filter
        {
            state.SkipWithError("no result");
            return;
        }
        std::vector<double> latencies;
        std::vector<double> plainTimes;
        for (auto _ : state)
        {
            for (int i = 0; i < samples; ++i)
            {
                // Long enough for the queue thread to finish the previous task and wait for work again.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const auto latency = latencyOfOne();
                if (!latency)
                {
                    state.SkipWithError("a result did not come");
                    break;
                }
                latencies.push_back(*latency);
                // The plain call is timed right after each queued one, so both sample sets see the
                // same machine conditions.
                const auto p0 = Clock::now();
                benchmark::DoNotOptimize(plain.processImage(*image, none).first.get());
                plainTimes.push_back(nanoseconds(p0, Clock::now()));
            }
        }
        counter->disconnect();
        // percentile needs at least one value. The plain times are filled in step with the
        // latencies, so this check covers both.
        if (latencies.empty())
            return;
        const double plainUs = percentile(plainTimes, 0.5) / 1000.0;
        const double p50 = percentile(latencies, 0.5) / 1000.0;
        const double p99 = percentile(latencies, 0.99) / 1000.0;
        state.counters["plain_us"] = plainUs;
        state.counters["latency_p50_us"] = p50;
        state.counters["latency_p99_us"] = p99;
        state.counters["extra_p50_us"] = p50 - plainUs;
        // Subtracts the plain median, not the plain p99, so spread in the filter's own run time
        // stays in this value.
        state.counters["extra_p99_us"] = p99 - plainUs;
    }
    BENCHMARK(BM_Executor_IdleQueueLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
