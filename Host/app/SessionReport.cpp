/*
 * Turns the state of a host session into text lines and one JSON document. Most parts build both
 * side by side: a line goes out through m_state.print at once, while the matching object waits in
 * m_json. reportStart comes first, then sample during the final loop, then reportEnd, and finish
 * writes the document last. Samples, pictures and empty panels gather in their own arrays until
 * reportEnd copies them into m_json; the signal and the closed streams are stored in it directly.
 * The sampling code also writes to the shared state: it moves the frame count that the next rate
 * is measured from.
 */
#include "Host/app/SessionReport.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/algorithm/DataComponentFactory.h"
#include "Host/app/ShutdownSignals.h"
#include "Host/config/Properties.h"
#include "Host/core/Platform.h"
#include "Host/core/String.h"
#include "Host/data/Selectable.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DataController.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/QualityBarOverlay.h"
#include "Host/gui/view/View.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/core/Stream.h"
#include "Stream/video/VideoCameraIoFactory.h"

#include <QFileInfo>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <variant>

namespace Veltrano
{
    namespace
    {
        // Reads the text as UTF-8, which is what QString::fromStdString expects.
        QString qt(const std::string& text)
        {
            return QString::fromStdString(text);
        }

        // Keeps the order of the items; an empty vector gives an empty array, not null.
        QJsonArray jsonArray(const std::vector<std::string>& items)
        {
            QJsonArray out;
            for (const std::string& item : items)
                out.append(qt(item));
            return out;
        }

        // Leaves the conversion to Properties: the value goes into a scratch record under the key
        // "v" and is read back as a string, so text here looks as the record class writes it. The
        // result stays empty if param() fills nothing in.
        std::string textOf(const Properties::Value& value)
        {
            Properties holder;
            holder.setValue("v", value);
            std::string text;
            holder.param("v", text);
            return text;
        }

        // The name comes from `type` alone. Callers pass typeid of a dereferenced object, which
        // for a polymorphic class is the dynamic type, so a derived stream or controller shows its
        // own class. If demangling gives nothing, the raw type name is used.
        std::string className(const void* object, const std::type_info& type)
        {
            (void)object;
            return Platform::demangleTypeName(type).value_or(type.name());
        }

