// ViewInteractionSettings: the host's record of how views react to mouse and keyboard. Plug-ins build one at
// load time; this stand-in holds nothing.
#pragma once

namespace Veltrano
{
    class ViewInteractionSettings
    {
    public:
        ViewInteractionSettings();
        ~ViewInteractionSettings();
    };
} // namespace Veltrano
