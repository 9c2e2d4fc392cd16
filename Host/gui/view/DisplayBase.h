// GUI::DisplayBase: what panels know of the display that shows their data: they ask it to redraw after an
// edit. GUI thread only.
#pragma once

namespace Veltrano::GUI
{
    class DisplayBase
    {
    public:
        virtual ~DisplayBase();
        // Requests a redraw of every view (coalesced by the views).
        virtual void update() = 0;
    };
}
