#include "Host/app/HostSession.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/algorithm/DataComponentFactory.h"
#include "Host/config/Properties.h"
#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Host/core/Platform.h"
#include "Host/data/Selectable.h"
#include "Host/file/VeltranoFile.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DataController.h"
#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/gui/controller/IoController.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/QualityBarOverlay.h"
#include "Host/gui/view/View.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamAlgorithmBase.h"
#include "Stream/video/VideoCameraIoFactory.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPixmap>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <iomanip>
#include <set>
#include <sstream>
#include <variant>

namespace Veltrano
{
    namespace
    {
        // How long the shutdown waits for all streams together to close.
        constexpr std::chrono::seconds kCloseBound(10);
        // How long --start waits for its run's stream to reach the data model, and for each of open and start.
        constexpr int kStreamAppearMs = 2000;
        constexpr int kStreamStepMs = 10000;
        // The share of its expected rate a stream must reach in the final loop.
        constexpr double kMinimumRateShare = 0.8;
        // The shortest final loop whose rates are checked.
        constexpr double kShortestCheckedLoop = 1.0;

        QString qt(const std::string& text)
        {
            return QString::fromStdString(text);
        }

        QJsonArray jsonArray(const std::vector<std::string>& items)
        {
            QJsonArray out;
            for (const std::string& item : items)
                out.append(qt(item));
            return out;
        }

        std::string fixed(double value, int decimals)
        {
            std::ostringstream out;
            out << std::fixed << std::setprecision(decimals) << value;
            return out.str();
        }

        std::string textOf(const Properties::Value& value)
        {
            Properties holder;
            holder.setValue("v", value);
            std::string text;
            holder.param("v", text);
            return text;
        }

        std::string className(const void* object, const std::type_info& type)
        {
            (void)object;
            return Platform::demangleTypeName(type).value_or(type.name());
        }

        // Runs the event loop until `done` holds or `ms` have passed; returns whether it holds. The loop looks
        // again every 10 ms, since what it waits for (a stream's future, its state) has no Qt signal.
        bool runEventsUntil(const std::function<bool()>& done, int ms)
        {
            QElapsedTimer clock;
            clock.start();
            while (!done())
            {
                const qint64 left = ms - clock.elapsed();
                if (left <= 0)
                    return false;
                QEventLoop loop;
                QTimer::singleShot(static_cast<int>(std::min<qint64>(left, 10)), &loop, &QEventLoop::quit);
                loop.exec();
            }
            return true;
        }

        void runEventsFor(double seconds)
        {
            QEventLoop loop;
            QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
            loop.exec();
        }
    } // namespace

    struct HostSession::Impl
    {
        struct StreamRecord
        {
            Stream* stream = nullptr;
            int run = 0;
            std::shared_ptr<std::atomic<uint64_t>> frames = std::make_shared<std::atomic<uint64_t>>(0);
            std::shared_ptr<SignalConnection> connection;
            std::vector<std::string> handlerIds;
            // Frame counts at the start of the final loop and at the last per-second report.
            uint64_t framesAtLoopStart = 0;
            uint64_t framesAtLastSample = 0;
            bool runningAtLoopStart = false;
            bool presentAtLoopStart = false;
            // When a stream joined during the final loop: seconds into it; its rate counts from there.
            double joinedAt = 0.0;
        };

        struct RunRecord
        {
            int index = 0;
            Step::Kind kind = Step::Kind::Run;
            std::string id; // algorithm id, or the loaded path
            Algorithm* algorithm = nullptr;
            AlgorithmController* controller = nullptr;
            std::string controllerFactory;
            std::vector<DataController*> dataControllers;
            std::vector<std::string> dataControllerNames;
            std::vector<Data*> outputs;
            bool ok = true;
            QJsonObject extra;
        };

        // A data item a display handler shows in a view; hidden again before the item goes.
        struct Shown
        {
            Data* data;
            DataDisplayHandler* handler;
            GUI::View* view;
        };

        Options options;
        std::string descriptor;
        std::string pluginId;
        PluginBase& plugin;

        ApplicationController applicationController;
        std::unique_ptr<MainWindowBase> window;
        std::vector<std::unique_ptr<StreamRecord>> streams;
        // One handler per registered id for the whole run, made when the window is; they go before it.
        std::vector<std::pair<std::string, std::unique_ptr<DataDisplayHandler>>> handlers;
        std::vector<Shown> shown;
        std::vector<RunRecord> runs;
        int currentRun = 0; // 1-based; 0 outside of runs and loads
        // Runs whose --start waits for the final loop; the loop's clock, valid once it runs.
        std::vector<int> deferredStarts;
        QElapsedTimer loopClock;
        std::vector<std::string> failures;
        double finalLoopSeconds = 0.0;
        // The run whose controller the last invoke() found the slot in.
        int m_invokedRun = 0;

        QJsonObject json;
        QJsonArray jsonSamples;
        QJsonArray jsonScreenshots;

        Impl(Options o, std::string d, std::string id, PluginBase& p)
            : options(std::move(o)), descriptor(std::move(d)), pluginId(std::move(id)), plugin(p)
        {
        }

        void print(const std::string& line)
        {
            if (!options.json)
                std::printf("%s\n", line.c_str());
        }

        void fail(const std::string& line)
        {
            failures.push_back(line);
            std::fprintf(stderr, "veltrano-host: %s\n", line.c_str());
        }

        // A failure of run `index` (1-based): the run is marked failed.
        void failRun(int index, const std::string& line)
        {
            if (index >= 1 && index <= static_cast<int>(runs.size()))
                runs[index - 1].ok = false;
            fail(line);
        }

        std::string runName(int index) const
        {
            const RunRecord& r = runs[index - 1];
            return "run " + std::to_string(index) + " (" + (r.kind == Step::Kind::Load ? "load " : "") + r.id + ")";
        }

        // ---- the report of what the plug-in registered

        void reportPlugin()
        {
            print("Plug-in " + pluginId);
            print("  descriptor: " + descriptor);
            print("  description: " + plugin.description());
            print("  author: " + plugin.author());
            QJsonObject p;
            p["id"] = qt(pluginId);
            p["descriptor"] = qt(descriptor);
            p["description"] = qt(plugin.description());
            p["author"] = qt(plugin.author());
            json["plugin"] = p;
        }

