// The signals that worker and stream threads fire (a parameter's, its owner's, an algorithm's output signal)
// stay sound while the GUI thread connects and cuts slots, and the main window wires an algorithm's signals to
// its controller's notifications and cuts them before the controller dies, even while a thread keeps emitting.
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/algorithm/Algorithm.h"
#include "Host/config/Configurable.h"
#include "Host/config/Parameter.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/IoController.h"
#include "Host/algorithm/IoAlgorithm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    constexpr std::chrono::seconds kBound(20);

    class Owner : public Configurable
    {
    public:
        Parameter<int> value{"value", 0, this};
    };

    class EmittingAlgorithm : public Algorithm
    {
    public:
        void compute() override { setStatus(Success); }
    };

    // Runs `fire` on four threads while this thread connects and cuts a counting slot. The overlap is
    // arranged, not left to luck: each emitter goes on until it emitted 2000 times and this thread completed
    // 200 connect-and-cut cycles, and this thread cycles until every emitter is done. Slots run with the
    // signal's lock held, so the counter needs no lock of its own.
    template <typename Signal>
    void hammer(Signal& signal, const std::function<void(int thread, int i)>& fire)
    {
        constexpr int kThreads = 4;
        constexpr int kEmissions = 2000;
        constexpr int kCycles = 200;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        std::atomic<int> cycles{0};
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        std::vector<std::future<int>> emitters;
        for (int t = 0; t < kThreads; ++t)
            emitters.push_back(std::async(std::launch::async, [&fire, &cycles, gate, t, deadline] {
                gate.wait();
                int i = 0;
                for (; (i < kEmissions || cycles.load() < kCycles) && std::chrono::steady_clock::now() < deadline; ++i)
                    fire(t, i);
                return i;
            }));
        go.set_value();
        int64_t counted = 0;
        auto allDone = [&] {
            for (auto& e : emitters)
                if (e.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    return false;
            return true;
        };
        while (!allDone())
        {
            auto connection = signal.connect([&counted] { ++counted; });
            connection->disconnect();
            cycles.fetch_add(1);
        }
        int64_t emitted = 0;
        for (auto& e : emitters)
            emitted += e.get();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the emitters did not finish within the bound";
        EXPECT_GE(cycles.load(), kCycles);
        EXPECT_LE(counted, emitted);
        // A slot connected now sees the next emission, on this thread.
        int after = 0;
        auto connection = signal.connect([&after] { ++after; });
        fire(0, -1);
        EXPECT_EQ(after, 1);
    }
}

TEST(ThreadSafeSignals, ParameterValueChangedFromFourThreads)
{
    Owner owner;
    // Distinct values per thread and emission, so every set is a real change and emits.
    hammer(owner.value.signalValueChanged, [&](int t, int i) { owner.value = t * 100000 + i + 1; });
}

TEST(ThreadSafeSignals, ParametersChangedFromFourThreads)
{
    Owner owner;
    hammer(owner.signalParametersChanged, [&](int t, int i) { owner.value = -(t * 100000 + i + 1); });
}

TEST(ThreadSafeSignals, OutputChangedFromFourThreads)
{
    EmittingAlgorithm algorithm;
    hammer(algorithm.signalOutputChanged, [&](int, int) { algorithm.signalOutputChanged.emitSignal(); });
}

namespace
{
    // An algorithm whose worker thread keeps announcing new output until the algorithm is destroyed, as a
    // stream algorithm does from its stream thread.
    class WorkerAlgorithm : public Algorithm
    {
    public:
        Parameter<int> progress{"progress", 0, this};

        WorkerAlgorithm()
        {
            m_worker = std::thread([this] {
                std::unique_lock<std::mutex> lock(m_mutex);
                for (int i = 1; !m_stop; ++i)
                {
                    lock.unlock();
                    signalOutputChanged.emitSignal();
                    progress = i;
                    lock.lock();
                    ++m_rounds;
                    m_progressed.notify_all();
                }
            });
        }
        ~WorkerAlgorithm() override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_worker.join();
        }
        void compute() override {}

