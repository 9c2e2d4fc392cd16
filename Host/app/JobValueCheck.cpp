#include "Host/app/JobValueCheck.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/registry/FactoryRegistry.h"

#include <exception>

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

    std::optional<std::string> JobValueCheck::firstRefusal(const JobOptions& options)
    {
        int index = 0;
        for (const JobOptions::Step& step : options.steps)
        {
            if (step.kind != JobOptions::Step::Kind::Run && step.kind != JobOptions::Step::Kind::Load)
                continue;
            ++index;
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