        void reportSettings()
        {
            QJsonArray pages;
            for (Properties* block : SettingsDialog::m_customSettingsSchema.subProperties())
            {
                print("Settings page " + block->name() + " \"" + block->attribute("label").value_or("") + "\"");
                QJsonObject page;
                page["name"] = qt(block->name());
                page["label"] = qt(block->attribute("label").value_or(""));
                QJsonArray values;
                for (const std::string& key : block->params())
                {
                    const Properties::Value* value = block->value(key);
                    const std::string text = value ? textOf(*value) : std::string();
                    const std::optional<Properties::Value> def = block->defaultValue(key);
                    std::string line = "  " + key + " = \"" + text + "\"";
                    QJsonObject entry;
                    entry["key"] = qt(key);
                    entry["value"] = qt(text);
                    if (def)
                    {
                        line += " (default \"" + textOf(*def) + "\")";
                        entry["default"] = qt(textOf(*def));
                    }
                    if (int type = block->paramType(key))
                    {
                        line += " type " + std::to_string(type);
                        entry["type"] = type;
                    }
                    QJsonObject attributes;
                    for (const auto& [name, attributeText] : block->paramAttributes(key))
                    {
                        line += " " + name + "=\"" + attributeText + "\"";
                        attributes[qt(name)] = qt(attributeText);
                    }
                    entry["attributes"] = attributes;
                    values.append(entry);
                    print(line);
                }
                page["values"] = values;
                pages.append(page);
            }
            json["settings"] = pages;
        }

        void reportRegistrations()
        {
            QJsonArray algorithms;
            for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
            {
                print("Algorithm factory " + factory->name());
                for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
                {
                    print("  algorithm " + d.id + " \"" + d.name + "\"" + (d.isIoAlgorithm ? " io" : "") +
                          " attributes " + std::to_string(d.attributes.value()));
                    QJsonObject a;
                    a["factory"] = qt(factory->name());
                    a["id"] = qt(d.id);
                    a["name"] = qt(d.name);
                    a["io"] = d.isIoAlgorithm;
                    a["attributes"] = static_cast<double>(d.attributes.value());
                    algorithms.append(a);
                }
            }
            json["algorithms"] = algorithms;

            const std::vector<std::string> handlers = DataDisplayHandlerFactory::ids();
            for (const std::string& id : handlers)
                print("Display handler " + id);
            json["displayHandlers"] = jsonArray(handlers);

            const std::vector<std::string> components = DataComponentFactory::get().ids();
            for (const std::string& id : components)
                print("Data component " + id);
            json["dataComponents"] = jsonArray(components);

            QJsonArray controllers;
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            {
                print("Controller factory " + factory->name());
                for (const std::string& name : factory->dataControllerNames())
                {
                    print("  data controller \"" + name + "\"");
                    QJsonObject c;
                    c["factory"] = qt(factory->name());
                    c["name"] = qt(name);
                    controllers.append(c);
                }
            }
            json["dataControllers"] = controllers;

            // Each back end is asked for its devices once.
            QJsonArray cameras;
            for (const std::string& name : VideoCameraIoFactory::get()->backends(false))
            {
                const size_t devices = VideoCameraIoFactory::get()->devices(name).size();
                print("Camera back end " + name + ": " + std::to_string(devices) + " devices");
                QJsonObject c;
                c["name"] = qt(name);
                c["devices"] = static_cast<double>(devices);
                cameras.append(c);
            }
            json["cameraBackends"] = cameras;
        }

        // ---- the data model

        void onDataAdded(Data* data)
        {
            // Outside a run, a stream algorithm's own stream handed over later (from a queued slot of its
            // controller) still counts as its run's output.
            // Only algorithms the window still owns are asked (a run's algorithm may have closed since).
            int owner = currentRun;
            for (size_t i = 0; owner == 0 && i < runs.size(); ++i)
            {
                const auto& live = window->algorithms();
                const bool alive = std::any_of(live.begin(), live.end(), [&](const std::unique_ptr<Algorithm>& a) {
                    return a.get() == runs[i].algorithm;
                });
                if (!alive)
                    continue;
                if (auto* producer = dynamic_cast<StreamAlgorithmBase*>(runs[i].algorithm))
                    if (producer->stream() == data)
                        owner = static_cast<int>(i) + 1;
            }
            if (owner > 0)
                runs[owner - 1].outputs.push_back(data);
            auto* stream = dynamic_cast<Stream*>(data);
            if (!stream)
                return;
            auto record = std::make_unique<StreamRecord>();
            record->stream = stream;
            record->run = owner;
            if (loopClock.isValid())
                record->joinedAt = loopClock.elapsed() / 1000.0;
            auto frames = record->frames;
            record->connection = stream->signalStreamData.connect([frames](const std::shared_ptr<const StreamData>&)
                                                                  { frames->fetch_add(1, std::memory_order_relaxed); });
            for (const auto& [id, handler] : handlers)
                if (handler->handlesType(stream))
                    record->handlerIds.push_back(id);
            streams.push_back(std::move(record));
            if (options.show)
                showItem(data);
        }

        void makeHandlers()
        {
            for (const std::string& id : DataDisplayHandlerFactory::ids())
            {
                try
                {
                    if (std::unique_ptr<DataDisplayHandler> handler = DataDisplayHandlerFactory::create(id))
                        handlers.emplace_back(id, std::move(handler));
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, "Host", "Display handler " << id << " threw: " << e.what());
                    fail("display handler " + id + " threw: " + e.what());
                }
            }
        }

        // The host flow for one item: every handler that handles its type shows it in each view of the display
        // it accepts. A pair already shown is not shown again.
        void showItem(Data* item)
        {
            DisplayWidgetMulti* display = window ? window->display() : nullptr;
            if (!display)
                return;
            for (const auto& [id, handler] : handlers)
            {
                if (!handler->handlesType(item))
                    continue;
                for (GUI::View* view : display->views())
                {
                    const bool already = std::any_of(shown.begin(), shown.end(), [&, h = handler.get()](const Shown& s) {
                        return s.data == item && s.handler == h && s.view == view;
                    });
                    if (already || !handler->canBeShownInView(item, *view))
                        continue;
                    try
                    {
                        handler->show(item, *view);
                        shown.push_back(Shown{item, handler.get(), view});
                    }
                    catch (const std::exception& e)
                    {
                        fail("showing \"" + item->name() + "\" threw: " + e.what());
                    }
                }
            }
        }

