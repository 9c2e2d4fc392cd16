#include "Host/app/HostSession.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/algorithm/DataComponentFactory.h"
#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/core/Stream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <iomanip>
#include <sstream>

namespace Veltrano
{
    namespace
    {
        // How long the shutdown waits for all streams together to close.
        constexpr std::chrono::seconds kCloseBound(10);
        // The share of promised frames a running stream must deliver in the timed loop.
        constexpr double kMinimumFrameShare = 0.8;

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
            std::vector<std::unique_ptr<DataDisplayHandler>> handlers;
            // Frame counts at the start of the timed loop and at the last per-second report.
            uint64_t framesAtLoopStart = 0;
            uint64_t framesAtLastSample = 0;
            bool runningAtLoopStart = false;
        };

        Options options;
        std::string descriptor;
        std::string pluginId;
        PluginBase& plugin;

        std::unique_ptr<MainWindowBase> window;
        std::vector<std::unique_ptr<StreamRecord>> streams;
        // The data items each run added to the data model, by run (0-based).
        std::vector<std::vector<Data*>> outputs;
        int currentRun = 0; // 1-based; 0 before the first run
        std::vector<std::string> failures;

        QJsonObject json;
        QJsonArray jsonRuns;
        QJsonArray jsonSamples;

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
        }

        // ---- the data model

        void onDataAdded(Data* data)
        {
            if (currentRun > 0)
                outputs[currentRun - 1].push_back(data);
            auto* stream = dynamic_cast<Stream*>(data);
            if (!stream)
                return;
            auto record = std::make_unique<StreamRecord>();
            record->stream = stream;
            record->run = currentRun;
            auto frames = record->frames;
            record->connection = stream->signalStreamData.connect([frames](const std::shared_ptr<const StreamData>&)
                                                                  { frames->fetch_add(1, std::memory_order_relaxed); });
            for (const std::string& id : DataDisplayHandlerFactory::ids())
            {
                try
                {
                    std::unique_ptr<DataDisplayHandler> handler = DataDisplayHandlerFactory::create(id);
                    if (handler && handler->handlesType(stream))
                    {
                        record->handlerIds.push_back(id);
                        record->handlers.push_back(std::move(handler));
                    }
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, "Host", "Display handler " << id << " threw: " << e.what());
                    fail("display handler " + id + " threw: " + e.what());
                }
            }
            streams.push_back(std::move(record));
        }

        void onDataAboutToBeRemoved(Data* data)
        {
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
        bool guarded(int index, const std::string& id, const std::string& what, const std::function<void()>& step)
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
            VELTRANO_LOG(4, "Host", "Algorithm " << id << ": " << what << " threw: " << reason);
            fail("run " + std::to_string(index) + " (" + id + ") failed: " + what + " threw: " + reason);
            return false;
        }

        bool runOne(int index, const Run& run)
        {
            const std::string& id = run.algorithmId;
            QJsonObject jsonRun;
            jsonRun["index"] = index;
            jsonRun["id"] = qt(id);
            const size_t failuresBefore = failures.size();
            currentRun = index;
            runSteps(index, run, jsonRun);
            const bool ok = failures.size() == failuresBefore;
            jsonRun["ok"] = ok;
            jsonRuns.append(jsonRun);
            print("Run " + std::to_string(index) + " " + id + (ok ? ": done" : ": failed"));
            return ok;
        }

        // Data list, compatibility, creation, configure, controller (init, then Compute for the generic panel)
        // or compute and output, then the state of the streams the run created. Each failure is reported once
        // and ends the run.
        void runSteps(int index, const Run& run, QJsonObject& jsonRun)
        {
            const std::string& id = run.algorithmId;
            const std::string prefix = "run " + std::to_string(index) + " (" + id + ")";
            DataList data;
            for (int input : run.inputs)
                for (Data* item : outputs[input - 1])
                    data.add(item);

            const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(id, false);
            if (descriptor.id.empty() || !descriptor.creator)
                return fail(prefix + ": no registered algorithm has this id");
            if (!descriptor.compatibilityTest || !descriptor.compatibilityTest(data))
                return fail(prefix + ": the algorithm is not compatible with its data list of " +
                            std::to_string(data.size()) + " item(s)");

            std::unique_ptr<Algorithm> created;
            if (!guarded(index, id, "creation", [&] { created = descriptor.creator(data); }))
                return;
            if (!created)
                return fail(prefix + ": the algorithm could not be created for its data list");
            Algorithm* algorithm = window->addAlgorithm(std::move(created));

            if (!run.settings.empty())
            {
                Properties record;
                for (const auto& [key, value] : run.settings)
                    record.setParam(key, value);
                if (!guarded(index, id, "configure", [&] { algorithm->configure(&record); }))
                    return;
            }

            AlgorithmController* controller = nullptr;
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            {
                AlgorithmController* made = nullptr;
                if (!guarded(index, id, "controller creation", [&] { made = factory->create(algorithm); }))
                    return;
                if (made)
                {
                    controller = window->addController(std::unique_ptr<AlgorithmController>(made));
                    jsonRun["controllerFactory"] = qt(factory->name());
                    break;
                }
            }
            jsonRun["controller"] = controller != nullptr;

            if (controller)
            {
                if (!guarded(index, id, "controller init", [&] { controller->init(); }))
                    return;
                // The generic panel computes when its button is pressed, which the user would do only after
                // the panel is there: signals a subclass connected in init() see the compute.
                auto* generic = dynamic_cast<DefaultAlgorithmController*>(controller);
                if (generic)
                {
                    print("  generic panel, flags " + std::string(generic->firstFlag() ? "true" : "false") + " " +
                          (generic->secondFlag() ? "true" : "false"));
                    jsonRun["genericPanelFlags"] = QJsonArray{generic->firstFlag(), generic->secondFlag()};
                }
                if (generic && !generic->isComputeButtonHidden())
                {
                    if (!guarded(index, id, "compute", [&] { generic->pressCompute(); }))
                        return;
                }
            }
            else
            {
                if (!guarded(index, id, "compute", [&] { algorithm->compute(); }))
                    return;
                guarded(index, id, "takeOutput", [&] { window->dataModel().add(algorithm->takeOutput()); });
            }

            for (const auto& record : streams)
            {
                if (record->run != index)
                    continue;
                const Stream::State state = record->stream->currentState();
                if (state != Stream::Open && state != Stream::Running)
                    fail(prefix + ": the stream \"" + record->stream->name() + "\" is " + Stream::stateToString(state) +
                         " after its algorithm ran");
            }
        }

        // ---- stream reports

        QJsonObject streamSnapshot(StreamRecord& record, double intervalSeconds, std::string& line)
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
            const double rate =
                intervalSeconds > 0 ? static_cast<double>(frames - record.framesAtLastSample) / intervalSeconds : 0.0;
            record.framesAtLastSample = frames;
            const std::string describe = stream.describe();

            line = "stream \"" + stream.name() + "\" (run " + std::to_string(record.run) + "):";
            if (!description.empty())
                line += " " + description;
            for (const std::string& badge : badges)
                line += " [" + badge + "]";
            line += " " + describe + " | frames " + std::to_string(frames);
            if (intervalSeconds > 0)
                line += " | measured " + fixed(rate, 1) + " fps";
            QJsonObject s;
            s["name"] = qt(stream.name());
            s["run"] = record.run;
            s["description"] = qt(description);
            s["icon"] = qt(icon);
            s["badges"] = jsonArray(badges);
            s["describe"] = qt(describe);
            s["frames"] = static_cast<double>(frames);
            s["measuredRate"] = rate;
            s["state"] = qt(Stream::stateToString(stream.currentState()));
            s["displayHandlers"] = jsonArray(record.handlerIds);
            return s;
        }

        QJsonArray sampleAll(double intervalSeconds, const std::string& heading)
        {
            QJsonArray out;
            print(heading);
            for (const auto& record : streams)
            {
                std::string line;
                out.append(streamSnapshot(*record, intervalSeconds, line));
                print("  " + line);
            }
            return out;
        }

        // The promised rate of a stream: its "fps" setting, when it has one.
        static std::optional<double> promisedRate(const Stream& stream)
        {
            Properties record;
            stream.configuration(&record);
            double fps = 0.0;
            if (record.param("fps", fps) && fps > 0)
                return fps;
            return std::nullopt;
        }

        void timedLoop()
        {
            for (const auto& record : streams)
            {
                record->framesAtLoopStart = record->frames->load();
                record->framesAtLastSample = record->framesAtLoopStart;
                record->runningAtLoopStart = record->stream->currentState() == Stream::Running;
            }
            QElapsedTimer clock;
            clock.start();
            qint64 lastSample = 0;
            int second = 0;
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
                                 jsonSamples.append(sample);
                             });
            ticker.start();
            QTimer::singleShot(static_cast<int>(options.seconds * 1000), [] { QCoreApplication::quit(); });
            QCoreApplication::exec();
            ticker.stop();
            const double window = clock.elapsed() / 1000.0;

            for (const auto& record : streams)
            {
                Stream& stream = *record->stream;
                if (window < 1.0 || !record->runningAtLoopStart || stream.currentState() != Stream::Running)
                    continue;
                const std::optional<double> rate = promisedRate(stream);
                if (!rate)
                    continue;
                const uint64_t delivered = record->frames->load() - record->framesAtLoopStart;
                const double promised = *rate * window;
                if (static_cast<double>(delivered) < kMinimumFrameShare * promised)
                    fail("the stream \"" + stream.name() + "\" delivered " + std::to_string(delivered) + " frames in " +
                         fixed(window, 1) + " s, fewer than 80 % of the " + fixed(promised, 0) + " its rate of " +
                         fixed(*rate, 1) + " fps promises");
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
                if (future.wait_until(deadline) != std::future_status::ready)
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

        int exec()
        {
            reportPlugin();
            reportSettings();
            reportRegistrations();

            if (!options.listOnly)
            {
                window = std::make_unique<MainWindowBase>();
                QObject::connect(&window->dataModel(), &DataModel::dataAdded, [this](Data* d) { onDataAdded(d); });
                QObject::connect(&window->dataModel(), &DataModel::dataAboutToBeRemoved,
                                 [this](Data* d) { onDataAboutToBeRemoved(d); });
                outputs.resize(options.runs.size());
                for (size_t i = 0; i < options.runs.size(); ++i)
                    runOne(static_cast<int>(i + 1), options.runs[i]);
                json["runs"] = jsonRuns;

                if (options.seconds > 0)
                    timedLoop();
                json["samples"] = jsonSamples;
                json["streams"] = sampleAll(0.0, "Streams at the end:");

                closeAll();
                // Handlers first (they show data), then the window: data model, controllers, algorithms.
                streams.clear();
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
