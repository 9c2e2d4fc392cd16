// The OpenPNP camera stream's capture thread on the fake openpnp-capture module (tests/video/support/
// FakeOpenPnpCaptureLibrary.cpp, mode "bench": one 1920x1080 camera with a new frame at every poll, each
// capture writing the whole 6 MB frame), loaded through the plug-in's run-time binding as the real library
// would be. Cost per frame of the capture thread (poll, capture, hand-over into a frame, emit to one slot that
// counts), as CPU time of that thread, against a plain loop on one thread making the same two calls into one
// reused buffer through the module's own symbols. Five interleaved rounds of 300 frames; medians.
// Goal: ratio (stream / loop) at most 1.15.
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include "Host/testing/TestPaths.h"
#include "Stream/core/StreamData.h"
#include "Stream/video/OpenPnpCaptureLibrary.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace
{
    using namespace Veltrano;
    constexpr int kRounds = 5;
    constexpr int kFrames = 300;
    constexpr uint32_t kWidth = 1920;
    constexpr uint32_t kHeight = 1080;

    double threadCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    std::string libraryPath()
    {
        return Testing::buildPath("lib/libFakeOpenPnpCaptureLibrary.so");
    }

    // CPU seconds of the capture thread from the first frame's emission to the last's, per frame.
    double streamRound()
    {
        VideoCameraStreamOpenPnp stream("fake-bench");
        if (!stream.setFormat(0) || !stream.openAsync().get())
            return 0.0;
        struct Counter : SignalReceiver
        {
            int frames = 0;
            double firstCpu = 0.0;
            std::promise<double> done;
            ~Counter() override { disconnectAll(); }
        } counter;
        stream.signalStreamData.connect(&counter, [&counter](const std::shared_ptr<const StreamData>&) {
            // Runs on the capture thread, so the thread's own clock is the capture thread's.
            const int n = ++counter.frames;
            if (n == 1)
                counter.firstCpu = threadCpuSeconds();
            else if (n == kFrames + 1)
                counter.done.set_value(threadCpuSeconds() - counter.firstCpu);
        });
        std::future<double> done = counter.done.get_future();
        stream.startAsync().get();
        const double cpu = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? done.get() : 0.0;
        stream.stopAsync().get();
        stream.closeAsync().get();
        return cpu / kFrames;
    }

    struct Calls
    {
        void* (*createContext)();
        uint32_t (*releaseContext)(void*);
        int32_t (*openStream)(void*, uint32_t, uint32_t);
        uint32_t (*closeStream)(void*, int32_t);
        uint32_t (*hasNewFrame)(void*, int32_t);
        uint32_t (*captureFrame)(void*, int32_t, void*, uint32_t);
    };

    // The same calls in a plain loop into one buffer, CPU seconds per frame.
    double loopRound(const Calls& calls)
    {
        void* context = calls.createContext();
        const int32_t stream = calls.openStream(context, 0, 0);
        std::vector<uint8_t> buffer(size_t(kWidth) * kHeight * 3);
        uint64_t checksum = 0;
        const double from = threadCpuSeconds();
        for (int frames = 0; frames < kFrames;)
        {
            if (!calls.hasNewFrame(context, stream))
                continue;
            if (calls.captureFrame(context, stream, buffer.data(), uint32_t(buffer.size())) != 0)
                break;
            checksum += buffer[0];
            ++frames;
        }
        const double cpu = threadCpuSeconds() - from;
        benchmark::DoNotOptimize(checksum);
        calls.closeStream(context, stream);
        calls.releaseContext(context);
        return cpu / kFrames;
    }

    void BM_OpenPnpCapture_FrameCost(benchmark::State& state)
    {
        auto* library = dynamic_cast<OpenPnpCaptureLibrary*>(OpenPnpCapture::instance().get());
        void* handle = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library || !handle)
        {
            state.SkipWithError("the fake openpnp-capture module did not load (build FakeOpenPnpCaptureLibrary)");
            return;
        }
        Calls calls{};
        calls.createContext = reinterpret_cast<decltype(calls.createContext)>(dlsym(handle, "Cap_createContext"));
        calls.releaseContext = reinterpret_cast<decltype(calls.releaseContext)>(dlsym(handle, "Cap_releaseContext"));
        calls.openStream = reinterpret_cast<decltype(calls.openStream)>(dlsym(handle, "Cap_openStream"));
        calls.closeStream = reinterpret_cast<decltype(calls.closeStream)>(dlsym(handle, "Cap_closeStream"));
        calls.hasNewFrame = reinterpret_cast<decltype(calls.hasNewFrame)>(dlsym(handle, "Cap_hasNewFrame"));
        calls.captureFrame = reinterpret_cast<decltype(calls.captureFrame)>(dlsym(handle, "Cap_captureFrame"));

        std::vector<double> ours;
        std::vector<double> loop;
        for (auto _ : state)
        {
            for (int round = 0; round < kRounds; ++round)
            {
                ours.push_back(streamRound());
                loop.push_back(loopRound(calls));
            }
        }
        dlclose(handle);
        const double oursMs = Bench::median(ours) * 1e3;
        const double loopMs = Bench::median(loop) * 1e3;
        state.counters["stream_cpu_ms_per_frame"] = oursMs;
        state.counters["loop_cpu_ms_per_frame"] = loopMs;
        state.counters["ratio_stream_over_loop"] = loopMs > 0 ? oursMs / loopMs : 0;
    }
    BENCHMARK(BM_OpenPnpCapture_FrameCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    // The binding looks for its library once, at its first use: point it at the fake module first.
    setenv(OpenPnpCaptureLibrary::kPathVariable, libraryPath().c_str(), 0);
    setenv("VELTRANO_FAKE_OPENPNP", "bench", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