        // Waits until the worker completed `rounds` more rounds; false after the bound.
        bool awaitRounds(int rounds)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const int target = m_rounds + rounds;
            return m_progressed.wait_for(lock, kBound, [&] { return m_rounds >= target; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_progressed;
        bool m_stop = false;
        int m_rounds = 0;
        std::thread m_worker;
    };

    // Counts the notifications; its members die before the SignalReceiver base cuts anything, so a slot still
    // connected while it is destroyed would touch freed members.
    class CountingController : public AlgorithmController
    {
    public:
        CountingController(Algorithm* algorithm, std::atomic<int>* constructedConnections)
            : AlgorithmController(algorithm)
        {
            constructedConnections->store(static_cast<int>(numConnections()));
        }
        void init() override {}
        void onAlgorithmOutputChanged() override { m_counts->output.fetch_add(1); }
        void onAlgorithmParametersChanged() override { m_counts->parameters.fetch_add(1); }

        struct Counts
        {
            std::atomic<int> output{0};
            std::atomic<int> parameters{0};
        };
        const Counts& counts() const { return *m_counts; }

    private:
        std::unique_ptr<Counts> m_counts = std::make_unique<Counts>();
    };
}

TEST(AlgorithmControllerHooks, TheWindowConnectsOnPlacingAndCutsBeforeDestroying)
{
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> connectionsInConstructor{-1};
        auto window = std::make_unique<MainWindowBase>();
        auto* algorithm = static_cast<WorkerAlgorithm*>(window->addAlgorithm(std::make_unique<WorkerAlgorithm>()));
        auto controller = std::make_unique<CountingController>(algorithm, &connectionsInConstructor);
        EXPECT_EQ(connectionsInConstructor.load(), 0) << "nothing is connected while the controller is built";
        auto* placed = static_cast<CountingController*>(window->addController(std::move(controller)));
        EXPECT_EQ(placed->numConnections(), 2u);
        EXPECT_EQ(placed->display(), nullptr) << "the window has no display widget";
        ASSERT_TRUE(algorithm->awaitRounds(3));
        EXPECT_GE(placed->counts().output.load(), 2);
        EXPECT_GE(placed->counts().parameters.load(), 2);
        // The worker still emits: the window must cut the notifications before the controller goes.
        window.reset();
    }
}

TEST(AlgorithmControllerHooks, DefaultsDoNothingAndDisplayFollowsTheWindow)
{
    struct Plain : AlgorithmController
    {
        using AlgorithmController::AlgorithmController;
        void init() override {}
    };
    EmittingAlgorithm algorithm;
    Plain unplaced(&algorithm);
    EXPECT_EQ(unplaced.display(), nullptr);
    EXPECT_EQ(unplaced.mainWindow(), nullptr);
    unplaced.onAlgorithmOutputChanged();
    unplaced.onAlgorithmParametersChanged();
    unplaced.onSelectedDataChanged(DataList());
    unplaced.updateWidget();

    MainWindowBase window;
    auto* placed = window.addController(std::make_unique<Plain>(nullptr));
    EXPECT_EQ(placed->numConnections(), 0u) << "a controller without an algorithm has nothing to follow";
    auto* fakeDisplay = reinterpret_cast<DisplayWidgetMulti*>(&window);
    window.setDisplay(fakeDisplay);
    EXPECT_EQ(placed->display(), fakeDisplay);
}

TEST(MainWindowBase, TheTopLevelWidgetIsCreatedOnceAndOwned)
{
    int argc = 1;
    char name[] = "HostControllerTest";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QPointer<QWidget> widget;
    {
        MainWindowBase window;
        widget = window.window();
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(window.window(), widget.data());
        EXPECT_TRUE(widget->isWindow());
    }
    EXPECT_TRUE(widget.isNull()) << "the window's widget dies with it";
}

// The column beside the display grows to its widest panel and the window with it, so that the display keeps its
// width; a panel leaves with its title when its owner destroys it, and one that outlives the window is handed
// back rather than destroyed twice.
TEST(MainWindowBase, DockedPanelsSitBesideTheDisplayAndBelongToTheirOwners)
{
    int argc = 1;
    char name[] = "HostControllerTest";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto outliving = std::make_unique<QWidget>();
    {
        MainWindowBase window;
        QWidget* top = window.window();
        const int alone = top->width();
        auto wide = std::make_unique<QWidget>();
        wide->setMinimumWidth(700);
        window.dockPanel(wide.get(), "Wide");
        window.dockPanel(outliving.get(), "");
        window.dockPanel(outliving.get(), "Again");
        window.dockPanel(nullptr, "None");
        auto* column = top->findChild<QScrollArea*>("panelColumn");
        ASSERT_NE(column, nullptr);
        QWidget* panels = column->widget();
        EXPECT_EQ(wide->parentWidget(), panels);
        EXPECT_EQ(outliving->parentWidget(), panels);
        EXPECT_EQ(panels->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
        EXPECT_GE(column->width(), 700);
        EXPECT_EQ(top->width() - column->width(), alone) << "the display keeps its width";

        wide.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(panels->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).isEmpty())
            << "the title goes with its panel";
    }
    EXPECT_EQ(outliving->parentWidget(), nullptr);
    outliving.reset();
}

