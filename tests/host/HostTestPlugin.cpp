// Test-only plug-in for the stand-in host application, built four times from this source: a good build and
// broken ones (HOST_TEST_PLUGIN_WRONG_DESCRIPTOR names another host version; HOST_TEST_PLUGIN_MISSING_SYMBOL
// lacks veltranoCreatePlugin; HOST_TEST_PLUGIN_WRONG_ID registers another id at load than veltranoPluginId
// returns). The good build registers, under the factory "Test":
//   Test.Paced          a stream-creating algorithm whose poly-data stream emits at its "fps" (50 Hz), with a
//                       controller that logs "HostTestController init" and computes in its init;
//   Test.PacedPanel     the same algorithm class under the host's generic panel, which the host computes;
//   Test.ThrowingCompute  an algorithm whose compute throws, without a controller;
//   Test.ThrowingInit   an algorithm whose controller's init throws;
//   Test.ThrowingStream a stream-creating algorithm whose stream's constructor throws in compute;
//   Test.Idle           hands over a paced stream that is neither open nor started (for --start);
//   Test.Unstartable    hands over a stream whose start fails;
//   Test.Holding        an algorithm and a controller that both keep the paced stream they handed over and
//                       read it in their destructors (the host must destroy them before the data model); the
//                       controller's slot greetLate sets the stream's greeting to "late";
//   Test.Probe          takes any data list and logs it, logs the record its configure() gets, and has a
//                       widget panel with a line edit, spin boxes, a check box, a combo box, a button that asks
//                       a file dialog, a button that logs the widgets' values and the slot "mark";
//   Test.Halves         a stream-creating algorithm whose 64 x 48 image stream emits frames with a black left
//                       and a white right half (20 Hz);
//   Test.TwoTools       a stream-creating algorithm whose tracking stream moves two instruments (50 Hz);
//   Test.ConnectionLatency  the Stream library's connection latency tool (which the Stream plug-in exports but
//                       registers nowhere), so that a job can run it as a TCP or WebSocket server or client;
// the Stream library's stream controls as the data controller "Stream;Stream Controls";
// and the display handlers "Test.PacedStreamDisplayHandler" for the paced stream and
// "Veltrano.ImageStreamDisplayHandler" and "Veltrano.TrackingStreamDisplayHandler", the Stream library's image
// and tracking handlers.
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/config/Parameter.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/gui/QtHelpers.h"
#include "Host/plugin/PluginAutoRegistrationGuard.h"
#include "Host/plugin/VeltranoLibPlugin.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/PolyDataStream.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/ImageStreamDisplayHandler.h"
#include "Stream/gui/StreamController.h"
#include "Stream/gui/TrackingStreamDisplayHandler.h"
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"
#include "Stream/plugin/CreateStreamIoAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Veltrano::HostTest
{
    // Emits one poly-data frame per period of its "fps" (times "pace", which lets a test make it fall short of
    // the rate it claims), anchored to the start so that the rate holds on a loaded machine. Its describe()
    // shows its "greeting", which arrives through configure().
    class PacedStream : public PolyDataStream
    {
    public:
        PacedStream() : PolyDataStream("Paced Stream") {}
        ~PacedStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        std::string describe() const override { return "greeting=" + greeting.value() + " | " + Stream::describe(); }

        Parameter<double> fps{"fps", 50.0, this};
        Parameter<std::string> greeting{"greeting", "", this};
        Parameter<double> pace{"pace", 1.0, this};

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override
        {
            m_next = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            return true;
        }
        bool stopImpl() override { return true; }
        NextCall doWork() override
        {
            auto frame = std::make_shared<PolyDataStreamData>(this);
            frame->setTimestampArrival(
                std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
            signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            const double rate = fps.value() * pace.value() > 0 ? fps.value() * pace.value() : 1.0;
            m_next += std::chrono::microseconds(static_cast<long long>(1e6 / rate));
            return std::optional<TimePoint>(m_next);
        }

    private:
        TimePoint m_next; // worker only
    };

    using PacedAlgorithm = CreateStreamIoAlgorithm<PacedStream, true, true>;

    class UnbuildableStream : public PolyDataStream
    {
    public:
        UnbuildableStream() : PolyDataStream("Unbuildable Stream") { throw std::runtime_error("no such device"); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    using UnbuildableAlgorithm = CreateStreamIoAlgorithm<UnbuildableStream, true, true>;

    // 64 x 48 8-bit frames, left half 0 and right half 255, at 20 Hz.
    class HalvesStream : public ImageStream
    {
    public:
        HalvesStream() : ImageStream("Halves Stream") {}
        ~HalvesStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override
        {
            m_next = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            return true;
        }
        bool stopImpl() override { return true; }
        NextCall doWork() override
        {
            auto image = std::make_unique<TypedImage<unsigned char>>(64, 48, 1, 1);
            for (int y = 0; y < 48; ++y)
                for (int x = 32; x < 64; ++x)
                    image->pointer()[y * 64 + x] = 255;
            auto frame = std::make_shared<ImageStreamData>(this, std::make_shared<SharedImage>(std::move(image)));
            signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            m_next += std::chrono::milliseconds(50);
            return std::optional<TimePoint>(m_next);
        }

    private:
        TimePoint m_next; // worker only
    };

    using HalvesAlgorithm = CreateStreamIoAlgorithm<HalvesStream, true, true>;

    // Two instruments ("tool1" along x, "tool2" along y) at 50 Hz; the instrument list is that of the last frame.
    class TwoToolsStream : public TrackingStream
    {
    public:
        TwoToolsStream() : TrackingStream("Two Tools Stream") {}
        ~TwoToolsStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        std::vector<TrackingInstrument> devices() const override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_current;
        }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override
        {
            m_next = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            return true;
        }
        bool stopImpl() override { return true; }
        NextCall doWork() override
        {
            std::vector<TrackingInstrument> instruments;
            for (int i = 0; i < 2; ++i)
            {
                TrackingInstrument tool(TrackerID("tool" + std::to_string(i + 1), "", "Tool " + std::to_string(i + 1)),
                                        true);
                tool.matrix(i, 3) = m_frame % 50;
                tool.quality = 1.0;
                tool.timestamp = static_cast<uint64_t>(m_frame);
                instruments.push_back(tool);
            }
            ++m_frame;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_current = instruments;
            }
            auto frame = std::make_shared<TrackingStreamData>(this, std::move(instruments));
            signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            m_next += std::chrono::milliseconds(20);
            return std::optional<TimePoint>(m_next);
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<TrackingInstrument> m_current;  // guarded by m_mutex
        int m_frame = 0;                            // worker only
        TimePoint m_next;                           // worker only
    };

    using TwoToolsAlgorithm = CreateStreamIoAlgorithm<TwoToolsStream, true, true>;

    // The same algorithm under its own class, so that the controller factory can tell it apart.
    class PacedPanelAlgorithm : public PacedAlgorithm
    {
    public:
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (!data.empty())
                return false;
            if (out)
                *out = new PacedPanelAlgorithm();
            return true;
        }
    };

    class ThrowingComputeAlgorithm : public Algorithm
    {
    public:
        void compute() override { throw std::runtime_error("compute failed on purpose"); }
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (!data.empty())
                return false;
            if (out)
                *out = new ThrowingComputeAlgorithm();
            return true;
        }
    };

    class ThrowingInitAlgorithm : public Algorithm
    {
    public:
        void compute() override { setStatus(Success); }
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (!data.empty())
                return false;
            if (out)
                *out = new ThrowingInitAlgorithm();
            return true;
        }
    };

    // Drives the paced algorithm the way the plug-in's stream controllers do: computes in init() and hands
    // the output to the data model.
    class PacedController : public AlgorithmController
    {
    public:
        using AlgorithmController::AlgorithmController;
        void init() override
        {
            static int calls = 0;
            VELTRANO_LOG(2, "HostTestPlugin", "HostTestController init " << ++calls);
            algorithm()->compute();
            if (mainWindow())
                mainWindow()->dataModel().add(algorithm()->takeOutput());
        }
    };

    class ThrowingInitController : public AlgorithmController
    {
    public:
        using AlgorithmController::AlgorithmController;
        void init() override { throw std::runtime_error("controller init failed on purpose"); }
    };

    class PacedStreamDisplayHandler : public DataDisplayHandler
    {
    public:
        bool handlesType(const Data* data) const override { return dynamic_cast<const PacedStream*>(data); }
    };

    using IdleAlgorithm = CreateStreamIoAlgorithm<PacedStream, false, false>;

    class UnstartableStream : public PacedStream
    {
    protected:
        bool startImpl() override { return false; }
    };

    using UnstartableAlgorithm = CreateStreamIoAlgorithm<UnstartableStream, false, false>;

    template <typename T>
    bool createWithoutData(const DataList& data, Algorithm** out)
    {
        if (!data.empty())
            return false;
        if (out)
            *out = new T();
        return true;
    }

    // Keeps the stream it handed over and reads it when destroyed.
    class HoldingAlgorithm : public Algorithm
    {
    public:
        ~HoldingAlgorithm() override
        {
            if (m_stream)
                VELTRANO_LOG(2, "HostTestPlugin", "Holding algorithm lets go of \"" << m_stream->name() << "\" ("
                                                    << Stream::stateToString(m_stream->currentState()) << ")");
        }
        void compute() override
        {
            auto stream = std::make_unique<PacedStream>();
            if (!stream->openAsync().get() || !stream->startAsync().get())
                throw std::runtime_error("the held stream did not start");
            m_stream = stream.get();
            m_output.add(std::move(stream));
            setStatus(Success);
        }
        OwningDataList takeOutput() override { return std::move(m_output); }
        PacedStream* stream() const { return m_stream; }
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            return createWithoutData<HoldingAlgorithm>(data, out);
        }

    private:
        PacedStream* m_stream = nullptr;
        OwningDataList m_output;
    };

    class HoldingController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit HoldingController(HoldingAlgorithm* algorithm) : AlgorithmController(algorithm), m_algorithm(algorithm)
        {
        }
        ~HoldingController() override
        {
            if (m_stream)
                VELTRANO_LOG(2, "HostTestPlugin", "Holding controller lets go of \"" << m_stream->name() << "\" ("
                                                    << Stream::stateToString(m_stream->currentState()) << ")");
        }
        void init() override
        {
            m_algorithm->compute();
            m_stream = m_algorithm->stream();
            mainWindow()->dataModel().add(m_algorithm->takeOutput());
        }

    public slots:
        void greetLate()
        {
            if (m_stream)
                m_stream->greeting = "late";
        }

    private:
        HoldingAlgorithm* m_algorithm;
        PacedStream* m_stream = nullptr;
    };

    class ProbeAlgorithm : public Algorithm
    {
    public:
        void configure(const Properties* record) override
        {
            VELTRANO_LOG(2, "HostTestPlugin", "Probe configure: " << (record ? record->toText() : std::string()));
            Algorithm::configure(record);
        }
        // It takes any record, to log it.
        void declaration(Properties* schema) const override
        {
            if (schema)
                schema->setAttribute(ValueCheck::kUncheckedKeys, "true");
        }
        void compute() override
        {
            std::string names;
            for (Data* item : factoryInfo().data)
                names += (names.empty() ? "" : ",") + (item ? item->name() : std::string("null"));
            VELTRANO_LOG(2, "HostTestPlugin", "Probe data: " << factoryInfo().data.size() << " [" << names << "]");
            setStatus(Success);
        }
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (out)
                *out = new ProbeAlgorithm();
            (void)data;
            return true;
        }
    };

    // Logs the close of the widget it watches, shown or not (a hidden widget announces no visibility change).
    class CloseWatch : public QObject
    {
    public:
        using QObject::QObject;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Close)
                VELTRANO_LOG(2, "HostTestPlugin", "Probe " << watched->objectName().toStdString() << " closed");
            return false;
        }
    };

    class ProbeController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        using AlgorithmController::AlgorithmController;
        void init() override
        {
            auto* layout = new QVBoxLayout(this);
            m_name = add<QLineEdit>(layout, "nameEdit");
            m_count = add<QSpinBox>(layout, "countSpin");
            m_gain = add<QDoubleSpinBox>(layout, "gainSpin");
            m_enabled = add<QCheckBox>(layout, "enabledCheck");
            m_mode = add<QComboBox>(layout, "modeCombo");
            m_mode->addItems({"slow", "fast"});
            auto* open = add<QPushButton>(layout, "openButton");
            connect(open, &QPushButton::clicked, this, &ProbeController::openFile);
            auto* report = add<QPushButton>(layout, "reportButton");
            connect(report, &QPushButton::clicked, this, &ProbeController::reportWidgets);
            // A widget of Qt's with buttons of its own inside the panel: its close button calls QWidget::close.
            auto* dock = add<QDockWidget>(layout, "notesDock");
            dock->setWidget(new QLabel("notes", dock));
            dock->installEventFilter(new CloseWatch(dock));
            algorithm()->compute();
        }

    public slots:
        void mark() { VELTRANO_LOG(2, "HostTestPlugin", "Probe mark"); }
        // An error under the plug-in's category, not the algorithm's: only the call that logged it can own it.
        void complain() { VELTRANO_LOG(4, "HostTestPlugin", "Probe complaint"); }

    private:
        template <typename W>
        W* add(QVBoxLayout* layout, const char* name)
        {
            auto* widget = new W(this);
            widget->setObjectName(name);
            layout->addWidget(widget);
            return widget;
        }
        void openFile()
        {
            const QString path =
                QtHelpers::getOpenFilename(this, "ProbeController/open", "Open probe file", "Veltrano file (*.vlo)");
            if (path.isEmpty())
                VELTRANO_LOG(2, "HostTestPlugin", "Probe open cancelled");
            else
                VELTRANO_LOG(2, "HostTestPlugin", "Probe opened \"" << path.toStdString() << "\"");
        }
        void reportWidgets()
        {
            VELTRANO_LOG(2, "HostTestPlugin",
                         "Probe widgets: name=" << m_name->text().toStdString() << " count=" << m_count->value()
                                                << " gain=" << m_gain->value() << " enabled="
                                                << (m_enabled->isChecked() ? "true" : "false")
                                                << " mode=" << m_mode->currentText().toStdString());
        }

        QLineEdit* m_name = nullptr;
        QSpinBox* m_count = nullptr;
        QDoubleSpinBox* m_gain = nullptr;
        QCheckBox* m_enabled = nullptr;
        QComboBox* m_mode = nullptr;
    };

    class TestAlgorithmFactory : public AlgorithmFactory
    {
    public:
        TestAlgorithmFactory() : AlgorithmFactory("Test")
        {
            DataDisplayHandlerFactory::registerHandler("Test.PacedStreamDisplayHandler",
                                                       [] { return std::make_unique<PacedStreamDisplayHandler>(); });
            DataDisplayHandlerFactory::registerHandler("Veltrano.ImageStreamDisplayHandler",
                                                       [] { return std::make_unique<ImageStreamDisplayHandler>(); });
            DataDisplayHandlerFactory::registerHandler("Veltrano.TrackingStreamDisplayHandler",
                                                       [] { return std::make_unique<TrackingStreamDisplayHandler>(); });
            registerAlgorithm<PacedAlgorithm>("Paced", "IO;Test;Paced Stream", {}, std::nullopt);
            registerAlgorithm<PacedPanelAlgorithm>("PacedPanel", "IO;Test;Paced Stream With Panel", {}, std::nullopt);
            registerAlgorithm<ThrowingComputeAlgorithm>("ThrowingCompute", "Test;Throwing Compute", {}, std::nullopt);
            registerAlgorithm<ThrowingInitAlgorithm>("ThrowingInit", "Test;Throwing Init", {}, std::nullopt);
            registerAlgorithm<UnbuildableAlgorithm>("ThrowingStream", "IO;Test;Throwing Stream", {}, std::nullopt);
            registerAlgorithm<IdleAlgorithm>("Idle", "IO;Test;Idle Stream", {}, std::nullopt);
            registerAlgorithm<UnstartableAlgorithm>("Unstartable", "IO;Test;Unstartable Stream", {}, std::nullopt);
            registerAlgorithm<HoldingAlgorithm>("Holding", "IO;Test;Holding Stream", {}, std::nullopt);
            registerAlgorithm<ProbeAlgorithm>("Probe", "Test;Probe", {}, std::nullopt);
            registerAlgorithm<HalvesAlgorithm>("Halves", "IO;Test;Halves Image Stream", {}, std::nullopt);
            registerAlgorithm<TwoToolsAlgorithm>("TwoTools", "IO;Test;Two Tools Tracking Stream", {}, std::nullopt);
            registerAlgorithm<Network::ConnectionLatencyMeasuringAlgorithm>(
                "ConnectionLatency", "Test;Connection Latency", {}, std::nullopt);
        }
    };

    class TestControllerFactory : public AlgorithmControllerFactory
    {
    public:
        TestControllerFactory() : AlgorithmControllerFactory("Test")
        {
            registerDataController<StreamController>("Stream;Stream Controls");
        }
        AlgorithmController* create(Algorithm* algorithm) const override
        {
            if (auto* a = dynamic_cast<PacedPanelAlgorithm*>(algorithm))
                return new DefaultAlgorithmController(a, "", false, true);
            if (auto* a = dynamic_cast<PacedAlgorithm*>(algorithm))
                return new PacedController(a);
            if (auto* a = dynamic_cast<ThrowingInitAlgorithm*>(algorithm))
                return new ThrowingInitController(a);
            if (auto* a = dynamic_cast<HoldingAlgorithm*>(algorithm))
                return new HoldingController(a);
            if (auto* a = dynamic_cast<ProbeAlgorithm*>(algorithm))
                return new ProbeController(a);
            return nullptr;
        }
    };

    class HostTestPlugin : public VeltranoLibPlugin
    {
    public:
        std::string author() const override { return "Host test"; }
        std::string description() const override { return "Test-only plug-in of the stand-in host"; }
        int init() override
        {
            registerFactories(std::make_unique<TestAlgorithmFactory>(), std::make_unique<TestControllerFactory>(),
                              nullptr);
            return 0;
        }
        static const char* id() { return "Test.HostPlugin"; }
    };

    namespace
    {
        const PluginAutoRegistrationGuard g_guard(&HostTestPlugin::id);
    }
} // namespace Veltrano::HostTest

#include "HostTestPlugin.moc"

extern "C"
{
#ifdef HOST_TEST_PLUGIN_WRONG_DESCRIPTOR
    __attribute__((visibility("default"))) const char* veltranoPluginDescriptor =
        "__VELTRANO_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.0|buildflags=|pluginversion=";
#else
    __attribute__((visibility("default"))) const char* veltranoPluginDescriptor =
        "__VELTRANO_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=";
#endif

#ifndef HOST_TEST_PLUGIN_MISSING_SYMBOL
    __attribute__((visibility("default"))) Veltrano::PluginBase* veltranoCreatePlugin()
    {
        return new Veltrano::HostTest::HostTestPlugin();
    }
#endif

#ifdef HOST_TEST_PLUGIN_WRONG_ID
    __attribute__((visibility("default"))) const char* veltranoPluginId()
    {
        return "Test.AnotherPlugin";
    }
#else
    __attribute__((visibility("default"))) const char* veltranoPluginId()
    {
        return Veltrano::HostTest::HostTestPlugin::id();
    }
#endif
}