        void hideShown(Data* data)
        {
            for (auto it = shown.begin(); it != shown.end();)
            {
                if (data && it->data != data)
                {
                    ++it;
                    continue;
                }
                try
                {
                    it->handler->hide(it->data, *it->view);
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, "Host", "Display handler hide threw: " << e.what());
                }
                it = shown.erase(it);
            }
        }

        void onDataAboutToBeRemoved(Data* data)
        {
            hideShown(data);
            for (RunRecord& run : runs)
                run.outputs.erase(std::remove(run.outputs.begin(), run.outputs.end(), data), run.outputs.end());
            for (auto it = streams.begin(); it != streams.end(); ++it)
            {
                if ((*it)->stream == data)
                {
                    if ((*it)->connection)
                        (*it)->stream->signalStreamData.disconnect((*it)->connection.get());
                    streams.erase(it);
                    return;
                }
            }
        }

        // ---- runs

        // Runs `step` at the host's boundary: an exception is logged and turned into a failure of the run.
        bool guarded(int index, const std::string& what, const std::function<void()>& step)
        {
            std::string reason;
            try
            {
                step();
                return true;
            }
            catch (const std::exception& e)
            {
                reason = e.what();
            }
            catch (...)
            {
                reason = "an exception of unknown type";
            }
            const RunRecord& run = runs[index - 1];
            VELTRANO_LOG(4, "Host", (run.kind == Step::Kind::Load ? "Load " : "Algorithm ") << run.id << ": " << what
                                                                                    << " threw: " << reason);
            failRun(index, runName(index) + " failed: " + what + " threw: " + reason);
            return false;
        }

        // Sets `value` under a key that may be a path "A/B/key": the first sub-record named A, in it the first
        // named B (each created when missing), and there the key.
        static void setPath(Properties& record, const std::string& path, const std::string& value)
        {
            Properties* target = &record;
            size_t start = 0;
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start))
            {
                target = target->subProperties(path.substr(start, slash - start), true);
                start = slash + 1;
            }
            target->setParam(path.substr(start), value);
        }

        // `answers`: the --open paths that follow the run directly. An IO controller asks for its file in run(),
        // right after init(), before any later step could queue an answer; those answers are queued for it
        // first. Returns how many of them it queued (0 for other controllers, whose dialogs come later).
        size_t runAlgorithm(int index, const Step& step, const std::vector<std::string>& answers)
        {
            RunRecord& run = runs[index - 1];
            const std::string& id = step.text;
            const std::string prefix = runName(index);
            DataList data;
            for (int input : step.inputs)
                for (Data* item : runs[input - 1].outputs)
                    data.add(item);

            const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(id, false);
            if (descriptor.id.empty() || !descriptor.creator)
            {
                failRun(index, prefix + ": no registered algorithm has this id");
                return 0;
            }
            if (!descriptor.compatibilityTest || !descriptor.compatibilityTest(data))
            {
                failRun(index, prefix + ": the algorithm is not compatible with its data list of " +
                                   std::to_string(data.size()) + " item(s)");
                return 0;
            }

            std::unique_ptr<Algorithm> created;
            if (!guarded(index, "creation", [&] { created = descriptor.creator(data); }))
                return 0;
            if (!created)
            {
                failRun(index, prefix + ": the algorithm could not be created for its data list");
                return 0;
            }
            Algorithm* algorithm = window->addAlgorithm(std::move(created));
            run.algorithm = algorithm;

            if (!step.settings.empty())
            {
                Properties record;
                for (const auto& [key, value] : step.settings)
                    setPath(record, key, value);
                if (!guarded(index, "configure", [&] { algorithm->configure(&record); }))
                    return 0;
            }

            AlgorithmController* controller = nullptr;
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            {
                AlgorithmController* made = nullptr;
                if (!guarded(index, "controller creation", [&] { made = factory->create(algorithm); }))
                    return 0;
                if (made)
                {
                    // Placing it connects the algorithm's notifications to it.
                    controller = window->addController(std::unique_ptr<AlgorithmController>(made));
                    run.controller = controller;
                    run.controllerFactory = factory->name();
                    break;
                }
            }

            if (controller)
            {
                if (!guarded(index, "controller init", [&] { controller->init(); }))
                    return 0;
                // The host runs an IO controller as soon as it is initialised.
                if (auto* io = dynamic_cast<IoController*>(controller))
                {
                    for (const std::string& answer : answers)
                        QtHelpers::queueDialogAnswer(qt(answer));
                    runIoController(index, io);
                    createDataControllers(index);
                    checkStreamsAfterRun(index);
                    return answers.size();
                }
                // The generic panel computes when its button is pressed, which the user would do only after
                // the panel is there: signals a subclass connected in init() see the compute.
                auto* generic = dynamic_cast<DefaultAlgorithmController*>(controller);
                if (generic)
                {
                    print("  generic panel, flags " + std::string(generic->firstFlag() ? "true" : "false") + " " +
                          (generic->secondFlag() ? "true" : "false"));
                    run.extra["genericPanelFlags"] = QJsonArray{generic->firstFlag(), generic->secondFlag()};
                }
                if (generic && !generic->isComputeButtonHidden())
                {
                    if (!guarded(index, "compute", [&] { generic->pressCompute(); }))
                        return 0;
                }
            }
            else
            {
                if (!guarded(index, "compute", [&] { algorithm->compute(); }))
                    return 0;
                if (!guarded(index, "takeOutput", [&] { window->dataModel().add(algorithm->takeOutput()); }))
                    return 0;
            }

            createDataControllers(index);
            checkStreamsAfterRun(index);
            return 0;
        }

        // Calls run() of an IO controller. Its choosers and message boxes are modal: nobody would answer them in
        // a scripted job, so each one is recorded with its texts and closed unanswered (a box by its OK button,
        // a chooser as cancelled). A message box during run() tells of a load that failed, so it fails the run.
        void runIoController(int index, IoController* controller)
        {
            RunRecord& run = runs[index - 1];
            QJsonArray modals;
            QTimer closer;
            QObject::connect(&closer, &QTimer::timeout, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* box = qobject_cast<QMessageBox*>(modal))
                {
                    modals.append(QJsonObject{{"kind", "message"}, {"title", box->windowTitle()}, {"text", box->text()}});
                    failRun(index, runName(index) + ": message box \"" + box->windowTitle().toStdString() +
                                       "\": " + box->text().toStdString());
                    box->done(QMessageBox::Ok);
                }
                else if (auto* dialog = qobject_cast<QDialog*>(modal))
                {
                    modals.append(QJsonObject{{"kind", "dialog"}, {"title", dialog->windowTitle()}, {"text", ""}});
                    print("  dialog \"" + dialog->windowTitle().toStdString() + "\" closed unanswered");
                    dialog->reject();
                }
            });
            closer.start(20);
            // The controller closes its algorithm (and with it itself) once control is back in the event loop;
            // it is still alive here.
            guarded(index, "run", [&] { controller->run(); });
            closer.stop();
            if (!modals.isEmpty())
                run.extra["modals"] = modals;
        }

        // The data controllers that fit the run's outputs, as the host offers them when the user selects them.
        void createDataControllers(int index)
        {
            RunRecord& run = runs[index - 1];
            if (run.outputs.empty())
                return;
            DataList data;
            for (Data* item : run.outputs)
                data.add(item);
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            {
                std::vector<std::string> names;
                if (!guarded(index, "data controller test", [&] { names = factory->compatibleDataControllers(data); }))
                    return;
                for (const std::string& name : names)
                {
                    for (const auto& creator : factory->dataControllerCreators())
                    {
                        DataController* made = nullptr;
                        if (!guarded(index, "data controller creation", [&] { creator(data, name, &made); }))
                            return;
                        if (!made)
                            continue;
                        DataController* placed = window->addDataController(std::unique_ptr<DataController>(made));
                        run.dataControllers.push_back(placed);
                        run.dataControllerNames.push_back(name);
                        if (!guarded(index, "data controller init", [&] { placed->init(); }))
                            return;
                        if (!guarded(index, "data controller visible data", [&] { placed->onVisibleDataChanged(data); }))
                            return;
                        break;
                    }
                }
            }
        }

        // A run whose stream a later --start opens hands it over closed on purpose.
        bool startedLater(int index) const
        {
            for (const Step& step : options.steps)
                if (step.kind == Step::Kind::Start && step.run == index)
                    return true;
            return false;
        }

        void checkStreamsAfterRun(int index)
        {
            if (startedLater(index))
                return;
            for (const auto& record : streams)
            {
                if (record->run != index)
                    continue;
                const Stream::State state = record->stream->currentState();
                if (state != Stream::Open && state != Stream::Running)
                    failRun(index, runName(index) + ": the stream \"" + record->stream->name() + "\" is " +
                                       Stream::stateToString(state) + " after its algorithm ran");
            }
        }

        void loadFile(int index, const std::string& path)
        {
            QFile file(qt(path));
            if (!file.open(QIODevice::ReadOnly))
                return failRun(index, runName(index) + " failed: " +
                                          std::string(VeltranoFile::reasonText(VeltranoFile::LoadError::CannotRead)) +
                                          ": " + file.errorString().toStdString());
            const QByteArray bytes = file.readAll();
            VeltranoFile::LoadError error = VeltranoFile::LoadError::None;
            std::optional<OwningDataList> items =
                VeltranoFile::load(ByteBufferView(bytes.constData(), static_cast<size_t>(bytes.size())), -1, &error);
            if (!items)
                return failRun(index, runName(index) + " failed: " + std::string(VeltranoFile::reasonText(error)));
            window->dataModel().add(std::move(*items));
            createDataControllers(index);
        }

        // ---- controllers found by object name

        // The run's controller and algorithm while the window still owns them: a controller may close its
        // algorithm (MainWindowBase::closeAlgorithm), which destroys both.
        AlgorithmController* liveController(const RunRecord& run) const
        {
            for (const auto& c : window->controllers())
                if (c.get() == run.controller)
                    return run.controller;
            return nullptr;
        }

        Algorithm* liveAlgorithm(const RunRecord& run) const
        {
            for (const auto& a : window->algorithms())
                if (a.get() == run.algorithm)
                    return run.algorithm;
            return nullptr;
        }

        // The Qt objects of run N's controller and data controllers; with N 0, those of every run, newest first.
        std::vector<std::pair<int, QObject*>> controllerObjects(int index)
        {
            std::vector<std::pair<int, QObject*>> out;
            for (int i = static_cast<int>(runs.size()); i >= 1; --i)
            {
                if (index != 0 && i != index)
                    continue;
                const RunRecord& run = runs[i - 1];
                if (auto* object = dynamic_cast<QObject*>(liveController(run)))
                    out.emplace_back(i, object);
                for (auto it = run.dataControllers.rbegin(); it != run.dataControllers.rend(); ++it)
                    out.emplace_back(i, *it);
            }
            return out;
        }

        // The object named `name` in run N's controllers (or the newest that has it); null when none has it.
        QObject* findObject(int index, const std::string& name, int* foundRun = nullptr)
        {
            const QString wanted = qt(name);
            for (auto [run, root] : controllerObjects(index))
            {
                QObject* found = root->objectName() == wanted ? root : root->findChild<QObject*>(wanted);
                if (found)
                {
                    if (foundRun)
                        *foundRun = run;
                    return found;
                }
            }
            return nullptr;
        }

        std::string target(int index) const
        {
            return index == 0 ? std::string("any controller") : "the controllers of " + runName(index);
        }

        void setWidget(const Step& step)
        {
            int run = step.run;
            QObject* object = findObject(step.run, step.text, &run);
            const std::string what = "--ui " + step.text + "=" + step.value;
            auto failHere = [&](const std::string& why) { failRun(run, what + ": " + why); };
            if (!object)
                return failHere("no widget of that name in " + target(step.run));
            const QString value = qt(step.value);
            bool ok = true;
            if (auto* edit = qobject_cast<QLineEdit*>(object))
            {
                edit->setText(value);
                // What a user's typing ends with.
                Q_EMIT edit->editingFinished();
            }
            else if (auto* spin = qobject_cast<QSpinBox*>(object))
            {
                const int number = value.toInt(&ok);
                if (ok)
                    spin->setValue(number);
            }
            else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(object))
            {
                const double number = value.toDouble(&ok);
                if (ok)
                    dspin->setValue(number);
            }
            else if (auto* check = qobject_cast<QCheckBox*>(object))
            {
                ok = value == "true" || value == "false";
                if (ok)
                    check->setChecked(value == "true");
            }
            else if (auto* combo = qobject_cast<QComboBox*>(object))
            {
                const int item = combo->findText(value);
                if (item < 0)
                    return failHere("the combo box has no item \"" + step.value + "\"");
                combo->setCurrentIndex(item);
            }
            else
                return failHere("\"" + step.text + "\" is a " + object->metaObject()->className() +
                                ", not a line edit, spin box, check box or combo box");
            if (!ok)
                failHere("\"" + step.value + "\" is not a value for the " + object->metaObject()->className());
        }

        void press(const Step& step)
        {
            int run = step.run;
            QObject* object = findObject(step.run, step.text, &run);
            const std::string what = "--press " + step.text;
            auto* button = qobject_cast<QAbstractButton*>(object);
            if (!button)
                return failRun(run, what + ": no push button of that name in " + target(step.run));
            // What the click hands to the data model belongs to the run whose panel was pressed. A throwing slot
            // behind the button ends here, not in Qt's event handling.
            currentRun = run;
            guarded(run, "pressing " + step.text, [&] { button->click(); });
            currentRun = 0;
        }

        // Queues the slot (or Q_INVOKABLE) without arguments on the GUI thread; false when no controller of
        // the run has one of that name.
        // A timed call runs at once (it comes from the loop already), so that what it adds is counted to its run.
        bool invoke(int index, const std::string& slot, const std::string& what,
                    Qt::ConnectionType type = Qt::QueuedConnection)
        {
            for (auto [run, object] : controllerObjects(index))
            {
                const QMetaObject* meta = object->metaObject();
                for (int m = 0; m < meta->methodCount(); ++m)
                {
                    const QMetaMethod method = meta->method(m);
                    if (method.name() == QByteArray::fromStdString(slot) && method.parameterCount() == 0 &&
                        (method.methodType() == QMetaMethod::Slot || method.methodType() == QMetaMethod::Method))
                    {
                        if (type == Qt::DirectConnection)
                            guarded(run, what, [&] { method.invoke(object, Qt::DirectConnection); });
                        else
                            method.invoke(object, type);
                        m_invokedRun = run;
                        return true;
                    }
                }
            }
            failRun(index, what + ": no slot \"" + slot + "\" in " + target(index));
            return false;
        }

        // ---- --start

        bool hasStream(int index) const
        {
            if (index < 1 || index > static_cast<int>(runs.size()))
                return false;
            for (Data* item : runs[index - 1].outputs)
                if (dynamic_cast<Stream*>(item))
                    return true;
            return false;
        }

        bool timedSlotOf(int index) const
        {
            for (const TimedCall& call : options.timedCalls)
                if (call.run == index)
                    return true;
            return false;
        }

        void startStream(int index)
        {
            const std::string prefix = runName(index) + ": --start";
            auto streamOf = [&]() -> Stream* {
                for (Data* item : runs[index - 1].outputs)
                    if (auto* stream = dynamic_cast<Stream*>(item))
                        return stream;
                return nullptr;
            };
            if (!runEventsUntil([&] { return streamOf() != nullptr; }, kStreamAppearMs))
                return failRun(index, prefix + ": the run handed no stream to the data model within " +
                                          std::to_string(kStreamAppearMs / 1000) + " s");
            Stream* stream = streamOf();
            auto await = [&](const char* step, std::shared_future<bool> future) {
                const bool ready = runEventsUntil(
                    [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                    kStreamStepMs);
                if (!ready)
                {
                    failRun(index, prefix + ": " + step + " of the stream \"" + stream->name() + "\" did not end within " +
                                       std::to_string(kStreamStepMs / 1000) + " s");
                    return false;
                }
                return true;
            };
            std::shared_future<bool> opening;
            if (!guarded(index, "opening the stream", [&] { opening = stream->openAsync(); }) || !await("opening", opening))
                return;
            std::shared_future<bool> starting;
            if (!guarded(index, "starting the stream", [&] { starting = stream->startAsync(); }) ||
                !await("starting", starting))
                return;
            if (stream->currentState() != Stream::Running)
                failRun(index, prefix + ": the stream \"" + stream->name() + "\" is " +
                                   Stream::stateToString(stream->currentState()) + ", not Running");
        }

        void runSteps()
        {
            int index = 0;
            for (size_t i = 0; i < options.steps.size(); ++i)
            {
                const Step& step = options.steps[i];
                switch (step.kind)
                {
                case Step::Kind::Run:
                case Step::Kind::Load:
                {
                    ++index;
                    RunRecord record;
                    record.index = index;
                    record.kind = step.kind;
                    record.id = step.text;
                    runs.push_back(std::move(record));
                    currentRun = index;
                    if (step.kind == Step::Kind::Run)
                    {
                        std::vector<std::string> answers;
                        for (size_t j = i + 1; j < options.steps.size() && options.steps[j].kind == Step::Kind::Open; ++j)
                            answers.push_back(options.steps[j].text);
                        // Answers the run's IO controller took are not queued again.
                        i += runAlgorithm(index, step, answers);
                    }
                    else
                        loadFile(index, step.text);
                    currentRun = 0;
                    print("Run " + std::to_string(index) + " " + step.text + (runs[index - 1].ok ? ": done" : ": failed"));
                    break;
                }
                case Step::Kind::Open:
                    QtHelpers::queueDialogAnswer(qt(step.text));
                    break;
                case Step::Kind::Start:
                    if (hasStream(step.run) || !timedSlotOf(step.run))
                        startStream(step.run);
                    else
                        deferredStarts.push_back(step.run);
                    break;
                case Step::Kind::Ui:
                    setWidget(step);
                    break;
                case Step::Kind::Press:
                    press(step);
                    break;
                case Step::Kind::Invoke:
                    // Queued, then run at once: the next step sees its effect.
                    if (invoke(step.run, step.text, "--invoke " + step.text))
                    {
                        currentRun = m_invokedRun;
                        QCoreApplication::sendPostedEvents();
                        currentRun = 0;
                    }
                    break;
                case Step::Kind::Wait:
                    runEventsFor(step.seconds);
                    break;
                }
            }
        }

        // ---- showing and screenshots

        // Offers every item of the data model to the display handlers and shows it in each view of the main
        // window's display that a handler accepts. Without a display the window is shown alone.
        void showAll()
        {
            QWidget* top = window->window();
            if (top->size().isEmpty() || top->width() < 200)
                top->resize(1024, 768);
            top->show();
            DisplayWidgetMulti* display = window->display();
            if (!display)
                return;
            for (Data* item : window->dataModel().items())
                showItem(item);
        }

        // `listed`: the final screenshots go into the report; the ones of every second only refresh the files.
        void grab(QWidget* widget, const QString& name, bool listed = true)
        {
            const QString path = QDir(qt(options.screenshotDir)).absoluteFilePath(name + ".png");
            const QPixmap pixmap = widget->grab();
            if (pixmap.isNull() || !pixmap.save(path, "PNG"))
                return fail("the screenshot " + path.toStdString() + " could not be written");
            if (!listed)
                return;
            QJsonObject shot;
            shot["path"] = path;
            shot["width"] = pixmap.width();
            shot["height"] = pixmap.height();
            jsonScreenshots.append(shot);
            print("Screenshot " + path.toStdString() + " " + std::to_string(pixmap.width()) + "x" +
                  std::to_string(pixmap.height()));
        }

        void takeScreenshots(bool listed = true)
        {
            if (!QDir().mkpath(qt(options.screenshotDir)))
                return fail("the screenshot directory " + options.screenshotDir + " could not be created");
            QWidget* top = window->window();
            if (top->size().isEmpty() || top->width() < 200)
                top->resize(1024, 768);
            grab(top, "main-window", listed);
            if (DisplayWidgetMulti* display = window->display())
            {
                int n = 0;
                for (GUI::View* view : display->views())
                {
                    // What the view shows now, not what it rendered before the last frames.
                    view->renderNow();
                    grab(view, "view-" + QString::number(n++), listed);
                }
            }
        }

        // Per view of the display: its kind, the image sets and GL objects it holds and its renders.
        QJsonArray reportViews()
        {
            QJsonArray out;
            DisplayWidgetMulti* display = window ? window->display() : nullptr;
            if (!display)
                return out;
            int n = 0;
            for (GUI::View* view : display->views())
            {
                GlView* glView = view->glView();
                int sets = 0;
                if (auto* slice = dynamic_cast<GlSliceView*>(glView))
                    sets = static_cast<int>(slice->slice()->data().size());
                else if (auto* volume = dynamic_cast<GlVolumeView*>(glView))
                    sets = static_cast<int>(volume->vr()->data().size());
                const int objects = glView ? static_cast<int>(glView->objects().size()) : 0;
                const std::string kind = glView && glView->type() == GlView::SLICE ? "2D" : "3D";
                QJsonObject v;
                v["index"] = n;
                v["kind"] = qt(kind);
                v["imageSets"] = sets;
                v["glObjects"] = objects;
                v["renders"] = view->renderCount();
                out.append(v);
                print("View " + std::to_string(n) + " " + kind + ": " + std::to_string(sets) + " image sets, " +
                      std::to_string(objects) + " GL objects, " + std::to_string(view->renderCount()) + " renders");
                ++n;
            }
            return out;
        }

        // ---- stream reports

        // The rate a stream must reach: its run's --expect-rate, else its "fps" setting; none otherwise.
        std::optional<double> expectedRate(const StreamRecord& record) const
        {
            auto it = options.expectedRates.find(record.run);
            if (it != options.expectedRates.end())
                return it->second;
            Properties settings;
            record.stream->configuration(&settings);
            double fps = 0.0;
            if (settings.param("fps", fps) && fps > 0)
                return fps;
            return std::nullopt;
        }

        // `rate` is the measured rate to report; without one the snapshot shows none (0).
        QJsonObject streamSnapshot(StreamRecord& record, std::optional<double> rate, std::string& line)
        {
            Stream& stream = *record.stream;
            std::string description;
            std::string icon;
            std::vector<std::string> badges;
            for (const DataAnnotationFactory* factory : FactoryRegistry::get().dataAnnotationFactories())
            {
                if (description.empty())
                    description = factory->dataDescription(stream);
                if (icon.empty())
                    icon = factory->dataIconPath(stream);
                for (const DataAnnotationFactory::DataAttribute& a : factory->dataAttributes(stream))
                    badges.push_back(a.text);
            }
            const uint64_t frames = record.frames->load(std::memory_order_relaxed);
            const std::string describe = stream.describe();
            const std::optional<double> expected = expectedRate(record);

            line = "stream \"" + stream.name() + "\" (run " + std::to_string(record.run) + "):";
            if (!description.empty())
                line += " " + description;
            for (const std::string& badge : badges)
                line += " [" + badge + "]";
            line += " " + describe + " | frames " + std::to_string(frames);
            if (rate)
                line += " | measured " + fixed(*rate, 1) + " fps";
            if (expected)
                line += " | expected " + fixed(*expected, 1) + " fps";
            QJsonObject s;
            s["name"] = qt(stream.name());
            s["class"] = qt(className(&stream, typeid(stream)));
            s["run"] = record.run;
            s["description"] = qt(description);
            s["icon"] = qt(icon);
            s["badges"] = jsonArray(badges);
            s["describe"] = qt(describe);
            s["frames"] = static_cast<double>(frames);
            s["measuredRate"] = rate.value_or(0.0);
            s["expected"] = expected ? QJsonValue(*expected) : QJsonValue(QJsonValue::Null);
            s["state"] = qt(Stream::stateToString(stream.currentState()));
            s["displayHandlers"] = jsonArray(record.handlerIds);
            return s;
        }

        // One per-second sample: the rate since the last sample.
        QJsonArray sampleAll(double intervalSeconds, const std::string& heading)
        {
            QJsonArray out;
            print(heading);
            for (const auto& record : streams)
            {
                const uint64_t frames = record->frames->load(std::memory_order_relaxed);
                const double rate = static_cast<double>(frames - record->framesAtLastSample) / intervalSeconds;
                record->framesAtLastSample = frames;
                std::string line;
                out.append(streamSnapshot(*record, rate, line));
                print("  " + line);
            }
            return out;
        }

        // The data controllers still placed, per run, with the status label of those that show one (the
        // stream controls).
        QJsonArray sampleDataControllers()
        {
            QJsonArray out;
            for (const RunRecord& run : runs)
            {
                for (size_t i = 0; i < run.dataControllers.size(); ++i)
                {
                    DataController* controller = run.dataControllers[i];
                    const auto& placed = window->dataControllers();
                    if (std::none_of(placed.begin(), placed.end(), [&](const auto& c) { return c.get() == controller; }))
                        continue;
                    QJsonObject c;
                    c["run"] = run.index;
                    c["name"] = qt(run.dataControllerNames[i]);
                    std::string line = "  data controller \"" + run.dataControllerNames[i] + "\" (run " +
                                       std::to_string(run.index) + ")";
                    if (auto* label = controller->findChild<QLabel*>(QStringLiteral("statusLabel")))
                    {
                        c["label"] = label->text();
                        line += ": \"" + label->text().toStdString() + "\"";
                    }
                    out.append(c);
                    print(line);
                }
            }
            return out;
        }

        // The quality bars of each view. The stand-in places the data controllers of every run at once, while
        // the host shows those of one selection: the last one placed decides whether the bars are visible, so
        // the bars are listed either way, with that flag.
        QJsonArray sampleQualityBars()
        {
            QJsonArray out;
            DisplayWidgetMulti* display = window ? window->display() : nullptr;
            if (!display)
                return out;
            int n = 0;
            for (GUI::View* view : display->views())
            {
                QJsonArray bars;
                bool visible = false;
                std::string line = "  view " + std::to_string(n) + " quality bars:";
                for (GUI::ViewOverlay* overlay : view->overlays())
                {
                    auto* quality = dynamic_cast<GUI::QualityBarOverlay*>(overlay);
                    if (!quality)
                        continue;
                    visible = visible ||
                              (quality->isVisible() && quality->scalarBar().renderMode() != GlScalarBarOverlay::Hidden);
                    const GlScalarBarOverlay& scalar = quality->scalarBar();
                    for (int b = 0; b < scalar.numBars(); ++b)
                    {
                        const GlScalarBarOverlay::Bar& bar = scalar.bar(b);
                        QJsonObject o;
                        o["label"] = qt(bar.label);
                        o["value"] = bar.value;
                        o["active"] = bar.active;
                        bars.append(o);
                        line += " " + bar.label + "=" + fixed(bar.value, 2) + (bar.active ? "" : " (inactive)");
                    }
                }
                QJsonObject v;
                v["view"] = n;
                v["visible"] = visible;
                v["bars"] = bars;
                out.append(v);
                print(line + (visible ? "" : " (hidden)"));
                ++n;
            }
            return out;
        }

        // The final entry: the rate over the whole final loop, for streams that were there when it started.
        QJsonArray finalStreams()
        {
            QJsonArray out;
            print("Streams at the end:");
            for (const auto& record : streams)
            {
                std::optional<double> rate;
                if (finalLoopSeconds > 0)
                {
                    const uint64_t base = record->presentAtLoopStart ? record->framesAtLoopStart : 0;
                    const double window = finalLoopSeconds - record->joinedAt;
                    if (window > 0)
                        rate = static_cast<double>(record->frames->load() - base) / window;
                }
                std::string line;
                out.append(streamSnapshot(*record, rate, line));
                print("  " + line);
            }
            return out;
        }

        void invokeTimed(const TimedCall& call)
        {
            const std::string what = "--at " + fixed(call.at, 3) + " " + call.slot;
            // What the slot hands to the data model is that run's output (a --start may wait for it).
            currentRun = call.run;
            const bool invoked = invoke(call.run, call.slot, what, Qt::DirectConnection);
            currentRun = 0;
            if (invoked)
                print("Invoked " + call.slot + " at " + fixed(call.at, 3) + " s");
        }

        void finalLoop()
        {
            for (const auto& record : streams)
            {
                record->framesAtLoopStart = record->frames->load();
                record->framesAtLastSample = record->framesAtLoopStart;
                record->runningAtLoopStart = record->stream->currentState() == Stream::Running;
                record->presentAtLoopStart = true;
            }
            QElapsedTimer& clock = loopClock;
            clock.start();
            qint64 lastSample = 0;
            int second = 0;
            QEventLoop loop;
            QTimer ticker;
            ticker.setInterval(1000);
            QObject::connect(&ticker, &QTimer::timeout,
                             [&]
                             {
                                 const qint64 now = clock.elapsed();
                                 ++second;
                                 QJsonObject sample;
                                 sample["second"] = second;
                                 sample["streams"] =
                                     sampleAll((now - lastSample) / 1000.0, "After " + std::to_string(second) + " s:");
                                 lastSample = now;
                                 sample["dataControllers"] = sampleDataControllers();
                                 if (options.show)
                                     sample["qualityBars"] = sampleQualityBars();
                                 // Only the JSON report lists every second: kept otherwise, the samples
                                 // would grow the process for as long as the loop runs.
                                 if (options.json)
                                     jsonSamples.append(sample);
                                 if (!options.screenshotDir.empty())
                                     takeScreenshots(false);
                             });
            std::vector<std::unique_ptr<QTimer>> timed;
            for (const TimedCall& call : options.timedCalls)
            {
                auto timer = std::make_unique<QTimer>();
                timer->setSingleShot(true);
                timer->setInterval(static_cast<int>(call.at * 1000));
                QObject::connect(timer.get(), &QTimer::timeout, [this, call] { invokeTimed(call); });
                timer->start();
                timed.push_back(std::move(timer));
            }
            // A --start whose run had no stream yet (a slot timed by --at hands it over) waits here, in the loop.
            for (int index : deferredStarts)
                QTimer::singleShot(0, &loop, [this, index] { startStream(index); });
            ticker.start();
            QTimer::singleShot(static_cast<int>(options.seconds * 1000), &loop, &QEventLoop::quit);
            loop.exec();
            ticker.stop();
            finalLoopSeconds = clock.elapsed() / 1000.0;
            checkRates();
        }

        void checkRates()
        {
            const double window = finalLoopSeconds;
            for (const auto& record : streams)
            {
                Stream& stream = *record->stream;
                if (window < kShortestCheckedLoop || !record->runningAtLoopStart ||
                    stream.currentState() != Stream::Running)
                    continue;
                const std::optional<double> rate = expectedRate(*record);
                if (!rate)
                    continue;
                const uint64_t delivered = record->frames->load() - record->framesAtLoopStart;
                const double measured = static_cast<double>(delivered) / window;
                if (measured < kMinimumRateShare * *rate)
                    failRun(record->run, "the stream \"" + stream.name() + "\" (run " + std::to_string(record->run) +
                                             ") reached " + fixed(measured, 1) + " fps over " + fixed(window, 1) +
                                             " s, below 80 % of its expected " + fixed(*rate, 1) + " fps");
            }
        }

        void closeAll()
        {
            std::vector<std::pair<Stream*, std::shared_future<bool>>> closing;
            for (Data* item : window->dataModel().items())
                if (auto* stream = dynamic_cast<Stream*>(item))
                    closing.emplace_back(stream, stream->closeAsync());
            const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
            QJsonArray closed;
            for (auto& [stream, future] : closing)
            {
                bool ready = future.wait_until(deadline) == std::future_status::ready;
                // A stream that follows another (its input closing at the same time) may be in a transition of
                // its own when asked: that close is refused at once, so it is asked again once the transition
                // has ended.
                for (int attempt = 0; ready && attempt < 3 && stream->currentState() != Stream::Closed; ++attempt)
                {
                    // Asking for the transition in progress gives its own future.
                    switch (stream->currentState())
                    {
                    case Stream::Opening: stream->openAsync().wait_until(deadline); break;
                    case Stream::Starting: stream->startAsync().wait_until(deadline); break;
                    case Stream::Pausing: stream->pauseAsync().wait_until(deadline); break;
                    case Stream::Resuming: stream->resumeAsync().wait_until(deadline); break;
                    case Stream::Stopping: stream->stopAsync().wait_until(deadline); break;
                    default: break;
                    }
                    ready = stream->closeAsync().wait_until(deadline) == std::future_status::ready;
                }
                if (!ready)
                    fail("the stream \"" + stream->name() + "\" did not close within " +
                         std::to_string(kCloseBound.count()) + " s");
                const std::string state = Stream::stateToString(stream->currentState());
                print("Closed stream \"" + stream->name() + "\": " + state);
                QJsonObject c;
                c["name"] = qt(stream->name());
                c["state"] = qt(state);
                closed.append(c);
            }
            json["closedStreams"] = closed;
        }

        // ---- the report of the runs

        QJsonArray reportRuns()
        {
            const std::vector<MainWindowBase::WrittenFile> written = window->writtenFiles();
            QJsonArray out;
            for (const RunRecord& run : runs)
            {
                QJsonObject r = run.extra;
                r["index"] = run.index;
                r["kind"] = run.kind == Step::Kind::Load ? "load" : "run";
                r["id"] = qt(run.id);
                r["ok"] = run.ok;
                Algorithm* algorithm = liveAlgorithm(run);
                r["status"] = algorithm ? QJsonValue(algorithm->status()) : QJsonValue(QJsonValue::Null);
                r["closed"] = run.algorithm && !algorithm;
                r["controller"] = run.controller != nullptr;
                if (liveController(run))
                {
                    r["controllerFactory"] = qt(run.controllerFactory);
                    r["controllerClass"] = qt(className(run.controller, typeid(*run.controller)));
                }
                r["dataControllers"] = jsonArray(run.dataControllerNames);
                QJsonArray files;
                for (const MainWindowBase::WrittenFile& file : written)
                {
                    if (!run.algorithm || file.by != run.algorithm)
                        continue;
                    QJsonObject f;
                    f["path"] = qt(file.path);
                    const QFileInfo info(qt(file.path));
                    f["size"] = info.exists() ? QJsonValue(static_cast<double>(info.size())) : QJsonValue(QJsonValue::Null);
                    files.append(f);
                }
                r["files"] = files;
                r["outputs"] = static_cast<int>(run.outputs.size());
                // What each output is; items with frames or images (a stream's file, an image set) give their count.
                QJsonArray items;
                for (const Data* item : run.outputs)
                {
                    QJsonObject o;
                    o["name"] = qt(item->name());
                    o["class"] = qt(className(item, typeid(*item)));
                    if (const auto* selectable = dynamic_cast<const Selectable*>(item))
                        o["size"] = selectable->size();
                    items.append(o);
                }
                r["outputItems"] = items;
                out.append(r);
            }
            return out;
        }

        QJsonArray reportDialogs()
        {
            QJsonArray out;
            for (const QtHelpers::DialogRecord& d : QtHelpers::dialogRecords())
            {
                QJsonObject o;
                o["kind"] = d.kind;
                o["settingsKey"] = d.settingsKey;
                o["caption"] = d.caption;
                o["answer"] = d.answer;
                o["filter"] = d.filter;
                o["cancelled"] = d.answer.isEmpty();
                out.append(o);
            }
            return out;
        }

        // A record's parameters as a JSON object: numbers, flags and texts as such, other values in the
        // record's text form; sub-records nested.
        static QJsonObject recordToJson(const Properties& record)
        {
            QJsonObject out;
            for (const std::string& key : record.params())
            {
                const Properties::Value* value = record.value(key);
                if (!value)
                    continue;
                QJsonValue v;
                if (const auto* b = std::get_if<bool>(value))
                    v = *b;
                else if (const auto* i = std::get_if<int>(value))
                    v = *i;
                else if (const auto* u = std::get_if<uint64_t>(value))
                    v = static_cast<double>(*u);
                else if (const auto* d = std::get_if<double>(value))
                    v = *d;
                else if (const auto* t = std::get_if<std::string>(value))
                    v = qt(*t);
                else if (!std::holds_alternative<std::monostate>(*value))
                {
                    Properties single;
                    single.setEntry(key, *value);
                    v = qt(single.toText());
                }
                out[qt(key)] = v;
            }
            for (const Properties* sub : record.subProperties())
                out[qt(sub->name())] = recordToJson(*sub);
            return out;
        }

        // The sources the controllers added to the host's recent files, in order.
        QJsonArray reportRecentFiles()
        {
            QJsonArray out;
            for (const MainWindowBase::RecentFile& file : window->recentFiles())
            {
                print("Recent file " + file.algorithmId + ": \"" + file.name + "\"");
                QJsonObject f;
                f["algorithmId"] = qt(file.algorithmId);
                f["name"] = qt(file.name);
                f["configName"] = qt(file.config.name());
                f["config"] = recordToJson(file.config);
                out.append(f);
            }
            return out;
        }

        int exec()
        {
            reportPlugin();
            reportSettings();
            reportRegistrations();

            if (!options.listOnly)
            {
                window = std::make_unique<MainWindowBase>(&applicationController);
                window->window();
                makeHandlers();
                // A controller that re-shows its data (after a change of shape, say) goes through the handlers.
                if (DisplayWidgetMulti* display = window->display())
                    display->setDataHooks([this](Data* d) { showItem(d); }, [this](Data* d, int) { hideShown(d); });
                QObject::connect(&window->dataModel(), &DataModel::dataAdded, [this](Data* d) { onDataAdded(d); });
                QObject::connect(&window->dataModel(), &DataModel::dataAboutToBeRemoved,
                                 [this](Data* d) { onDataAboutToBeRemoved(d); });
                runSteps();
                if (options.show)
                    showAll();

                if (options.seconds > 0)
                    finalLoop();
                if (!options.screenshotDir.empty())
                    takeScreenshots();
                json["samples"] = jsonSamples;
                json["streams"] = finalStreams();
                json["runs"] = reportRuns();
                json["dialogs"] = reportDialogs();
                json["recentFiles"] = reportRecentFiles();
                json["screenshots"] = jsonScreenshots;
                if (options.show)
                    json["views"] = reportViews();

                closeAll();
                // The views let go of the data, then the handlers go; the window then destroys data
                // controllers, controllers, algorithms and last the data model with its streams.
                hideShown(nullptr);
                streams.clear();
                handlers.clear();
                window.reset();
            }

            json["failures"] = jsonArray(failures);
            if (options.json)
                std::printf("%s\n", QJsonDocument(json).toJson(QJsonDocument::Indented).constData());
            std::fflush(stdout);
            return failures.empty() ? 0 : 1;
        }
    };

    HostSession::HostSession(Options options, std::string descriptor, std::string pluginId, PluginBase& plugin)
        : m_impl(std::make_unique<Impl>(std::move(options), std::move(descriptor), std::move(pluginId), plugin))
    {
    }

    HostSession::~HostSession() = default;

    int HostSession::exec()
    {
        return m_impl->exec();
    }
} // namespace Veltrano
