// What the playback timer's thread costs while it waits: CPU seconds per second of that thread while a looping
// playback image stream (a 25 Hz recording of small frames) plays at 60, 200 and 250 fps, against an idle sleeper
// woken on the same grid by a condition variable's timed wait, doing nothing else. Goal: the timer thread costs
// about what the sleeper costs plus the frames' own work, far below a core.
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    // The steady time and the calling thread's CPU seconds at each sample, with a bounded wait for a count.
    class CpuSamples
    {
    public:
        explicit CpuSamples(size_t reserve) { m_samples.reserve(reserve); }

        void sample()
        {
            const Sample s{Clock::now(), Bench::threadCpuSeconds()};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_samples.push_back(s);
            }
            m_changed.notify_all();
        }
        bool waitFor(size_t n)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_samples.size() >= n; });
        }
        // CPU seconds per second from the sample at `from` to the last one; the first samples are the start's.
        double cpuPerSecond(size_t from) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_samples.size() < from + 2)
                return 0.0;
            const Sample& a = m_samples[from];
            const Sample& b = m_samples.back();
            const double wall = std::chrono::duration<double>(b.steady - a.steady).count();
            return wall > 0.0 ? (b.cpu - a.cpu) / wall : 0.0;
        }

    private:
        struct Sample
        {
            Clock::time_point steady;
            double cpu;
        };
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Sample> m_samples;
    };

    std::unique_ptr<SharedImageSet> makeRecording25Hz(int count)
    {
        auto set = std::make_unique<SharedImageSet>("bench");
        for (int i = 0; i < count; ++i)
        {
            auto image = std::make_unique<TypedImage<unsigned char>>(16, 16, 1, 1);
            std::memset(image->pointer(), i, 256);
            set->add(std::make_unique<SharedImage>(std::move(image)));
            set->setTimestamp(0.04 * i, i);
        }
        return set;
    }

    void BM_PlaybackTimerCpuPerSecond(benchmark::State& state)
    {
        const double fps = static_cast<double>(state.range(0));
        const size_t frames = static_cast<size_t>(fps * 3.0);
        const size_t warmUp = frames / 6;
        auto set = makeRecording25Hz(50);
        double ours = 0.0, sleeper = 0.0;
        for (auto _ : state)
        {
            {
                PlaybackImageStream stream(*set);
                stream.timer().setLooped(true);
                stream.setFps(fps);
                CpuSamples samples(frames);
                // Emitted on the timer's thread: the slot reads that thread's CPU time.
                auto connection = stream.signalStreamData.connect(
                    [&samples](const std::shared_ptr<const StreamData>&) { samples.sample(); });
                stream.startAsync().wait();
                samples.waitFor(frames);
                connection->disconnect();
                stream.stopAsync().wait();
                ours = samples.cpuPerSecond(warmUp);
            }
            {
                CpuSamples samples(frames);
                std::thread([&] {
                    std::mutex mutex;
                    std::condition_variable never;
                    std::unique_lock<std::mutex> lock(mutex);
                    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
                    const auto t0 = Clock::now();
                    for (size_t i = 0; i < frames; ++i)
                    {
                        const auto due = t0 + period * static_cast<int64_t>(i);
                        while (Clock::now() < due)
                            never.wait_until(lock, due);
                        samples.sample();
                    }
                }).join();
                sleeper = samples.cpuPerSecond(warmUp);
            }
        }
        state.counters["timer_cpu_s_per_s"] = ours;
        state.counters["sleeper_cpu_s_per_s"] = sleeper;
        state.counters["ratio_timer_over_sleeper"] = sleeper > 0.0 ? ours / sleeper : 0.0;
    }
    BENCHMARK(BM_PlaybackTimerCpuPerSecond)
        ->Arg(60)
        ->Arg(200)
        ->Arg(250)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

BENCHMARK_MAIN();