        // A record's parameters as a JSON object: numbers, flags and texts as such, other values in the
        // record's text form; sub-records nested.
        QJsonObject recordToJson(const Properties& record)
        {
            QJsonObject out;
            for (const std::string& key : record.params())
            {
                // A key that has no value is left out of the object, unlike an empty value
                // (monostate), which is kept as null.
                const Properties::Value* value = record.value(key);
                if (!value)
                    continue;
                QJsonValue v;
                // get_if matches the exact alternative and converts nothing, so the order of these
                // tests does not affect the result. A uint64_t becomes a double, which is exact up
                // to 2^53. With monostate no branch applies and v keeps its default, null.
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
                    // Any other alternative is wrapped in a record of one entry, since toText()
                    // works on whole records; the JSON text is therefore the text of that record
                    // and not of the bare value.
                    Properties single;
                    single.setEntry(key, *value);
                    v = qt(single.toText());
                }
                out[qt(key)] = v;
            }
            // Sub-records share one key space with the parameters: a JSON object holds one value
            // per key, so a sub-record named like a parameter or an earlier sub-record replaces
            // it.
            for (const Properties* sub : record.subProperties())
                out[qt(sub->name())] = recordToJson(*sub);
            return out;
        }
    } // namespace

    // Takes the two texts over by move and keeps references to the state and the plug-in. Nothing
    // is printed or asked of the plug-in until reportStart().
    SessionReport::SessionReport(SessionState& state, std::string descriptor, std::string pluginId, PluginBase& plugin)
        : m_state(state), m_descriptor(std::move(descriptor)), m_pluginId(std::move(pluginId)), m_plugin(plugin)
    {
    }

    // The order of the three calls is the order of the text lines; each call fills its own keys of
    // m_json.
    void SessionReport::reportStart()
    {
        reportPlugin();
        reportSettings();
        reportRegistrations();
    }

    // Each call ends one measuring interval, because sampleStreams() moves the streams' frame
    // baselines. A call is therefore needed even when no JSON is wanted, and intervalSeconds must
    // be above zero as it is a divisor.
    void SessionReport::sample(int second, double intervalSeconds)
    {
        QJsonObject sample;
        sample["second"] = second;
        sample["streams"] = sampleStreams(intervalSeconds, "After " + std::to_string(second) + " s:");
        sample["dataControllers"] = sampleDataControllers();
        if (m_state.options.show)
            sample["qualityBars"] = sampleQualityBars();
        // Only the JSON report lists every second: kept otherwise, the samples would grow the process for as
        // long as the loop runs.
        if (m_state.options.json)
            m_samples.append(sample);
    }

    // Copies the gathered arrays into the document, so samples, pictures and panels added after
    // this call do not reach it. The window must still exist, since the runs and recent files are
    // read from it, and so must the outputs of the runs, which are asked for their names.
    void SessionReport::reportEnd()
    {
        m_json["samples"] = m_samples;
        m_json["streams"] = finalStreams();
        m_json["runs"] = reportRuns();
        m_json["dialogs"] = reportDialogs();
        m_json["recentFiles"] = reportRecentFiles();
        m_json["screenshots"] = m_screenshots;
        m_json["emptyPanels"] = m_emptyPanels;
        // Without --show the "views" key is absent, not an empty list.
        if (m_state.options.show)
            m_json["views"] = reportViews();
    }

    // Kept in the order of the calls; reaches the document through reportEnd().
    void SessionReport::addScreenshot(const QJsonObject& shot)
    {
        m_screenshots.append(shot);
    }

    void SessionReport::addEmptyPanel(const QJsonObject& panel)
    {
        m_emptyPanels.append(panel);
    }

    // Writes straight into m_json, so it takes effect before or after reportEnd(), as long as
    // finish() has not run.
    void SessionReport::reportSignal(int signalNumber)
    {
        // The first signal wins: a second one changes neither the printed line nor the JSON entry.
        if (m_signalReported)
            return;
        m_signalReported = true;
        const std::string name = ShutdownSignals::name(signalNumber);
        // The clock is not valid until it has been started, and -1 then marks that there is no
        // time to tell: the text leaves it out and the JSON gets null. An elapsed 2345 ms becomes
        // 2.345 s.
        const double at = m_state.loopClock.isValid() ? m_state.loopClock.elapsed() / 1000.0 : -1.0;
        // The exit code follows the shell convention of 128 plus the signal number: SIGTERM, 15,
        // gives 143.
        m_state.print("Signal " + name + (at >= 0 ? " at " + String::fixed(at, 3) + " s of the final loop" : "") +
                      ": the job ends as at its end, exit code " + std::to_string(128 + signalNumber));
        QJsonObject signal{{"name", qt(name)}, {"number", signalNumber}, {"exitCode", 128 + signalNumber}};
        signal["at"] = at >= 0 ? QJsonValue(at) : QJsonValue(QJsonValue::Null);
        m_json["signal"] = signal;
    }

    // Goes directly into the document, so it may follow reportEnd() but must come before finish().
    // A second call replaces the first list.
    void SessionReport::setClosedStreams(const QJsonArray& closed)
    {
        m_json["closedStreams"] = closed;
    }

    // The failures are read here and not in reportEnd(), so those of the shutdown and of the end
    // report itself are included; one added later is missing from the document.
    void SessionReport::finish(int exitCode)
    {
        m_json["failures"] = jsonArray(m_state.failures);
        m_json["exitCode"] = exitCode;
        if (m_state.options.json)
            m_state.output.writeJson(m_json);
    }

    void SessionReport::reportPlugin()
    {
        m_state.print("Plug-in " + m_pluginId);
        m_state.print("  descriptor: " + m_descriptor);
        m_state.print("  description: " + m_plugin.description());
        m_state.print("  author: " + m_plugin.author());
        QJsonObject p;
        p["id"] = qt(m_pluginId);
        p["descriptor"] = qt(m_descriptor);
        p["description"] = qt(m_plugin.description());
        p["author"] = qt(m_plugin.author());
        m_json["plugin"] = p;
    }

    // Walks the sub-records of the settings schema, one page each, and builds a text line and a
    // JSON entry per key in step. A line may read: mode = "fast" (default "slow") type 2
    // label="Mode".
    void SessionReport::reportSettings()
    {
        QJsonArray pages;
        for (Properties* block : SettingsDialog::m_customSettingsSchema.subProperties())
        {
            m_state.print("Settings page " + block->name() + " \"" + block->attribute("label").value_or("") + "\"");
            QJsonObject page;
            page["name"] = qt(block->name());
            page["label"] = qt(block->attribute("label").value_or(""));
            QJsonArray values;
            for (const std::string& key : block->params())
            {
                const Properties::Value* value = block->value(key);
                // A key without a value is reported with empty text, so it still shows up with its
                // default and attributes.
                const std::string text = value ? textOf(*value) : std::string();
                const std::optional<Properties::Value> def = block->defaultValue(key);
                std::string line = "  " + key + " = \"" + text + "\"";
                QJsonObject entry;
                entry["key"] = qt(key);
                entry["value"] = qt(text);
                // The default is optional: without one the entry has no "default" key, which keeps
                // it apart from a default that is the empty text.
                if (def)
                {
                    line += " (default \"" + textOf(*def) + "\")";
                    entry["default"] = qt(textOf(*def));
                }
                // Type 0 counts as no type and is left out of both the line and the entry.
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
                // Set even when the key has no attributes, so a reader finds an object here,
                // possibly an empty one.
                entry["attributes"] = attributes;
                values.append(entry);
                m_state.print(line);
            }
            page["values"] = values;
            pages.append(page);
        }
        m_json["settings"] = pages;
    }

    // Asks the registries in turn and lists what they hold at this moment, so it has to run after
    // the plug-in has registered its factories.
    void SessionReport::reportRegistrations()
    {
        QJsonArray algorithms;
        for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
        {
            m_state.print("Algorithm factory " + factory->name());
            for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
            {
                m_state.print("  algorithm " + d.id + " \"" + d.name + "\"" + (d.isIoAlgorithm ? " io" : "") +
                              " attributes " + std::to_string(d.attributes.value()));
                QJsonObject a;
                a["factory"] = qt(factory->name());
                a["id"] = qt(d.id);
                a["name"] = qt(d.name);
                a["io"] = d.isIoAlgorithm;
                // The attribute flags go out as one combined number, in the text line as well, not
                // as a list of names.
                a["attributes"] = static_cast<double>(d.attributes.value());
                algorithms.append(a);
            }
        }
        m_json["algorithms"] = algorithms;

        const std::vector<std::string> handlers = DataDisplayHandlerFactory::ids();
        for (const std::string& id : handlers)
            m_state.print("Display handler " + id);
        m_json["displayHandlers"] = jsonArray(handlers);

        const std::vector<std::string> components = DataComponentFactory::get().ids();
        for (const std::string& id : components)
            m_state.print("Data component " + id);
        m_json["dataComponents"] = jsonArray(components);

        // These are the names the factories offer. The "dataControllers" of a sample are something
        // else: the ones placed at that time.
        QJsonArray controllers;
        for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
        {
            m_state.print("Controller factory " + factory->name());
            for (const std::string& name : factory->dataControllerNames())
            {
                m_state.print("  data controller \"" + name + "\"");
                QJsonObject c;
                c["factory"] = qt(factory->name());
                c["name"] = qt(name);
                controllers.append(c);
            }
        }
        m_json["dataControllers"] = controllers;

        // Each back end is asked for its devices once.
        QJsonArray cameras;
        for (const std::string& name : VideoCameraIoFactory::get()->backends(false))
        {
            // The count is kept in a variable so that the text line and the JSON entry share the
            // one query.
            const size_t devices = VideoCameraIoFactory::get()->devices(name).size();
            m_state.print("Camera back end " + name + ": " + std::to_string(devices) + " devices");
            QJsonObject c;
            c["name"] = qt(name);
            c["devices"] = static_cast<double>(devices);
            cameras.append(c);
        }
        m_json["cameraBackends"] = cameras;
    }

    // Lists the views in display order; without a window or a display the result is an empty array
    // and nothing is printed.
    QJsonArray SessionReport::reportViews()
    {
        QJsonArray out;
        DisplayWidgetMulti* display = m_state.window ? m_state.window->display() : nullptr;
        if (!display)
            return out;
        // The position in display->views(), counted from 0 as in sampleQualityBars(), so the two
        // lists can be matched by number while the views stay the same.
        int n = 0;
        for (GUI::View* view : display->views())
        {
            GlView* glView = view->glView();
            // Stays 0 for a view that is neither a slice nor a volume view. A null glView is fine
            // here too, as dynamic_cast of a null pointer gives null.
            int sets = 0;
            if (auto* slice = dynamic_cast<GlSliceView*>(glView))
                sets = static_cast<int>(slice->slice()->data().size());
            else if (auto* volume = dynamic_cast<GlVolumeView*>(glView))
                sets = static_cast<int>(volume->vr()->data().size());
            const int objects = glView ? static_cast<int>(glView->objects().size()) : 0;
            // Whatever is not a slice view counts as "3D", including a view without a GlView.
            const std::string kind = glView && glView->type() == GlView::SLICE ? "2D" : "3D";
            QJsonObject v;
            v["index"] = n;
            v["kind"] = qt(kind);
            v["imageSets"] = sets;
            v["glObjects"] = objects;
            v["renders"] = view->renderCount();
            out.append(v);
            m_state.print("View " + std::to_string(n) + " " + kind + ": " + std::to_string(sets) + " image sets, " +
                          std::to_string(objects) + " GL objects, " + std::to_string(view->renderCount()) + " renders");
            ++n;
        }
        return out;
    }

    // Builds the JSON object and, in `line`, the matching text, but prints nothing: the callers
    // add the indent and print. It leaves the sampling baselines alone, so it can be called at any
    // point without changing a later rate.
    QJsonObject SessionReport::streamSnapshot(SessionState::StreamRecord& record, std::optional<double> rate,
                                              std::string& line, bool takeSettings)
    {
        Stream& stream = *record.stream;
        std::string description;
        std::string icon;
        std::vector<std::string> badges;
        // For the description and the icon the first factory with a non-empty answer wins and
        // later ones are not asked again. Badges are collected from every factory, in registry
        // order.
        for (const DataAnnotationFactory* factory : FactoryRegistry::get().dataAnnotationFactories())
        {
            if (description.empty())
                description = factory->dataDescription(stream);
            if (icon.empty())
                icon = factory->dataIconPath(stream);
            for (const DataAnnotationFactory::DataAttribute& a : factory->dataAttributes(stream))
                badges.push_back(a.text);
        }
        // Relaxed order is enough because the count stands alone: no other data is read on the
        // strength of it.
        const uint64_t frames = record.frames->load(std::memory_order_relaxed);
        const std::string describe = stream.describe();
        // The per-second samples pass false and so make do with a rate that is already known; the
        // final report takes the default, true.
        const std::optional<double> expected =
            takeSettings ? m_state.expectedRate(record) : m_state.knownExpectedRate(record);

        // The line grows by the parts that exist, for example: stream "cam" (run 1): ... | frames
        // 250 | measured 25.0 fps | expected 30.0 fps.
        line = "stream \"" + stream.name() + "\" (run " + std::to_string(record.run) + "):";
        if (!description.empty())
            line += " " + description;
        for (const std::string& badge : badges)
            line += " [" + badge + "]";
        line += " " + describe + " | frames " + std::to_string(frames);
        if (rate)
            line += " | measured " + String::fixed(*rate, 1) + " fps";
        if (expected)
            line += " | expected " + String::fixed(*expected, 1) + " fps";
        QJsonObject s;
        s["name"] = qt(stream.name());
        s["class"] = qt(className(&stream, typeid(stream)));
        s["run"] = record.run;
        s["description"] = qt(description);
        s["icon"] = qt(icon);
        s["badges"] = jsonArray(badges);
        s["describe"] = qt(describe);
        s["frames"] = static_cast<double>(frames);
        // A missing measured rate is 0 in the JSON while the text leaves it out; a missing
        // expected rate is null, so it cannot be taken for an expected 0.
        s["measuredRate"] = rate.value_or(0.0);
        s["expected"] = expected ? QJsonValue(*expected) : QJsonValue(QJsonValue::Null);
        s["state"] = qt(Stream::stateToString(stream.currentState()));
        s["displayHandlers"] = jsonArray(record.handlerIds);
        return s;
    }

    // One per-second sample: the rate since the last sample.
    QJsonArray SessionReport::sampleStreams(double intervalSeconds, const std::string& heading)
    {
        QJsonArray out;
        m_state.print(heading);
        for (const auto& record : m_state.streams)
        {
            // One read serves both the rate and the new baseline. With two reads, a frame arriving
            // in between would be missing from this rate and from the next. Going from 100 to 130
            // frames in 1.5 s gives 20 fps. The snapshot reads the counter again, so its "frames"
            // can be slightly ahead.
            const uint64_t frames = record->frames->load(std::memory_order_relaxed);
            const double rate = static_cast<double>(frames - record->framesAtLastSample) / intervalSeconds;
            record->framesAtLastSample = frames;
            std::string line;
            out.append(streamSnapshot(*record, rate, line, false));
            m_state.print("  " + line);
        }
        return out;
    }

    // The data controllers still placed, per run, with the status label of those that show one (the
    // stream controls).
    QJsonArray SessionReport::sampleDataControllers()
    {
        QJsonArray out;
        for (const SessionState::RunRecord& run : m_state.runs)
        {
            for (size_t i = 0; i < run.dataControllers.size(); ++i)
            {
                // The record keeps the pointer after a controller has gone, so isPlaced() has to
                // be asked before anything is called on it.
                DataController* controller = run.dataControllers[i];
                if (!m_state.isPlaced(controller))
                    continue;
                QJsonObject c;
                c["run"] = run.index;
                // dataControllers and dataControllerNames run in parallel: index i must mean the
                // same controller in both.
                c["name"] = qt(run.dataControllerNames[i]);
                std::string line =
                    "  data controller \"" + run.dataControllerNames[i] + "\" (run " + std::to_string(run.index) + ")";
                // Found by its object name anywhere below the controller, so renaming that widget
                // silently drops the "label" key and the text after the colon.
                if (auto* label = controller->findChild<QLabel*>(QStringLiteral("statusLabel")))
                {
                    c["label"] = label->text();
                    line += ": \"" + label->text().toStdString() + "\"";
                }
                out.append(c);
                m_state.print(line);
            }
        }
        return out;
    }

    // The quality bars of each view. The stand-in places the data controllers of every run at once, while
    // the host shows those of one selection: the last one placed decides whether the bars are visible, so
    // the bars are listed either way, with that flag.
    QJsonArray SessionReport::sampleQualityBars()
    {
        QJsonArray out;
        DisplayWidgetMulti* display = m_state.window ? m_state.window->display() : nullptr;
        if (!display)
            return out;
        int n = 0;
        for (GUI::View* view : display->views())
        {
            QJsonArray bars;
            // One flag for the whole view: it turns true as soon as one quality overlay is visible
            // and its bar is not in the Hidden render mode. The bars are gathered regardless of
            // it.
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
                    // A bar reads like " Focus=0.75", with " (inactive)" added when it is not
                    // active; the JSON keeps the unrounded value.
                    line += " " + bar.label + "=" + String::fixed(bar.value, 2) + (bar.active ? "" : " (inactive)");
                }
            }
            QJsonObject v;
            v["view"] = n;
            v["visible"] = visible;
            v["bars"] = bars;
            out.append(v);
            m_state.print(line + (visible ? "" : " (hidden)"));
            ++n;
        }
        return out;
    }

    // The final entry: the rate over the whole final loop, for m_state.streams that were there when it started.
    QJsonArray SessionReport::finalStreams()
    {
        // Leaves framesAtLastSample alone and measures against the state at the start of the loop,
        // so the result does not depend on how often samples were taken.
        QJsonArray out;
        m_state.print("Streams at the end:");
        for (const auto& record : m_state.streams)
        {
            std::optional<double> rate;
            // If the final loop took no time, the rate stays unset: the text shows none and the
            // JSON has 0.
            if (m_state.finalLoopSeconds > 0)
            {
                // A stream that came during the loop counts from its first frame, over the time
                // since it joined: 150 frames in a 10 s loop joined at 4 s give 150 / 6 = 25 fps.
                // One present from the start, with joinedAt 0, going from 100 to 350 frames gives
                // 250 / 10 = 25 fps.
                const uint64_t base = record->presentAtLoopStart ? record->framesAtLoopStart : 0;
                const double window = m_state.finalLoopSeconds - record->joinedAt;
                // A stream that joined just as the loop ended has no time to measure over; this
                // keeps the division from running on zero or a negative window.
                if (window > 0)
                    rate = static_cast<double>(record->frames->load() - base) / window;
            }
            std::string line;
            out.append(streamSnapshot(*record, rate, line));
            m_state.print("  " + line);
        }
        return out;
    }

    QJsonArray SessionReport::reportRuns()
    {
        // Both lists cover the whole session and are fetched once; the loops below pick out each
        // run's files by the algorithm that wrote them.
        const std::vector<MainWindowBase::WrittenFile> written = m_state.window->writtenFiles();
        const std::vector<MainWindowBase::FailedFile> failed = m_state.window->failedFiles();
        QJsonArray out;
        for (const SessionState::RunRecord& run : m_state.runs)
        {
            // Starts from the extra entries of the run, so a key set below replaces an extra one
            // of the same name.
            QJsonObject r = run.extra;
            r["index"] = run.index;
            r["kind"] = run.kind == JobOptions::Step::Kind::Load ? "load" : "run";
            r["id"] = qt(run.id);
            r["ok"] = run.ok;
            // Null once the algorithm is gone. After that run.algorithm serves for comparing
            // addresses and must not be dereferenced.
            Algorithm* algorithm = m_state.liveAlgorithm(run);
            r["status"] = algorithm ? QJsonValue(algorithm->status()) : QJsonValue(QJsonValue::Null);
            // True for a run that had an algorithm which no longer lives; a run that never got one
            // is not closed, and its status is null as well.
            r["closed"] = run.algorithm && !algorithm;
            r["controller"] = run.controller != nullptr;
            // "controller" above tells whether the run got one at all. The class needs the object
            // itself, because typeid(*run.controller) looks into it, so these keys are set for a
            // live controller and are absent otherwise.
            if (m_state.liveController(run))
            {
                r["controllerFactory"] = qt(run.controllerFactory);
                r["controllerClass"] = qt(className(run.controller, typeid(*run.controller)));
                // An IO controller is no panel: it only asks through dialogs.
                r["controllerPanel"] = dynamic_cast<QWidget*>(run.controller) != nullptr;
            }
            r["dataControllers"] = jsonArray(run.dataControllerNames);
            QJsonArray files;
            for (const MainWindowBase::WrittenFile& file : written)
            {
                // Files are matched by the address of the algorithm. The null test keeps a run
                // without an algorithm from claiming files that carry no writer.
                if (!run.algorithm || file.by != run.algorithm)
                    continue;
                QJsonObject f;
                f["path"] = qt(file.path);
                const QFileInfo info(qt(file.path));
                // The size on disk at this moment; null means that the file is not there, which
                // differs from an existing file of 0 bytes.
                f["size"] = info.exists() ? QJsonValue(static_cast<double>(info.size())) : QJsonValue(QJsonValue::Null);
                if (!file.note.empty())
                    f["note"] = qt(file.note);
                f["cut"] = false;
                files.append(f);
            }
            // A file that failed but stays on disk as it was cut, with the frames a reader gets from it.
            for (const MainWindowBase::FailedFile& file : failed)
            {
                // A negative keptFrames means that nothing was kept to list. 0 passes, so a cut
                // file without a readable frame is still reported.
                if (!run.algorithm || file.by != run.algorithm || file.keptFrames < 0)
                    continue;
                QJsonObject f;
                f["path"] = qt(file.path);
                const QFileInfo info(qt(file.path));
                f["size"] = info.exists() ? QJsonValue(static_cast<double>(info.size())) : QJsonValue(QJsonValue::Null);
                f["cut"] = true;
                f["frames"] = static_cast<double>(file.keptFrames);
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
                // Outputs that are not Selectable get no "size" key, so a missing count is not
                // mistaken for 0.
                if (const auto* selectable = dynamic_cast<const Selectable*>(item))
                    o["size"] = selectable->size();
                items.append(o);
            }
            r["outputItems"] = items;
            out.append(r);
        }
        return out;
    }

    // Goes into the JSON alone, without text lines of its own. An empty answer is what marks a
    // dialog as cancelled.
    QJsonArray SessionReport::reportDialogs()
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

    // The sources the controllers added to the host's recent files, in order.
    QJsonArray SessionReport::reportRecentFiles()
    {
        QJsonArray out;
        for (const MainWindowBase::RecentFile& file : m_state.window->recentFiles())
        {
            m_state.print("Recent file " + file.algorithmId + ": \"" + file.name + "\"");
            QJsonObject f;
            f["algorithmId"] = qt(file.algorithmId);
            f["name"] = qt(file.name);
            f["configName"] = qt(file.config.name());
            // The whole configuration is nested here, sub-records included, while its own name
            // goes under "configName" because recordToJson() does not write the name of the record
            // it is given.
            f["config"] = recordToJson(file.config);
            out.append(f);
        }
        return out;
    }
} // namespace Veltrano
