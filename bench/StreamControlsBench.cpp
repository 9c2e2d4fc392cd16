// The stream controls' GUI-thread costs, each next to a bare queued invocation of an empty function from a
// worker thread, in the same run:
// - a state change on a worker until the control widget's label shows it, against the queued invocation until
//   it ran (goal within 2x: the refresh adds a few property sets; the data widget's repaint only schedules);
// - the GUI-thread cost per tracking frame (two streams of 8 instruments, quality bars in two 2D and two 3D
//   views, an instrument table): the posted work of a batch of frames, drained, per frame, against the same
//   drain of as many bare invocations (goal within 4x: a refresh sets 8-16 values per view with a few small
//   strings, and copies the instruments);
// - two streams at 1 kHz for 2 s while the GUI thread runs its event loop: the quality-bar refreshes per
//   second, and the share of the time the GUI thread was busy.
#include "Host/config/GlobalSettings.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/view/QualityBarOverlay.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Stream/gui/StreamController.h"
#include "Stream/gui/TrackingInstrumentTable.h"
#include "tests/gui/TrackingTestSupport.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Veltrano
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        using Bench::median;

        // A stream whose state the bench sets from any thread.
        class StateStream : public Stream
        {
        public:
            StateStream() : Stream("bench") {}
            ~StateStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
            Data::Kind kind() const override { return Data::KIND_ANY; }
            void setState(State s) { changeState(s); }

        protected:
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            NextCall doWork() override { return std::nullopt; }
        };

        // One persistent worker thread running the functions it is given, in order.
        class Worker
        {
        public:
            Worker()
                : m_thread([this] {
                      std::unique_lock<std::mutex> lock(m_mutex);
                      while (true)
                      {
                          m_changed.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
                          if (m_jobs.empty())
                              return;
                          auto job = std::move(m_jobs.front());
                          m_jobs.pop_front();
                          lock.unlock();
                          job();
                          lock.lock();
                      }
                  })
            {
            }
            ~Worker()
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stop = true;
                }
                m_changed.notify_all();
                m_thread.join();
            }
            void run(std::function<void()> job)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_jobs.push_back(std::move(job));
                }
                m_changed.notify_all();
            }

        private:
            std::mutex m_mutex;
            std::condition_variable m_changed;
            std::deque<std::function<void()>> m_jobs;
            bool m_stop = false;
            std::thread m_thread;
        };

        // Times the events the GUI thread delivers (outermost deliveries only) while `timing` is set.
        class BenchApplication : public QApplication
        {
        public:
            using QApplication::QApplication;
            bool notify(QObject* receiver, QEvent* event) override
            {
                if (!timing || depth > 0)
                {
                    ++depth;
                    const bool r = QApplication::notify(receiver, event);
                    --depth;
                    return r;
                }
                ++depth;
                const auto start = Clock::now();
                const bool r = QApplication::notify(receiver, event);
                busy += std::chrono::duration<double>(Clock::now() - start).count();
                --depth;
                return r;
            }
            bool timing = false;
            double busy = 0.0;
            int depth = 0;
        };

        int64_t nowNs()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        }

        // The reference: an empty function queued to the GUI thread from the worker, nanoseconds until it ran
        // (the GUI thread spins on its posted events meanwhile).
        double bareInvocationNs(Worker& worker, QObject& receiver)
        {
            std::atomic<bool> ran{false};
            std::atomic<int64_t> startNs{0};
            worker.run([&] {
                startNs = nowNs();
                QMetaObject::invokeMethod(&receiver, [&] { ran = true; }, Qt::QueuedConnection);
            });
            while (!ran)
                QCoreApplication::sendPostedEvents();
            return static_cast<double>(nowNs() - startNs.load());
        }

        struct Setting
        {
            Setting()
            {
                GlobalSettings::setLocation(dir.path().toStdString());
                window.window();
            }
            QTemporaryDir dir;
            MainWindowBase window;
        };

        void BM_StreamControls_StateChangeUntilShown(benchmark::State& state)
        {
            Setting setting;
            StateStream stream;
            auto* controller = static_cast<StreamController*>(
                setting.window.addDataController(std::make_unique<StreamController>(std::vector<Stream*>{&stream})));
            controller->init();
            QLabel* label = controller->findChild<QLabel*>("statusLabel");
            QObject receiver;
            Worker worker;
            std::atomic<int64_t> startNs{0};
            std::vector<double> ours;
            std::vector<double> bare;
            int n = 0;
            for (auto _ : state)
            {
                for (int i = 0; i < 2000; ++i, ++n)
                {
                    const Stream::State next = n % 2 ? Stream::Running : Stream::Paused;
                    const QString text = QString::fromStdString(Stream::stateToString(next));
                    auto measureOurs = [&] {
                        worker.run([&] {
                            startNs = nowNs();
                            stream.setState(next);
                        });
                        while (label->text() != text)
                            QCoreApplication::sendPostedEvents();
                        ours.push_back(static_cast<double>(nowNs() - startNs.load()));
                    };
                    auto measureBare = [&] { bare.push_back(bareInvocationNs(worker, receiver)); };
                    if (n % 4 < 2)
                    {
                        measureOurs();
                        measureBare();
                    }
                    else
                    {
                        measureBare();
                        measureOurs();
                    }
                }
            }
            const double o = median(ours);
            const double b = median(bare);
            state.counters["ratio"] = o / b;
            std::printf("state change until shown: %.1f us (median), bare queued invocation %.1f us, ratio %.2f "
                        "(goal <= 2)\n",
                        o / 1000, b / 1000, o / b);
        }
        BENCHMARK(BM_StreamControls_StateChangeUntilShown)->Iterations(1)->Unit(benchmark::kMillisecond);

        std::vector<TrackingInstrument> eight(const std::string& prefix, int frame)
        {
            std::vector<TrackingInstrument> list;
            for (int i = 0; i < 8; ++i)
                list.push_back(Testing::instrument(prefix + std::to_string(i), Testing::translation(frame % 100, i),
                                                   0.5 + 0.05 * i, static_cast<uint64_t>(frame)));
            return list;
        }

        void BM_StreamControls_GuiCostPerTrackingFrame(benchmark::State& state)
        {
            Setting setting;
            DisplayWidgetMulti* display = setting.window.display();
            display->addView(std::make_unique<GUI::ImageView2D>(display->context()));
            display->addView(std::make_unique<GUI::ImageView3D>(display->context()));
            Testing::WorkerTrackingStream a;
            Testing::WorkerTrackingStream b;
            for (auto* s : {&a, &b})
            {
                (void)s->openAsync().wait_for(std::chrono::seconds(10));
                s->run();
            }
            auto* controller = static_cast<StreamController*>(setting.window.addDataController(
                std::make_unique<StreamController>(std::vector<Stream*>{&a, &b})));
            controller->init();
            TrackingInstrumentTable table(a, InstrumentTableConfiguration(0xffff));
            a.deliver(eight("a", 0));
            b.deliver(eight("b", 0));
            QCoreApplication::processEvents();
            const std::vector<GUI::QualityBarOverlay*> bars = controller->allTrackingQualityOverlays();

            QObject receiver;
            Worker worker;
            constexpr int kBatch = 200;
            std::vector<double> ours;
            std::vector<double> bare;
            int frame = 1;
            for (auto _ : state)
            {
                for (int round = 0; round < 30; ++round)
                {
                    // Frames: both streams emit a batch; the GUI thread then drains what they posted.
                    std::shared_future<void> lastA;
                    std::shared_future<void> lastB;
                    for (int i = 0; i < kBatch; ++i, ++frame)
                    {
                        lastA = a.post(eight("a", frame));
                        lastB = b.post(eight("b", frame));
                    }
                    lastA.wait();
                    lastB.wait();
                    auto start = Clock::now();
                    QCoreApplication::sendPostedEvents();
                    ours.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                                   (2 * kBatch));

                    std::promise<void> posted;
                    worker.run([&] {
                        for (int i = 0; i < 2 * kBatch; ++i)
                            QMetaObject::invokeMethod(&receiver, [] {}, Qt::QueuedConnection);
                        posted.set_value();
                    });
                    posted.get_future().wait();
                    start = Clock::now();
                    QCoreApplication::sendPostedEvents();
                    bare.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                                   (2 * kBatch));
                }
            }
            // The bare invocation end to end, as in the state-change measurement: posted on the worker until it
            // ran on the GUI thread.
            std::vector<double> bareLatency;
            for (int i = 0; i < 2000; ++i)
                bareLatency.push_back(bareInvocationNs(worker, receiver));
            const double o = median(ours);
            const double r = median(bare);
            const double l = median(bareLatency);
            state.counters["ratio"] = o / l;
            state.counters["ratio_drain"] = o / r;
            std::printf("GUI cost per tracking frame (2 x 8 instruments, %zu views with bars, a table): %.2f us; bare "
                        "queued invocation from a worker until run %.2f us: ratio %.2f (goal <= 4); its GUI-thread "
                        "share alone %.2f us: ratio %.1f; %d bars per view\n",
                        bars.size(), o / 1000, l / 1000, o / l, r / 1000, o / r,
                        bars.empty() ? 0 : bars[0]->scalarBar().numBars());

            // Both streams at 1 kHz for 2 s under the running event loop.
            auto* application = static_cast<BenchApplication*>(QCoreApplication::instance());
            const uint64_t callsBefore = bars.empty() ? 0 : bars[0]->scalarBar().numBarsCalls();
            const int generatedA = a.generated();
            const int generatedB = b.generated();
            a.generate([](int f) { return eight("a", f); }, std::chrono::microseconds(1000));
            b.generate([](int f) { return eight("b", f); }, std::chrono::microseconds(1000));
            const auto start = Clock::now();
            application->busy = 0.0;
            application->timing = true;
            QEventLoop loop;
            QTimer::singleShot(2000, &loop, &QEventLoop::quit);
            loop.exec();
            application->timing = false;
            const double window = std::chrono::duration<double>(Clock::now() - start).count();
            const double busy = application->busy;
            a.stopGenerating();
            b.stopGenerating();
            // A refresh of two streams sets each bar's count twice and, in the default mode, bumps it once (two
            // more entries).
            const double refreshes =
                bars.empty() ? 0.0
                             : static_cast<double>(bars[0]->scalarBar().numBarsCalls() - callsBefore) / 4.0;
            const double frames = (a.generated() - generatedA) + (b.generated() - generatedB);
            state.counters["refreshes_per_s"] = refreshes / window;
            state.counters["busy_fraction"] = busy / window;
            std::printf("at 2 x 1 kHz: %.0f frames per second, %.0f quality-bar refreshes per second, GUI thread busy "
                        "%.0f %% of the time\n",
                        frames / window, refreshes / window, 100.0 * busy / window);
            setting.window.selectData(DataList());
        }
        BENCHMARK(BM_StreamControls_GuiCostPerTrackingFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

int main(int argc, char** argv)
{
    Veltrano::Bench::useOffscreenPlatform();
    Veltrano::BenchApplication application(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    return 0;
}
