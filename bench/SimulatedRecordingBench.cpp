// A simulated 1920x1080 RGBA stream, emitting main-memory frames read back from its textures, recorded into
// memory by an image recorder that keeps every frame: so every frame is read into a newly allocated 8 MB image.
// Measured: the emitting thread's CPU time per frame (read on that thread at each frame; the first frame, which
// builds the shaders, is not counted), drawing back to back. Reference, in the same run: a plain loop that
// allocates an uninitialised 8 MB buffer, copies a frame into it and keeps it; and the same loop with the buffer
// zero-filled at allocation (what clearing a frame before overwriting it costs), and the stream unrecorded
// (its images come back to its pool: the drawing and reading alone, printed apart). Both sides keep what they
// allocate, so both pay the first touch of every page; large blocks are mapped afresh for each allocation
// (fixed mmap threshold), so neither side reuses pages the other touched. Three interleaved rounds of 30
// frames, medians. Goal: ratio (stream / uninitialised loop) at most 1.2.
#include "Host/config/Properties.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/sources/FakeImageStream.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

using namespace Veltrano;

namespace
{
    constexpr int kWidth = 1920, kHeight = 1080, kChannels = 4;
    constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * kChannels;
    constexpr int kFrames = 30;
    constexpr int kRounds = 3;

    // CPU seconds per frame of the stream's emitting thread; 0 when the frames did not come. Unrecorded, the
    // stream's pool gets every image back: what drawing and reading a frame cost without any allocation.
    double streamRound(bool recorded)
    {
        FakeImageStream stream(kWidth, kHeight, 1, kChannels);
        Properties record;
        record.setParam("fps", 1e9);
        record.setParam("emittedImageRepresentation", static_cast<int>(FakeImageStream::MEM_IMAGE));
        stream.configure(&record);
        ImageStreamRecorder recorder(stream);
        recorder.setMaxImagesKeptInMemory(-1);

        // Connected after the recorder: between two calls lies one whole frame of the emitting thread.
        struct Watch : SignalReceiver
        {
            std::mutex mutex;
            std::vector<double> cpu;
            std::promise<void> done;
            ~Watch() override { disconnectAll(); }
        } watch;
        stream.signalStreamData.connect(&watch, [&watch](const std::shared_ptr<const StreamData>&) {
            const double now = Bench::threadCpuSeconds();
            std::lock_guard<std::mutex> lock(watch.mutex);
            watch.cpu.push_back(now);
            if (watch.cpu.size() == kFrames + 1)
                watch.done.set_value();
        });
        std::future<void> done = watch.done.get_future();
        stream.openAsync().wait();
        if (recorded)
            recorder.start();
        stream.startAsync().wait();
        const bool came = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        stream.stopAsync().wait();
        if (recorded)
            recorder.stop();
        stream.closeAsync().wait();
        watch.disconnectAll();
        std::lock_guard<std::mutex> lock(watch.mutex);
        if (!came || (recorded && recorder.recordedSamples() < kFrames + 1))
            return 0.0;
        return (watch.cpu[kFrames] - watch.cpu[0]) / kFrames;
    }

    // CPU seconds per frame of allocating a buffer (uninitialised or zero-filled), copying a frame into it and
    // keeping it.
    double loopRound(const std::vector<uint8_t>& frame, bool zeroed)
    {
        std::vector<std::unique_ptr<uint8_t[]>> kept;
        kept.reserve(kFrames);
        const double from = Bench::threadCpuSeconds();
        for (int i = 0; i < kFrames; ++i)
        {
            std::unique_ptr<uint8_t[]> buffer(zeroed ? new uint8_t[kFrameBytes]() : new uint8_t[kFrameBytes]);
            std::memcpy(buffer.get(), frame.data(), kFrameBytes);
            benchmark::DoNotOptimize(buffer.get());
            kept.push_back(std::move(buffer));
        }
        benchmark::ClobberMemory();
        return (Bench::threadCpuSeconds() - from) / kFrames;
    }

    void BM_SimulatedStreamRecordedToMemory(benchmark::State& state)
    {
        // A fixed threshold also turns off glibc's habit of raising it after a large block is freed, which
        // would let one side's blocks come from heap pages the other side has touched already.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        std::vector<uint8_t> frame(kFrameBytes);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 31);
        std::vector<double> stream, unrecorded, uninitialised, zeroed;
        for (auto _ : state)
        {
            for (int round = 0; round < kRounds; ++round)
            {
                const double ours = streamRound(true);
                if (ours <= 0.0)
                {
                    state.SkipWithError("the simulated stream's frames were not all recorded");
                    return;
                }
                stream.push_back(ours);
                unrecorded.push_back(streamRound(false));
                uninitialised.push_back(loopRound(frame, false));
                zeroed.push_back(loopRound(frame, true));
            }
        }
        const double oursMs = Bench::median(stream) * 1e3;
        const double loopMs = Bench::median(uninitialised) * 1e3;
        const double zeroedMs = Bench::median(zeroed) * 1e3;
        state.counters["stream_cpu_ms_per_frame"] = oursMs;
        state.counters["loop_cpu_ms_per_frame"] = loopMs;
        state.counters["zeroed_loop_cpu_ms_per_frame"] = zeroedMs;
        state.counters["unrecorded_stream_cpu_ms_per_frame"] = Bench::median(unrecorded) * 1e3;
        state.counters["ratio_stream_over_loop"] = loopMs > 0 ? oursMs / loopMs : 0;
        state.counters["ratio_zeroed_loop_over_loop"] = loopMs > 0 ? zeroedMs / loopMs : 0;
    }
    BENCHMARK(BM_SimulatedStreamRecordedToMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
