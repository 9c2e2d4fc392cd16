// PluginBase: what the host sees of a loaded plug-in object. The host creates it through the library's
// veltranoCreatePlugin entry, calls init() once on its GUI thread and deletes it through the virtual
// destructor. Registrations made by init() belong to the host's registries, not to the object.
#pragma once

#include <string>
#include <vector>

namespace Veltrano
{
    class ApplicationController;

    class PluginBase
    {
    public:
        PluginBase() = default;
        PluginBase(const PluginBase&) = delete;
        PluginBase& operator=(const PluginBase&) = delete;
        virtual ~PluginBase();

        virtual std::string author() const = 0;
        virtual std::string description() const = 0;
        // The ids of the plug-ins this one needs; none by default.
        virtual std::vector<std::string> dependencies() const;
        // The start-up sequence; 0 on success.
        virtual int init() = 0;
        // Hands the plug-in the host's application controller; ignored by default.
        virtual void setApplicationController(ApplicationController& controller);
    };
} // namespace Veltrano
