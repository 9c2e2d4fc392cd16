// The GUI-thread cost of one announcement of the stream recorder panel, next to its reference in the same run:
// - ours: the panel shown (offscreen) over one algorithm recording a 1 kHz tracking stream and a 60 Hz image
//   stream for 5 s; every recorded sample queues one updateGUI (five counter reads, one memory query, five label
//   texts and their repaint). Measured as the GUI thread's CPU time (thread CPU clock) per announcement.
// - reference: the same pacing, each sample invoking an empty slot by name, queued, from the worker.
// Goal: at most 15x. Also printed: the GUI thread's busy fraction while recording.
// The GUI thread's longest gap during a big save: the panel stops an in-memory recording of 1920x1080 RGBA frames
// (VELTRANO_BENCH_SAVE_MB, default 1024 MB of frames, sharing one pixel buffer) saved in the background, while a
// 5 ms timer notes the longest time between its firings until the recording reaches the data model. Reference:
// the save's own duration, which a stop that waits for it would freeze the window for. Printed: both.
#include "Host/config/GlobalSettings.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "Stream/recording/StreamRecorderController.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <time.h>

namespace Veltrano
{
    // Counts the queued invocations it receives; its slot does nothing else.
    class EmptySlotTarget : public QObject
    {
        Q_OBJECT

    public slots:
        void noop() { ++calls; }

    public:
        int calls = 0;
    };

    namespace
    {
        using Clock = std::chrono::steady_clock;
        constexpr double kSeconds = 5.0;

        // Runs `tracking` at 1 kHz and `image` at 60 Hz on two threads of their own for kSeconds, each on a fixed
        // grid, while the GUI thread runs its event loop; returns the GUI thread's CPU seconds over that time.
        double paced(const std::function<void(int)>& tracking, const std::function<void(int)>& image)
        {
            std::atomic<bool> go{false};
            auto run = [&](double hz, const std::function<void(int)>& step) {
                while (!go)
                    std::this_thread::yield();
                const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
                const auto start = Clock::now();
                const int n = static_cast<int>(kSeconds * hz);
                for (int i = 0; i < n; ++i)
                {
                    std::this_thread::sleep_until(start + period * i);
                    step(i);
                }
            };
            std::thread trackingThread(run, 1000.0, tracking);
            std::thread imageThread(run, 60.0, image);
            QEventLoop loop;
            const double cpu0 = Bench::threadCpuSeconds();
            QTimer::singleShot(static_cast<int>(kSeconds * 1000) + 100, &loop, &QEventLoop::quit);
            go = true;
            loop.exec();
            trackingThread.join();
            imageThread.join();
            // What was queued until the end is processed and counted too.
            QCoreApplication::processEvents();
            return Bench::threadCpuSeconds() - cpu0;
        }

        std::shared_ptr<ImageStreamData> imageFrame(Stream& stream, int n)
        {
            auto mem = std::make_unique<TypedImage<unsigned char>>(64, 64, 1, 1);
            std::memset(mem->rawPointer(), n & 0xff, mem->storageSize());
            SharedImageSet set;
            set.add(std::make_shared<SharedImage>(std::move(mem)));
            return std::make_shared<ImageStreamData>(&stream, std::move(set));
        }

        std::shared_ptr<TrackingStreamData> trackingFrame(TrackingStream& stream, int n)
        {
            TrackingInstrument instrument(TrackerID("trk-1", "m", "tool"), true);
            instrument.quality = 1.0;
            instrument.matrix(0, 3) = n;
            return std::make_shared<TrackingStreamData>(&stream, std::vector<TrackingInstrument>{instrument});
        }

