#include "Host/plugin/PluginAutoRegistrationGuard.h"

#include "Host/plugin/PluginManager.h"

namespace Veltrano
{
    namespace
    {
        std::string idOf(const char* (*idFunction)())
        {
            const char* id = idFunction ? idFunction() : nullptr;
            return id ? id : "";
        }
    } // namespace

    PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(const char* (*idFunction)()) : m_id(idOf(idFunction))
    {
        PluginManager::get().registerPluginId(m_id, reinterpret_cast<const void*>(idFunction));
    }

    PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
    {
        PluginManager::get().unregisterPluginId(m_id);
    }
} // namespace Veltrano
