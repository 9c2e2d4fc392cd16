#include "Host/algorithm/DataComponentFactory.h"

#include "Host/data/DataComponentBase.h"

namespace Veltrano
{
    DataComponentFactory& DataComponentFactory::get()
    {
        static DataComponentFactory instance;
        return instance;
    }

    bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_entries)
        {
            if (entry.first == id)
            {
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