        void BM_RecordingController_Announcement(benchmark::State& state)
        {
            QTemporaryDir settings;
            GlobalSettings::setLocation(settings.path().toStdString());
            for (auto _ : state)
            {
                // Reference: an empty slot invoked by name from the workers at the same pacing.
                EmptySlotTarget target;
                auto invoke = [&](int) { QMetaObject::invokeMethod(&target, "noop", Qt::QueuedConnection); };
                const double referenceCpu = paced(invoke, invoke);
                const double referencePer = referenceCpu / std::max(1, target.calls);

                // Ours: the panel over a real recording.
                Testing::ScriptedImageStream image("Bench image");
                Testing::TestTrackingStream tracking;
                tracking.store().create(TrackerID("trk-1", "m", "tool"), true);
                double oursCpu = 0.0;
                int announcements = 0;
                {
                    MainWindowBase window;
                    auto* algorithm = static_cast<StreamRecorderAlgorithm*>(window.addAlgorithm(
                        std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image, &tracking})));
                    algorithm->setSaveToFile(false);
                    algorithm->signalParametersChanged.connect([&announcements] { ++announcements; });
                    auto* panel = new StreamRecorderController(algorithm);
                    window.addController(std::unique_ptr<AlgorithmController>(panel));
                    panel->init();
                    panel->show();
                    QCoreApplication::processEvents();
                    algorithm->start();
                    oursCpu = paced([&](int n) { tracking.signalStreamData.emitSignal(trackingFrame(tracking, n)); },
                                    [&](int n) { image.emitFrame(imageFrame(image, n)); });
                    algorithm->stop();
                    algorithm->takeOutput();
                }
                const double oursPer = oursCpu / std::max(1, announcements);
                const double ratio = oursPer / referencePer;
                state.counters["ratio"] = ratio;
                state.counters["busy"] = oursCpu / kSeconds;
                std::printf("recorder panel: %.2f us GUI CPU per announcement (%d announcements), empty queued slot "
                            "%.2f us (%d calls), ratio %.2f (goal <= 15); GUI thread busy %.1f %% while recording "
                            "(reference %.1f %%)\n",
                            oursPer * 1e6, announcements, referencePer * 1e6, target.calls, ratio,
                            100.0 * oursCpu / kSeconds, 100.0 * referenceCpu / kSeconds);
            }
            GlobalSettings::setLocation("");
        }
        BENCHMARK(BM_RecordingController_Announcement)->Iterations(1)->Unit(benchmark::kMillisecond);

        void BM_RecordingController_StopBigSave(benchmark::State& state)
        {
            QTemporaryDir settings;
            QTemporaryDir saves;
            GlobalSettings::setLocation(settings.path().toStdString());
            const char* mbText = std::getenv("VELTRANO_BENCH_SAVE_MB");
            const double megabytes = mbText ? std::atof(mbText) : 1024.0;
            constexpr size_t frameBytes = size_t(1920) * 1080 * 4;
            const int frames = std::max(1, static_cast<int>(megabytes * 1048576.0 / static_cast<double>(frameBytes)));
            auto mem = std::make_shared<TypedImage<unsigned char>>(1920, 1080, 1, 4);
            std::memset(mem->rawPointer(), 90, mem->storageSize());
            for (auto _ : state)
            {
                Testing::ScriptedImageStream image("Bench image");
                MainWindowBase window;
                auto* algorithm = static_cast<StreamRecorderAlgorithm*>(
                    window.addAlgorithm(std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image})));
                algorithm->setSavePath(saves.path().toStdString());
                auto* panel = new StreamRecorderController(algorithm);
                window.addController(std::unique_ptr<AlgorithmController>(panel));
                panel->init();
                algorithm->setSaveToFile(true);
                algorithm->setLiveStreamRecording(false);
                algorithm->setSaveRecordingsAsync(true);
                algorithm->start();
                for (int n = 0; n < frames; ++n)
                {
                    SharedImageSet set;
                    set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(mem)));
                    auto frame = std::make_shared<ImageStreamData>(&image, std::move(set));
                    frame->setTimestampArrival(static_cast<uint64_t>(1000 + 33 * n));
                    image.emitFrame(frame);
                }

                QElapsedTimer clock;
                qint64 last = 0, longest = 0, longestAt = 0;
                QTimer probe;
                probe.setInterval(5);
                QObject::connect(&probe, &QTimer::timeout, [&] {
                    const qint64 now = clock.elapsed();
                    if (now - last > longest)
                    {
                        longest = now - last;
                        longestAt = last;
                    }
                    last = now;
                });
                QEventLoop loop;
                QTimer poll;
                poll.setInterval(20);
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    if (!window.dataModel().items().empty() || clock.elapsed() > 600000)
                        loop.quit();
                });
                clock.start();
                probe.start();
                poll.start();
                const auto t0 = Clock::now();
                QMetaObject::invokeMethod(panel, "onStartStop", Qt::QueuedConnection);
                loop.exec();
                const double saveSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
                probe.stop();
                longest = std::max(longest, clock.elapsed() - last);
                if (window.dataModel().items().empty())
                    state.SkipWithError("the recording did not reach the data model");
                state.counters["gui_gap_ms"] = static_cast<double>(longest);
                state.counters["save_s"] = saveSeconds;
                std::printf("stop of a %d-frame 1920x1080 RGBA recording (%.0f MB) saved in the background: GUI "
                            "thread's longest gap %lld ms, from %lld ms after the stop was queued; the save took "
                            "%.2f s (what a waiting stop would freeze)\n",
                            frames, static_cast<double>(frames) * static_cast<double>(frameBytes) / 1048576.0,
                            static_cast<long long>(longest), static_cast<long long>(longestAt), saveSeconds);
            }
            GlobalSettings::setLocation("");
        }
        BENCHMARK(BM_RecordingController_StopBigSave)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    Veltrano::Bench::useOffscreenPlatform();
    QApplication application(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}

#include "RecordingControllerBench.moc"
