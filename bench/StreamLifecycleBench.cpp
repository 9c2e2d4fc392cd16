// Timing of the stream worker, each against its reference in the same run:
//  - preciseSleep against std::this_thread::sleep_until and clock_nanosleep(TIMER_ABSTIME): median and p99
//    wake-up error and thread CPU time per call. Goals: p99_ratio = our p99 / min(reference p99) <= 0.2 and
//    cpu_ratio = our CPU per call / min(duration, 1 ms) <= 1.2.
//  - a queued stopAsync on an idle running stream, from request to resolution, against a plain 10 ms sleep.
//    Goal: p99_ratio = our p99 / sleep p99 <= 1.2.
// The three sleeps are interleaved call by call so that they see the same machine load.
#include "Stream/core/Stream.h"
#include "Stream/core/StreamUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Counts only the time the calling thread spends running: a blocked sleep adds next to
    // nothing, while a busy wait adds its full length. Callers use the difference of two readings
    // taken on the same thread.
    double threadCpuMicroseconds()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    }

    // Takes the vector by value, so sorting works on a copy and the caller's samples keep their
    // order. No samples give 0.
    double percentile(std::vector<double> values, double p)
    {
        if (values.empty())
            return 0.0;
        std::sort(values.begin(), values.end());
        // Rounds to the nearest rank without interpolating. With 300 samples and p = 0.99, 0.99 *
        // 299 + 0.5 = 296.51 selects index 296, the fourth largest value, so three outliers do not
        // move the p99.
        const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
        return values[index];
    }

    // Results of one kind of sleep; both vectors grow by one entry per call to measure().
    struct Samples
    {
        std::vector<double> errorUs;
        std::vector<double> cpuUs;

        // The start time is handed to the callable so that a sleep with an absolute deadline aims
        // at the same instant the error is computed from.
        template <typename Sleep>
        void measure(std::chrono::nanoseconds duration, Sleep sleep)
        {
            // The CPU readings enclose the wall clock readings, so the cost of reading the CPU
            // clock stays out of the wake-up error.
            const double cpu0 = threadCpuMicroseconds();
            const auto start = Clock::now();
            sleep(start, duration);
            const auto end = Clock::now();
            const double cpu1 = threadCpuMicroseconds();
            // Positive means late, negative early: a 1000 us sleep that ends 1060 us after start
            // records 60.
            errorUs.push_back(std::chrono::duration<double, std::micro>(end - (start + duration)).count());
            cpuUs.push_back(cpu1 - cpu0);
        }
        double mean(const std::vector<double>& v) const
        {
            double sum = 0;
            for (double x : v)
                sum += x;
            return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
        }
    };

    void BM_PreciseSleep_WakeError(benchmark::State& state)
    {
        const std::chrono::nanoseconds duration(state.range(0) * 1000);
        Samples ours, sleepUntil, nanosleep;
        for (auto _ : state)
        {
            // Takes a relative duration, so the short delay between reading start and entering the
            // call counts towards its error.
            ours.measure(duration, [](Clock::time_point, std::chrono::nanoseconds d) { StreamUtils::preciseSleep(d); });
            sleepUntil.measure(duration, [](Clock::time_point start, std::chrono::nanoseconds d) {
                std::this_thread::sleep_until(start + d);
            });
            nanosleep.measure(duration, [](Clock::time_point start, std::chrono::nanoseconds d) {
                // steady_clock is CLOCK_MONOTONIC on Linux.
                const auto target = std::chrono::duration_cast<std::chrono::nanoseconds>((start + d).time_since_epoch()).count();
                // The nanosecond field must stay below one second, hence the split: 5000000123 ns
                // becomes 5 s and 123 ns.
                timespec ts{static_cast<time_t>(target / 1000000000), static_cast<long>(target % 1000000000)};
                // A signal can end the wait early with a nonzero result. As the target is
                // absolute, calling again waits only for what is left and does not push the
                // deadline back.
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0)
                {
                }
            });
        }
        const double oursP99 = percentile(ours.errorUs, 0.99);
        const double referenceP99 = std::min(percentile(sleepUntil.errorUs, 0.99), percentile(nanosleep.errorUs, 0.99));
        // CPU allowance in microseconds: 100 for the 100 us case, but capped at 1000 for the 5 and
        // 20 ms cases, so long sleeps must spend most of their time blocked.
        const double spinBudgetUs = std::min(static_cast<double>(duration.count()) / 1e3, 1000.0);
        state.counters["ours_median_us"] = percentile(ours.errorUs, 0.5);
        state.counters["ours_p99_us"] = oursP99;
        state.counters["ours_cpu_us"] = ours.mean(ours.cpuUs);
        state.counters["sleep_until_median_us"] = percentile(sleepUntil.errorUs, 0.5);
        state.counters["sleep_until_p99_us"] = percentile(sleepUntil.errorUs, 0.99);
        state.counters["sleep_until_cpu_us"] = sleepUntil.mean(sleepUntil.cpuUs);
        state.counters["nanosleep_median_us"] = percentile(nanosleep.errorUs, 0.5);
        state.counters["nanosleep_p99_us"] = percentile(nanosleep.errorUs, 0.99);
        state.counters["nanosleep_cpu_us"] = nanosleep.mean(nanosleep.cpuUs);
        state.counters["p99_ratio"] = referenceP99 > 0 ? oursP99 / referenceP99 : 0.0;
        state.counters["cpu_ratio"] = ours.mean(ours.cpuUs) / spinBudgetUs;
    }
    // Durations in microseconds: 0.1, 1, 5 and 20 ms. 300 calls of each sleep give a stable p99.
    BENCHMARK(BM_PreciseSleep_WakeError)->Arg(100)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(300)->Unit(benchmark::kMillisecond);

    // A stream that does nothing: doWork() asks for no further calls, so the worker idles in 10 ms steps.
    class IdleStream : public Stream
    {
    public:
        IdleStream() : Stream("IdleStream") {}
        // Closing belongs in this destructor: once it has finished, virtual calls no longer reach
        // the overrides below. The wait is limited to 10 s.
        ~IdleStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        Data::Kind kind() const override { return Data::KIND_ANY; }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return NextCall(); }
    };

    void BM_StopAsync_QueuedOnIdleStream(benchmark::State& state)
    {
        IdleStream stream;
        std::vector<double> stopUs, sleepUs;
        for (auto _ : state)
        {
            // Waiting for the start to resolve keeps its cost out of the stop time measured next.
            if (!stream.startAsync().get())
            {
                // The error has to be set before leaving the loop early; the counters below then
                // use the samples gathered so far.
                state.SkipWithError("start failed");
                break;
            }
            auto t0 = Clock::now();
            const bool stopped = stream.stopAsync().get();
            stopUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!stopped)
            {
                state.SkipWithError("stop failed");
                break;
            }
            // The reference sleep runs in the same iteration, after the stop has resolved, so both
            // see similar load.
            t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sleepUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        const double sleepP99 = percentile(sleepUs, 0.99);
        state.counters["stop_median_us"] = percentile(stopUs, 0.5);
        state.counters["stop_p99_us"] = percentile(stopUs, 0.99);
        state.counters["sleep10ms_median_us"] = percentile(sleepUs, 0.5);
        state.counters["sleep10ms_p99_us"] = sleepP99;
        state.counters["p99_ratio"] = sleepP99 > 0 ? percentile(stopUs, 0.99) / sleepP99 : 0.0;
    }
    // With 150 samples the p99 is index 148, the second largest, so a single outlier is ignored.
    BENCHMARK(BM_StopAsync_QueuedOnIdleStream)->Iterations(150)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
