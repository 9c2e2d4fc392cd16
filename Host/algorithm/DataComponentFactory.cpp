/*
 * Maps component ids to creators, so that a component can be rebuilt from its id alone. get()
 * fills a shared table with the host's components on first use; later registrations append to it
 * or replace entries. One mutex guards the entries, and creators run outside it.
 */
#include "Host/algorithm/DataComponentFactory.h"

#include "Host/data/DataComponentBase.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/data/DisplayOptions3d.h"
#include "Host/data/LabelDataComponent.h"
#include "Host/data/VitalsDataComponent.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/data/components/TimestampDataComponent.h"

namespace Veltrano
{
    namespace
    {
        // Builds a temporary component just to ask its id, so the key always matches what the type
        // itself reports. The type needs a default constructor.
        template <typename Component> void registerHostComponent(DataComponentFactory& factory)
        {
            factory.registerComponent(Component().id(), [] { return std::make_unique<Component>(); });
        }
    }

    // Static initialisation runs the lambda once even with concurrent callers. The component
    // constructors must not call get(), because re-entering that initialisation is undefined.
    DataComponentFactory& DataComponentFactory::get()
    {
        // The host's own components are known from the start, so a stored record of one can always be rebuilt.
        static DataComponentFactory& instance = *[] {
            static DataComponentFactory factory;
            registerHostComponent<TimestampDataComponent>(factory);
            registerHostComponent<ImageInfoDataComponent>(factory);
            registerHostComponent<LabelDataComponent>(factory);
            registerHostComponent<VitalsDataComponent>(factory);
            registerHostComponent<DisplayOptions2d>(factory);
            registerHostComponent<DisplayOptions3d>(factory);
            return &factory;
        }();
        return instance;
    }

    bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_entries)
        {
            if (entry.first == id)
            {
                // The entry keeps its place in ids(). The false result means replaced, not
                // refused: the new creator is in force.
                entry.second = std::move(creator);
                return false;
            }
        }
        m_entries.emplace_back(id, std::move(creator));
        return true;
    }

    std::vector<std::string> DataComponentFactory::ids() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& entry : m_entries)
            out.push_back(entry.first);
        return out;
    }

    std::unique_ptr<DataComponentBase> DataComponentFactory::create(const std::string& id) const
    {
        // Copied out so that it runs unlocked; a creator that called back into this factory would
        // otherwise deadlock.
        Creator creator;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_entries)
                if (entry.first == id)
                    creator = entry.second;
        }
        return creator ? creator() : nullptr;
    }
} // namespace Veltrano
