// How long Apply of the simulated image stream's panel holds the GUI thread while a 1920 x 1080, 4-channel
// stream runs, against the time the stream takes to draw one frame of that shape, measured first in the same
// run (frames back to back on the stream's own worker, median interval). The stream then runs with a period
// of twice that time, and the p95 of 50 Applies is divided by it. Goal: at most 1.3 (a setter waits at most
// for the frame being drawn; the rebuild only allocates).
#include "Host/algorithm/Algorithm.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/sources/FakeImageStreamController.h"
#include "bench/FrameStamps.h"
#include "Stream/sources/FakeImageStream.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        using Stamps = Bench::FrameStamps;

        double quantile(std::vector<double> values, double q)
        {
            if (values.empty())
                return 0.0;
            std::sort(values.begin(), values.end());
            return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
        }

        void BM_FakeImageController_ApplyBlocking(benchmark::State& state)
        {
            QTemporaryDir settings;
            GlobalSettings::setLocation(settings.path().toStdString());
            ApplicationController app;
            MainWindowBase window(&app);
            window.window();
            StreamAlgorithmFactory algorithms;
            const StreamAlgorithmControllerFactory controllers;
            Algorithm* algorithm =
                window.addAlgorithm(algorithms.instantiateAlgorithm("Stream.CreateStreamIoFakeImage", DataList()));
            auto* controller = dynamic_cast<FakeImageStreamController*>(
                window.addController(std::unique_ptr<AlgorithmController>(controllers.create(algorithm))));
            controller->init();
            FakeImageStream* stream = controller->fakeStream();
            auto* fps = dynamic_cast<Parameter<double>*>(stream->parameter("fps"));
            const ImageDescriptor shape(PixelType::UByte, 1920, 1080, 1, 4);

            // The synthesis time: frames back to back (a rate the worker cannot reach), median interval.
            stream->setDescriptor(shape);
            fps->setValue(100000.0);
            std::vector<double> intervals;
            {
                Stamps frames(*stream);
                frames.waitFor(121);
                const auto stamps = frames.stamps();
                for (size_t i = 21; i < stamps.size() && i < 121; ++i)
                    intervals.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
            }
            const double synthesis = quantile(intervals, 0.5);
            fps->setValue(1e6 / (2.0 * synthesis));

            std::vector<double> applies;
            for (auto _ : state)
            {
                Stamps frames(*stream);
                for (int i = 0; i < 50; ++i)
                {
                    const auto start = Clock::now();
                    controller->onDescriptorApply(false);
                    applies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    QCoreApplication::processEvents();
                    // The next Apply after the next frame: Applies fall at varying phases of the period.
                    frames.waitFor(frames.count() + 1);
                }
            }
            const double p95 = quantile(applies, 0.95);
            state.counters["ratio"] = p95 / synthesis;
            std::printf("Apply on a running 1920 x 1080 x 4 stream: p95 %.0f us (median %.0f us), one frame's "
                        "synthesis %.0f us, ratio %.2f (goal <= 1.3)\n",
                        p95, quantile(applies, 0.5), synthesis, p95 / synthesis);
        }
        BENCHMARK(BM_FakeImageController_ApplyBlocking)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

int main(int argc, char** argv)
{
    Veltrano::Bench::useOffscreenPlatform();
    QApplication application(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    return 0;
}
