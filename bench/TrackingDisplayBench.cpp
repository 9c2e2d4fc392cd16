// The tracking display's costs, each next to its reference in the same run:
// - the display handler's frame receiver for 16 instruments against copying the frame's 16 instruments; goal
//   within 2x. The receiver only queues the frame under a short lock; the first frame of a batch also requests
//   the debouncer (the GUI thread does not run the update while this is measured).
// - one debounced update with history Infinite and no view rendering, after 100,000 samples per instrument
//   against the same after 100 (goal within 1.2x: nothing in it may grow with the history), and Limited 100
//   against Infinite (goal within 1.5x). Four instruments, so that the long history stays within memory.
// - the visualization algorithm fed 16 instruments at 1 kHz for 2 s by a producer thread while the GUI thread
//   runs the updates: the producer's cost per frame against the instrument copy (goal within 3x), the updates
//   per second (at most 60), and with buffer 0 the samples in the live set against the samples offered. The
//   producer only queues the frame; the GUI thread's update turns it into samples.
#include "Host/config/GlobalSettings.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/gui/TrackingStreamDisplayHandler.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"
#include "tests/gui/TrackingTestSupport.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace Veltrano
{
    namespace
    {
        using namespace Testing;
        using Clock = std::chrono::steady_clock;
        using Options = TrackingStreamDisplayOptions;

        std::shared_ptr<const TrackingStreamData> frameOf(Stream* stream, int instruments, int n)
        {
            std::vector<TrackingInstrument> list;
            for (int i = 0; i < instruments; ++i)
                list.push_back(instrument("tool" + std::to_string(i), translation(n % 100, i), 1.0,
                                          static_cast<uint64_t>(n)));
            return std::make_shared<TrackingStreamData>(stream, std::move(list));
        }

        using Bench::median;

        double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

        void BM_TrackingDisplay_FrameReceiver(benchmark::State& state)
        {
            WorkerTrackingStream stream;
            // A record shown in no view.
            TrackingStreamDisplayHandler::ViewAndGlSequences record(&stream);
            stream.components().getOrCreate<Options>().trackingHistory.setValue(Options::NoHistory);
            const auto frame = frameOf(&stream, 16, 1);
            double ours = 0, copy = 0;
            long frames = 0;
            for (auto _ : state)
            {
                constexpr int batch = 2000;
                auto start = Clock::now();
                for (int i = 0; i < batch; ++i)
                    stream.signalStreamData.emitSignal(frame);
                ours += seconds(start);
                start = Clock::now();
                for (int i = 0; i < batch; ++i)
                    benchmark::DoNotOptimize(frame->instruments());
                copy += seconds(start);
                frames += batch;
                // Takes the queued frames outside the measured parts.
                record.moveCacheToTrackingSequences();
            }
            state.counters["ns_receiver"] = ours * 1e9 / frames;
            state.counters["ns_copy"] = copy * 1e9 / frames;
            state.counters["ratio"] = ours / copy;
            std::printf("frame receiver, 16 instruments: %.0f ns, instrument copy %.0f ns, ratio %.2f (goal <= 2)\n",
                        ours * 1e9 / frames, copy * 1e9 / frames, ours / copy);
        }
        BENCHMARK(BM_TrackingDisplay_FrameReceiver)->Iterations(200)->Unit(benchmark::kMillisecond);

        // Per update: one frame of four instruments parked, then the update.
        double updateCost(Options::TrackingHistory history, int prefill, int updates)
        {
            WorkerTrackingStream stream;
            TrackingStreamDisplayHandler::ViewAndGlSequences record(&stream);
            Options& options = stream.components().getOrCreate<Options>();
            options.trackingHistory.setValue(Options::Infinite);
            options.historyLength.setValue(100);
            for (int n = 0; n < prefill; ++n)
                stream.signalStreamData.emitSignal(frameOf(&stream, 4, n));
            record.moveCacheToTrackingSequences();
            options.trackingHistory.setValue(history);
            std::vector<std::shared_ptr<const TrackingStreamData>> frames;
            for (int n = 0; n < updates; ++n)
                frames.push_back(frameOf(&stream, 4, n));
            const auto start = Clock::now();
            for (const auto& frame : frames)
            {
                stream.signalStreamData.emitSignal(frame);
                record.moveCacheToTrackingSequences();
            }
            return seconds(start) / updates;
        }

        void BM_TrackingDisplay_Update(benchmark::State& state)
        {
            double longHistory = 0, shortHistory = 0, limited = 0;
            for (auto _ : state)
            {
                longHistory += updateCost(Options::Infinite, 100000, 5000);
                shortHistory += updateCost(Options::Infinite, 100, 5000);
                limited += updateCost(Options::Limited, 100, 5000);
            }
            const double k = static_cast<double>(state.iterations());
            state.counters["us_after_100000"] = longHistory / k * 1e6;
            state.counters["us_after_100"] = shortHistory / k * 1e6;
            state.counters["us_limited_100"] = limited / k * 1e6;
            state.counters["ratio_history"] = longHistory / shortHistory;
            state.counters["ratio_limited"] = limited / shortHistory;
            std::printf("update, 4 instruments: %.2f us after 100000 samples, %.2f us after 100, ratio %.2f "
                        "(goal <= 1.2); Limited 100 %.2f us, ratio to Infinite %.2f (goal <= 1.5)\n",
                        longHistory / k * 1e6, shortHistory / k * 1e6, longHistory / shortHistory,
                        limited / k * 1e6, limited / shortHistory);
        }
        BENCHMARK(BM_TrackingDisplay_Update)->Iterations(3)->Unit(benchmark::kMillisecond);

        void BM_TrackingDisplay_VisualizationAt1kHz(benchmark::State& state)
        {
            for (auto _ : state)
            {
                WorkerTrackingStream stream;
                TrackingStreamVisualizationAlgorithm algorithm(&stream);
                algorithm.setTrackingBufferSize(0);
                algorithm.start();
                std::atomic<int> updates{0};
                std::shared_ptr<SignalConnection> counting;
                std::atomic<bool> done{false};
                // Per frame, so that the median shows the cost and not the preemptions of a loaded machine.
                std::vector<double> ours, copy;
                int offered = 0;
                std::thread producer([&] {
                    auto next = Clock::now();
                    const auto end = next + std::chrono::seconds(2);
                    for (int n = 0; Clock::now() < end; ++n)
                    {
                        const auto frame = frameOf(&stream, 16, n);
                        // The thread wakes from its 1 ms sleep with cold caches; whichever runs first pays for it,
                        // so the two take turns.
                        const auto measureOurs = [&] {
                            const auto start = Clock::now();
                            stream.signalStreamData.emitSignal(frame);
                            ours.push_back(seconds(start));
                        };
                        const auto measureCopy = [&] {
                            const auto start = Clock::now();
                            benchmark::DoNotOptimize(frame->instruments());
                            copy.push_back(seconds(start));
                        };
                        if (n % 2)
                        {
                            measureOurs();
                            measureCopy();
                        }
                        else
                        {
                            measureCopy();
                            measureOurs();
                        }
                        offered += 16;
                        next += std::chrono::milliseconds(1);
                        std::this_thread::sleep_until(next);  // pacing at 1 kHz
                    }
                    done = true;
                });
                TrackedSharedImageSet* live = algorithm.liveContainer();
                const auto start = Clock::now();
                int lastSeen = -1;
                while (!done.load())
                {
                    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
                    const int now = live->numTracking() > 0 ? live->tracking(0)->size() : 0;
                    if (now != lastSeen)
                    {
                        ++updates;
                        lastSeen = now;
                    }
                }
                producer.join();
                const double elapsed = seconds(start);
                processEventsUntil([&] {
                    int held = 0;
                    for (int i = 0; i < live->numTracking(); ++i)
                        held += live->tracking(i)->size();
                    return held == offered;
                });
                int held = 0;
                for (int i = 0; i < live->numTracking(); ++i)
                    held += live->tracking(i)->size();
                const double oursMedian = median(ours);
                const double copyMedian = median(copy);
                state.counters["ratio_producer"] = oursMedian / copyMedian;
                state.counters["updates_per_s"] = updates.load() / elapsed;
                state.counters["held"] = held;
                state.counters["offered"] = offered;
                std::printf("visualization at 1 kHz, 16 instruments: producer %.0f ns per frame (median), copy %.0f ns, "
                            "ratio %.2f (goal <= 3); %.1f updates per second (at most 60); live samples %d of %d "
                            "offered\n",
                            oursMedian * 1e9, copyMedian * 1e9, oursMedian / copyMedian, updates.load() / elapsed,
                            held, offered);
            }
        }
        BENCHMARK(BM_TrackingDisplay_VisualizationAt1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);
    } // namespace
} // namespace Veltrano

int main(int argc, char** argv)
{
    Veltrano::Bench::useOffscreenPlatform();
    QApplication application(argc, argv);
    QTemporaryDir settings;
    Veltrano::GlobalSettings::setLocation(settings.path().toStdString());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Veltrano::GlobalSettings::setLocation("");
    return 0;
}
