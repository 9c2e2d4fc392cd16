// ApplicationController: the host application's interface that plug-ins may receive at start-up
// (PluginBase::setApplicationController). This stand-in offers no operations yet.
#pragma once

namespace Veltrano
{
    class ApplicationController
    {
    public:
        ApplicationController() = default;
        ApplicationController(const ApplicationController&) = delete;
        ApplicationController& operator=(const ApplicationController&) = delete;
        virtual ~ApplicationController();
    };
} // namespace Veltrano