TEST(QtHelpersDialogs, AnswerFromTheQueueInOrderThenCancel)
{
    QtHelpers::resetDialogs();
    QtHelpers::queueDialogAnswer("/data/in/first.vlo");
    QtHelpers::queueDialogAnswer("/data/out/second.vlo");
    QtHelpers::queueDialogAnswer("/data/dir");
    EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Key/open", "Open", "*.vlo"), "/data/in/first.vlo");
    EXPECT_EQ(QtHelpers::getSaveFilename(nullptr, "Key/save", "Save", "*.vlo"), "/data/out/second.vlo");
    EXPECT_EQ(QtHelpers::getExistingDirectory(nullptr, "Folder", "Pick one", ""), "/data/dir");
    EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Key/open", "Open", "*.vlo"), "") << "an unanswered dialog cancels";
    EXPECT_TRUE(QtHelpers::pendingDialogAnswers().empty());

    EXPECT_EQ(QtHelpers::rememberedDirectory("Key/open"), "/data/in") << "a cancelled dialog keeps the directory";
    EXPECT_EQ(QtHelpers::rememberedDirectory("Key/save"), "/data/out");
    EXPECT_EQ(QtHelpers::rememberedDirectory("Folder"), "/data/dir");
    const auto records = QtHelpers::dialogRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].kind, "open");
    EXPECT_EQ(records[1].kind, "save");
    EXPECT_EQ(records[2].kind, "directory");
    EXPECT_EQ(records[3].answer, "");
    EXPECT_EQ(records[0].filter, "*.vlo") << "the filter shown is recorded";
    EXPECT_EQ(records[2].filter, "");
    QtHelpers::resetDialogs();
    EXPECT_TRUE(QtHelpers::dialogRecords().empty());
}

namespace
{
    class ProbeIoAlgorithm : public IoAlgorithm
    {
    public:
        ProbeIoAlgorithm() : IoAlgorithm(0, 2) {}
        void compute() override {}
    };

    class ProbeIoController : public IoController
    {
    public:
        using IoController::IoController;
        void run() override { closeAlgorithm(true); }
    };
}

TEST(IoController, ReportsFailuresByDefaultAndClosesThroughTheWindow)
{
    MainWindowBase window;
    auto* algorithm = static_cast<ProbeIoAlgorithm*>(window.addAlgorithm(std::make_unique<ProbeIoAlgorithm>()));
    EXPECT_TRUE(algorithm->supportedFileExtensions().empty()) << "an IO algorithm names no files by default";
    auto* controller = static_cast<ProbeIoController*>(
        window.addController(std::make_unique<ProbeIoController>(algorithm, true, false)));
    controller->init();
    EXPECT_EQ(controller->ioAlgorithm(), algorithm);
    EXPECT_EQ(controller->algorithm(), algorithm);
    EXPECT_TRUE(controller->firstFlag());
    EXPECT_FALSE(controller->secondFlag());
    EXPECT_TRUE(controller->reportErrors());
    controller->setReportErrors(false);
    EXPECT_FALSE(controller->reportErrors());

    // run is a slot: the host may call it by name.
    ASSERT_TRUE(QMetaObject::invokeMethod(controller, "run"));
    ASSERT_EQ(window.closeRequests().size(), 1u);
    EXPECT_EQ(window.closeRequests()[0].algorithm, algorithm);
    EXPECT_TRUE(window.closeRequests()[0].flag);
}

TEST(MainWindowBase, RecentFilesAreRecordedInOrder)
{
    MainWindowBase window;
    EXPECT_TRUE(window.recentFiles().empty());
    Properties config("Config");
    config.setParam("mode", 0);
    window.addRecentFile("Test.Reader", "/data/a.mkv", config);
    window.addRecentFile("Test.Camera", "Camera Reader", Properties("Config"));
    ASSERT_EQ(window.recentFiles().size(), 2u);
    EXPECT_EQ(window.recentFiles()[0].algorithmId, "Test.Reader");
    EXPECT_EQ(window.recentFiles()[0].name, "/data/a.mkv");
    EXPECT_EQ(window.recentFiles()[0].config, config);
    EXPECT_EQ(window.recentFiles()[1].name, "Camera Reader");
}
