// StreamPlugin: the plug-in object the host creates through veltranoCreatePlugin. init() installs everything
// the plug-in offers (the settings page and the factories) into the host's registries; the object itself
// holds nothing, so deleting it undoes no registration. Created, initialised and deleted on the host's GUI
// thread.
#pragma once

#include "Host/plugin/VeltranoLibPlugin.h"

namespace Veltrano
{
    class StreamPlugin : public VeltranoLibPlugin
    {
    public:
        ~StreamPlugin() override;

        std::string author() const override;
        std::string description() const override;
        // The start-up sequence; always 0. A second call adds no second settings page.
        int init() override;

        // "Veltrano.Stream"; static storage.
        static const char* id();
    };
} // namespace Veltrano

extern "C"
{
    // A new StreamPlugin, owned by the caller.
    __attribute__((visibility("default"))) Veltrano::PluginBase* veltranoCreatePlugin();
    // "Veltrano.Stream".
    __attribute__((visibility("default"))) const char* veltranoPluginId();
}
