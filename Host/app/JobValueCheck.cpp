#include "Host/app/JobValueCheck.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Host/registry/FactoryRegistry.h"

#include <QObject>
#include <QWidget>

#include <exception>
#include <map>
#include <memory>

namespace Veltrano
{
    Properties JobValueCheck::record(const std::vector<std::pair<std::string, std::string>>& settings)
    {
        Properties out;
        for (const auto& [path, value] : settings)
        {
            Properties* target = &out;
            size_t start = 0;
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start))
            {
                target = target->subProperties(path.substr(start, slash - start), true);
                start = slash + 1;
            }
            target->setParam(path.substr(start), value);
        }
        return out;
    }

    std::optional<std::string> JobValueCheck::controlRefusal(
        const QObject& control, const std::string& value,
        const std::vector<std::pair<std::string, std::string>>& settings, const Declaration& declaration)
    {
        const std::string key = SettingBox::key(control);
        if (key.empty() || !declaration)
            return std::nullopt;
        std::vector<std::pair<std::string, std::string>> all = settings;
        // What the setting would get: a box that shows it scaled hands on the typed number divided by its scale.
        all.emplace_back(key, SettingBox::declaredValue(control, value));
        const Properties given = record(all);
        const std::optional<Properties> schema = declaration(given);
        if (!schema)
            return std::nullopt;
        return SettingBox::refusal(control, value, *schema, given);
    }

    namespace
    {
        // What --ui VALUE makes of run `run`'s control `name`, judged on the panel built for a scratch instance
        // of its algorithm. Nullopt with `found` false when that panel has no such control.
        std::optional<std::string> scratchControlRefusal(const JobOptions::Step& run, const std::string& name,
                                                         const std::string& value, bool& found)
        {
            found = false;
            const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(run.text, false);
            if (!descriptor.withScratch || !descriptor.declaration)
                return std::nullopt;
            std::optional<std::string> refused;
            const QString wanted = QString::fromStdString(name);
            descriptor.withScratch([&](Algorithm& instance) {
                // Configured as the run will be (its values are taken: they were judged first), so that the
                // panel offers what it will offer then (the editor of a device the record makes).
                if (!run.settings.empty())
                {
                    const Properties given = JobValueCheck::record(run.settings);
                    instance.configure(&given);
                }
                for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
                {
                    // Built, not initialised: init() would run the algorithm and bind the panel to its output.
                    const std::unique_ptr<AlgorithmController> panel(factory->create(&instance));
                    if (!panel)
                        continue;
                    auto* root = dynamic_cast<QObject*>(panel.get());
                    if (!root)
                        return;
                    const auto find = [&] {
                        return root->objectName() == wanted ? root : root->findChild<QObject*>(wanted);
                    };
                    const QObject* control = find();
                    if (!control)
                    {
                        // A generic panel fills its rows once it is bound to its stream; here it shows what
                        // the instance declares it takes, its stream's settings included.
                        Properties shown;
                        instance.declarationFor(JobValueCheck::record(run.settings), &shown);
                        // PropertiesWidget has no meta-object of its own: findChildren would take any widget.
                        for (QWidget* child : root->findChildren<QWidget*>())
                        {
                            auto* rows = dynamic_cast<PropertiesWidget*>(child);
                            if (rows && rows->values().params().empty() && rows->values().subProperties().empty())
                                rows->updateControls(shown);
                        }
                        control = find();
                    }
                    if (!control)
                        return;
                    found = true;
                    refused = JobValueCheck::controlRefusal(*control, value, run.settings, descriptor.declaration);
                    return;
                }
            });
            return refused;
        }
    }

    std::optional<std::string> JobValueCheck::firstRefusal(const JobOptions& options)
    {
        int index = 0;
        // The runs and loads so far, by number.
        std::map<int, const JobOptions::Step*> runs;
        for (const JobOptions::Step& step : options.steps)
        {
            if (step.kind == JobOptions::Step::Kind::Ui)
            {
                // Run 0: the newest run whose panel has the control, as --ui finds it.
                for (int candidate = step.run != 0 ? step.run : index; candidate >= 1; --candidate)
                {
                    const auto run = runs.find(candidate);
                    if (run == runs.end() || run->second->kind != JobOptions::Step::Kind::Run)
                    {
                        if (step.run != 0)
                            break;
                        continue;
                    }
                    bool found = false;
                    std::optional<std::string> refused;
                    // A panel that cannot be built without its data is judged when its run has them.
                    try
                    {
                        refused = scratchControlRefusal(*run->second, step.text, step.value, found);
                    }
                    catch (const std::exception&)
                    {
                        break;
                    }
                    if (refused)
                        return "run " + std::to_string(candidate) + " (" + run->second->text + "): --ui " + step.text +
                               "=" + step.value + ": " + *refused;
                    if (found || step.run != 0)
                        break;
                }
                continue;
            }
            if (step.kind != JobOptions::Step::Kind::Run && step.kind != JobOptions::Step::Kind::Load)
                continue;
            ++index;
            runs[index] = &step;
            if (step.kind != JobOptions::Step::Kind::Run || step.settings.empty())
                continue;
            const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(step.text, false);
            if (!descriptor.declaration)
                continue;
            const Properties given = record(step.settings);
            std::optional<Properties> schema;
            // A type whose scratch instance throws is judged when its run has its data, where that is a failure
            // of the run.
            try
            {
                schema = descriptor.declaration(given);
            }
            catch (const std::exception&)
            {
                continue;
            }
            if (!schema)
                continue;
            const std::vector<ValueCheck::Refusal> refused = ValueCheck::check(*schema, given);
            if (!refused.empty())
                return "run " + std::to_string(index) + " (" + step.text + "): --set: " + refused.front().line;
        }
        return std::nullopt;
    }
} // namespace Veltrano
