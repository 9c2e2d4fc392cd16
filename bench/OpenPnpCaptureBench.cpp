// The OpenPNP camera stream's capture thread on the fake openpnp-capture module (tests/video/support/
// FakeOpenPnpCaptureLibrary.cpp, mode "bench": one 1920x1080 camera with a new frame at every poll, each
// capture writing the whole 6 MB frame), loaded through the plug-in's run-time binding as the real library
// would be. Cost per frame of the capture thread (poll, capture, hand-over into a frame, emit to one slot that
// counts), as CPU time of that thread, against a plain loop on one thread making the same two calls into one
// reused buffer through the module's own symbols. Five interleaved rounds of 300 frames; medians.
// Goal: ratio (stream / loop) at most 1.15.
//
// CPU share of the capture thread on two cameras of the same module: camera A at 640x480, 30 fps, delivering
// on the clock (mode "two"), and the same camera stalling after its third frame (mode "stall"), each watched
// for 4 s after its third frame, three interleaved rounds, medians. The thread's CPU time is read through its
// CPU clock; the library's own work (the time spent inside its calls, read on the capture thread around each
// call) is printed apart. Goals: streaming, without the library's work, at most 1 % of a core; stalled at most
// 0.5 %. Reference, over the same spans: a thread that only sleeps 1 ms at a time (what the wake-ups alone cost
// here); printed: stalled / sleeping.
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include "Host/testing/TestPaths.h"
#include "Stream/core/StreamData.h"
#include "Stream/video/OpenPnpCaptureLibrary.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
    using namespace Veltrano;
    constexpr int kRounds = 5;
    constexpr int kFrames = 300;
    constexpr uint32_t kWidth = 1920;
    constexpr uint32_t kHeight = 1080;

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
                counter.firstCpu = Bench::threadCpuSeconds();
            else if (n == kFrames + 1)
                counter.done.set_value(Bench::threadCpuSeconds() - counter.firstCpu);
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
        const double from = Bench::threadCpuSeconds();
        for (int frames = 0; frames < kFrames;)
        {
            if (!calls.hasNewFrame(context, stream))
                continue;
            if (calls.captureFrame(context, stream, buffer.data(), uint32_t(buffer.size())) != 0)
                break;
            checksum += buffer[0];
            ++frames;
        }
        const double cpu = Bench::threadCpuSeconds() - from;
        benchmark::DoNotOptimize(checksum);
        calls.closeStream(context, stream);
        calls.releaseContext(context);
        return cpu / kFrames;
    }

    // The loaded library, with the CPU time the calling threads spend inside the two calls of the capture loop.
    class TimedCapture : public OpenPnpCapture
    {
    public:
        explicit TimedCapture(std::shared_ptr<OpenPnpCapture> library) : m_library(std::move(library)) {}
        double librarySeconds() const { return static_cast<double>(m_nanoseconds.load()) * 1e-9; }

        Context createContext() override { return m_library->createContext(); }
        void releaseContext(Context context) override { m_library->releaseContext(context); }
        uint32_t deviceCount(Context context) override { return m_library->deviceCount(context); }
        std::string deviceName(Context context, uint32_t device) override
        {
            return m_library->deviceName(context, device);
        }
        std::string deviceUniqueId(Context context, uint32_t device) override
        {
            return m_library->deviceUniqueId(context, device);
        }
        int32_t formatCount(Context context, uint32_t device) override
        {
            return m_library->formatCount(context, device);
        }
        bool formatInfo(Context context, uint32_t device, uint32_t format, FormatInfo& info) override
        {
            return m_library->formatInfo(context, device, format, info);
        }
        int32_t openStream(Context context, uint32_t device, uint32_t format) override
        {
            return m_library->openStream(context, device, format);
        }
        bool closeStream(Context context, int32_t stream) override { return m_library->closeStream(context, stream); }
        uint32_t hasNewFrame(Context context, int32_t stream) override
        {
            const double from = Bench::threadCpuSeconds();
            const uint32_t answer = m_library->hasNewFrame(context, stream);
            account(from);
            return answer;
        }
        int32_t captureFrame(Context context, int32_t stream, void* buffer, uint32_t bytes) override
        {
            const double from = Bench::threadCpuSeconds();
            const int32_t answer = m_library->captureFrame(context, stream, buffer, bytes);
            account(from);
            return answer;
        }

    private:
        void account(double from)
        {
            m_nanoseconds += static_cast<int64_t>((Bench::threadCpuSeconds() - from) * 1e9);
        }

        std::shared_ptr<OpenPnpCapture> m_library;
        std::atomic<int64_t> m_nanoseconds{0};
    };

    struct Share
    {
        double capture = 0.0;  // the capture thread's CPU seconds per second
        double library = 0.0;  // of which inside the library's calls
        double fps = 0.0;
        double sleeper = 0.0;  // the CPU seconds per second of a thread sleeping 1 ms at a time meanwhile
    };

    // Camera A's 640x480 format at 30 fps, in the module's mode, watched for `span` after its third frame.
    Share shareRound(TimedCapture& library, const char* mode, std::chrono::milliseconds span)
    {
        setenv("VELTRANO_FAKE_OPENPNP", mode, 1);
        VideoCameraStreamOpenPnp stream("fake-a");
        if (!stream.setFormat(1) || stream.format().width != 640 || stream.format().fps != 30.0 ||
            !stream.openAsync().get())
            return {};
        struct Watch : SignalReceiver
        {
            std::atomic<int> frames{0};
            clockid_t clock{};
            std::promise<void> third;
            ~Watch() override { disconnectAll(); }
        } watch;
        stream.signalStreamData.connect(&watch, [&watch](const std::shared_ptr<const StreamData>&) {
            // Runs on the capture thread.
            const int n = ++watch.frames;
            if (n == 1)
                pthread_getcpuclockid(pthread_self(), &watch.clock);
            if (n == 3)
                watch.third.set_value();
        });
        std::future<void> third = watch.third.get_future();
        stream.startAsync().get();
        Share share;
        if (third.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        {
            auto cpu = [&watch] {
                timespec now{};
                clock_gettime(watch.clock, &now);
                return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
            };
            const auto from = std::chrono::steady_clock::now();
            const double cpuFrom = cpu();
            const double libraryFrom = library.librarySeconds();
            const int framesFrom = watch.frames.load();
            // The reference: what waking every millisecond alone costs on this machine, over the same span.
            double sleeper = 0.0;
            std::thread reference([&sleeper, span] {
                const double begin = Bench::threadCpuSeconds();
                const auto start = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - start < span)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sleeper = (Bench::threadCpuSeconds() - begin) /
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
            reference.join();
            const double cpuTo = cpu();
            const double libraryTo = library.librarySeconds();
            const int framesTo = watch.frames.load();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
            share = Share{(cpuTo - cpuFrom) / seconds, (libraryTo - libraryFrom) / seconds,
                          (framesTo - framesFrom) / seconds, sleeper};
        }
        stream.stopAsync().get();
        stream.closeAsync().get();
        return share;
    }

    void BM_OpenPnpCapture_CpuShare(benchmark::State& state)
    {
        std::shared_ptr<OpenPnpCapture> loaded = OpenPnpCapture::instance();
        if (!dynamic_cast<OpenPnpCaptureLibrary*>(loaded.get()))
        {
            state.SkipWithError("the fake openpnp-capture module did not load (build FakeOpenPnpCaptureLibrary)");
            return;
        }
        auto timed = std::make_shared<TimedCapture>(loaded);
        OpenPnpCapture::setInstance(timed);
        constexpr std::chrono::milliseconds span(4000);
        std::vector<double> streaming, streamingLibrary, streamingFps, stalled, sleeper;
        for (auto _ : state)
        {
            for (int round = 0; round < 3; ++round)
            {
                const Share on = shareRound(*timed, "two", span);
                streaming.push_back(on.capture);
                streamingLibrary.push_back(on.library);
                streamingFps.push_back(on.fps);
                const Share off = shareRound(*timed, "stall", span);
                stalled.push_back(off.capture);
                sleeper.push_back(off.sleeper);
            }
        }
        OpenPnpCapture::setInstance(nullptr);
        setenv("VELTRANO_FAKE_OPENPNP", "bench", 1);
        std::vector<double> ours;
        for (size_t i = 0; i < streaming.size(); ++i)
            ours.push_back(streaming[i] - streamingLibrary[i]);
        state.counters["streaming_fps"] = Bench::median(streamingFps);
        state.counters["streaming_cpu_pct"] = Bench::median(streaming) * 100;
        state.counters["streaming_library_cpu_pct"] = Bench::median(streamingLibrary) * 100;
        state.counters["streaming_own_cpu_pct"] = Bench::median(ours) * 100;
        state.counters["stalled_cpu_pct"] = Bench::median(stalled) * 100;
        state.counters["sleeping_1ms_cpu_pct"] = Bench::median(sleeper) * 100;
        state.counters["ratio_stalled_over_sleeping"] =
            Bench::median(sleeper) > 0 ? Bench::median(stalled) / Bench::median(sleeper) : 0;
        // Shares over their goals (1 % and 0.5 % of a core): at most 1 is met.
        state.counters["streaming_own_over_goal"] = Bench::median(ours) * 100 / 1.0;
        state.counters["stalled_over_goal"] = Bench::median(stalled) * 100 / 0.5;
    }
    BENCHMARK(BM_OpenPnpCapture_CpuShare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
