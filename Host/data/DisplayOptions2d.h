// DisplayOptions2d: how a 2D view draws one image data item: the intensity window (width) and level (centre),
// in the image's stored values. A data component, so an item and each view may hold its own; the change
// signal (signalParametersChanged) fires on every real change, on the changing thread. GUI thread only.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"

namespace Veltrano
{
    class DisplayOptions2d : public DataComponent<DisplayOptions2d>
    {
    public:
        DisplayOptions2d();
        DisplayOptions2d(const DisplayOptions2d& other);
        DisplayOptions2d& operator=(const DisplayOptions2d& other);
        ~DisplayOptions2d() override;

        std::string id() const override { return "DisplayOptions2d"; }

        // Copies window and level from another options object; each parameter that changes announces itself.
        void copyFrom(const DisplayOptions2d& other);

        // Width of the displayed value range; values below level - window / 2 are black, above
        // level + window / 2 white. The defaults show 8-bit images one to one.
        Parameter<double> window{"window", 255.0, this};
        Parameter<double> level{"level", 127.5, this};
    };
}
