#include "Host/plugin/PluginManager.h"

#include <algorithm>

namespace Veltrano
{
    PluginManager& PluginManager::get()
    {
        static PluginManager instance;
        return instance;
    }

    void PluginManager::registerPluginId(const std::string& id, const void* origin)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.emplace_back(id, origin);
    }

    void PluginManager::unregisterPluginId(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_ids.rbegin(), m_ids.rend(), [&](const auto& e) { return e.first == id; });
        if (it != m_ids.rend())
            m_ids.erase(std::next(it).base());
    }

    std::vector<std::string> PluginManager::registeredIds() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& e : m_ids)
            if (std::find(out.begin(), out.end(), e.first) == out.end())
                out.push_back(e.first);
        return out;
    }

    bool PluginManager::isRegistered(const std::string& id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_ids.begin(), m_ids.end(), [&](const auto& e) { return e.first == id; });
    }

    std::vector<std::pair<std::string, const void*>> PluginManager::registrations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }

    void PluginManager::setPluginInstance(const std::string& id, PluginBase* plugin)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_instances.begin(), m_instances.end(), [&](const auto& e) { return e.first == id; });
        if (it != m_instances.end())
        {
            if (plugin)
                it->second = plugin;
            else
                m_instances.erase(it);
        }
        else if (plugin)
            m_instances.emplace_back(id, plugin);
    }

    PluginBase* PluginManager::pluginInstance(const std::string& id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& e : m_instances)
            if (e.first == id)
                return e.second;
        return nullptr;
    }
} // namespace Veltrano
