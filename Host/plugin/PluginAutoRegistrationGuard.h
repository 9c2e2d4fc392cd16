// PluginAutoRegistrationGuard: a load-time object of a plug-in library. Its construction (while the library's
// static objects are built) makes the plug-in id known to the PluginManager; its destruction (when the
// library is unloaded, or at exit) ends that registration.
#pragma once

#include <string>

namespace Veltrano
{
    class PluginAutoRegistrationGuard
    {
    public:
        // idFunction returns the plug-in id; it is called once, here.
        explicit PluginAutoRegistrationGuard(const char* (*idFunction)());
        ~PluginAutoRegistrationGuard();
        PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
        PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

    private:
        std::string m_id;
    };
} // namespace Veltrano
