// Cost of one emission of a frame pointer to 1, 4 and 16 trivial slots, for both signal forms, next to three
// references in the same run: (a) a loop over std::function slots handing each its own copy of the pointer,
// (b) the same loop plus one uncontended recursive_mutex lock and unlock, (c) Boost.Signals2. At the end it
// prints the ratios and the heap allocations per emission, counted by the replaced operator new below.
// Single-threaded; run it on a quiet machine (the ratios are medians of several repetitions).
#include "Stream/core/Signal.h"

#include <benchmark/benchmark.h>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
    std::atomic<size_t> g_allocations{0};
}

void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace
{
    using namespace Veltrano;

    // A read-only frame as streams emit it; only the pointer travels.
    struct Frame
    {
        int width = 640;
        int height = 480;
    };
    using FramePtr = std::shared_ptr<const Frame>;
    using Slot = std::function<void(FramePtr)>;

    Slot trivialSlot()
    {
        return [](const FramePtr& frame) { benchmark::DoNotOptimize(frame.get()); };
    }

    // Runs the loop and records the allocations per emission next to the time.
    template <typename Emit>
    void measure(benchmark::State& state, Emit emit)
    {
        const FramePtr frame = std::make_shared<const Frame>();
        const size_t before = g_allocations.load(std::memory_order_relaxed);
        for (auto _ : state)
            emit(frame);
        const size_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
        state.counters["allocs/emit"] = double(allocations) / double(state.iterations());
    }

    template <bool threadSafe>
    void BM_Signal(benchmark::State& state)
    {
        SignalImpl<threadSafe, FramePtr> signal;
        for (int64_t i = 0; i < state.range(0); ++i)
            signal.connect(trivialSlot());
        measure(state, [&](const FramePtr& frame) { signal.emitSignal(frame); });
    }

    void BM_Signal_Plain(benchmark::State& state) { BM_Signal<false>(state); }
    void BM_Signal_ThreadSafe(benchmark::State& state) { BM_Signal<true>(state); }

    void BM_Reference_FunctionLoop(benchmark::State& state)
    {
        std::vector<Slot> slots(size_t(state.range(0)), trivialSlot());
        measure(state, [&](const FramePtr& frame) {
            for (const Slot& slot : slots)
                slot(frame);
        });
    }

    void BM_Reference_LockedFunctionLoop(benchmark::State& state)
    {
        std::vector<Slot> slots(size_t(state.range(0)), trivialSlot());
        std::recursive_mutex mutex;
        measure(state, [&](const FramePtr& frame) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            for (const Slot& slot : slots)
                slot(frame);
        });
    }

    void BM_Reference_BoostSignals2(benchmark::State& state)
    {
        boost::signals2::signal<void(FramePtr)> signal;
        for (int64_t i = 0; i < state.range(0); ++i)
            signal.connect(trivialSlot());
        measure(state, [&](const FramePtr& frame) { signal(frame); });
    }

    void slotCounts(benchmark::internal::Benchmark* b)
    {
        b->Arg(1)->Arg(4)->Arg(16)->Repetitions(5)->DisplayAggregatesOnly(true);
    }

    BENCHMARK(BM_Signal_Plain)->Apply(slotCounts);
    BENCHMARK(BM_Signal_ThreadSafe)->Apply(slotCounts);
    BENCHMARK(BM_Reference_FunctionLoop)->Apply(slotCounts);
    BENCHMARK(BM_Reference_LockedFunctionLoop)->Apply(slotCounts);
    BENCHMARK(BM_Reference_BoostSignals2)->Apply(slotCounts);

    // Keeps the median time and the allocation count of every benchmark for the ratio table.
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

        void ReportRuns(const std::vector<Run>& runs) override
        {
            for (const Run& run : runs)
            {
                if (run.error_occurred)
                    continue;
                // Function and slot count only, without the repetition suffix.
                const std::string name = run.run_name.function_name + "/" + run.run_name.args;
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                    m_time[name] = run.GetAdjustedRealTime();
                // The mean over the repetitions: any allocation at all shows.
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
                {
                    auto it = run.counters.find("allocs/emit");
                    if (it != run.counters.end())
                        m_allocations[name] = double(it->second);
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }

        void printRatios() const
        {
            std::printf("\nRatios of median times per emission (goals: plain <= 1.5 x (a) and thread-safe <= 1.5 x "
                        "(b) at 4 and 16 slots; both < 1 x (c) everywhere; zero allocations)\n");
            std::printf("%6s %12s %17s %12s %18s %12s %18s\n", "slots", "plain/(a)", "threadSafe/(b)", "plain/(c)",
                        "threadSafe/(c)", "allocs plain", "allocs threadSafe");
            bool met = true;
            for (const char* slots : {"1", "4", "16"})
            {
                const double plain = time("BM_Signal_Plain", slots);
                const double threadSafe = time("BM_Signal_ThreadSafe", slots);
                const double a = time("BM_Reference_FunctionLoop", slots);
                const double b = time("BM_Reference_LockedFunctionLoop", slots);
                const double c = time("BM_Reference_BoostSignals2", slots);
                const double allocPlain = allocations("BM_Signal_Plain", slots);
                const double allocThreadSafe = allocations("BM_Signal_ThreadSafe", slots);
                std::printf("%6s %12.2f %17.2f %12.2f %18.2f %12.3f %18.3f\n", slots, plain / a, threadSafe / b,
                            plain / c, threadSafe / c, allocPlain, allocThreadSafe);
                if (std::string(slots) != "1" && (plain > 1.5 * a || threadSafe > 1.5 * b))
                    met = false;
                if (plain >= c || threadSafe >= c || allocPlain != 0 || allocThreadSafe != 0)
                    met = false;
            }
            std::printf("goals %s\n", met ? "met" : "MISSED");
        }

    private:
        double time(const std::string& bench, const std::string& slots) const
        {
            auto it = m_time.find(bench + "/" + slots);
            return it == m_time.end() ? 0.0 : it->second;
        }
        double allocations(const std::string& bench, const std::string& slots) const
        {
            auto it = m_allocations.find(bench + "/" + slots);
            return it == m_allocations.end() ? -1.0 : it->second;
        }

        std::map<std::string, double> m_time;
        std::map<std::string, double> m_allocations;
    };
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
