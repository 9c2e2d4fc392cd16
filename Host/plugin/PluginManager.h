// PluginManager: the host's process-wide record of plug-ins: the ids that loaded libraries registered through
// their auto-registration guards (while the library is loaded), and the plug-in objects the host created.
// Synchronised: guards run on the loading thread, look-ups may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class PluginBase;

    class PluginManager
    {
    public:
        static PluginManager& get();

        // Called by the guards, with the address of the id function they were given: it tells which library
        // registered the id. An id registered twice stays known until both registrations ended.
        void registerPluginId(const std::string& id, const void* origin = nullptr);
        void unregisterPluginId(const std::string& id);
        // The registered ids, in registration order, each once.
        std::vector<std::string> registeredIds() const;
        bool isRegistered(const std::string& id) const;
        // Every current registration as (id, origin address), in registration order.
        std::vector<std::pair<std::string, const void*>> registrations() const;

        // Called by the host once it created a plug-in object (which it keeps owning); null forgets the id.
        void setPluginInstance(const std::string& id, PluginBase* plugin);
        // The plug-in object created for that id; null when there is none.
        PluginBase* pluginInstance(const std::string& id) const;

    private:
        PluginManager() = default;

        mutable std::mutex m_mutex;
        std::vector<std::pair<std::string, const void*>> m_ids;       // guarded by m_mutex
        std::vector<std::pair<std::string, PluginBase*>> m_instances; // guarded by m_mutex
    };
} // namespace Veltrano
