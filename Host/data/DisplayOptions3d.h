// DisplayOptions3d: how a 3D view draws one volume data item: the intensity window and level of its transfer
// function. A data component like DisplayOptions2d; the stand-in's volume renderer only keeps it.
// GUI thread only.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"

namespace Veltrano
{
    class DisplayOptions3d : public DataComponent<DisplayOptions3d>
    {
    public:
        DisplayOptions3d();
        DisplayOptions3d(const DisplayOptions3d& other);
        DisplayOptions3d& operator=(const DisplayOptions3d& other);
        ~DisplayOptions3d() override;

        std::string id() const override { return "DisplayOptions3d"; }

        void copyFrom(const DisplayOptions3d& other);

        Parameter<double> window{"window", 255.0, this};
        Parameter<double> level{"level", 127.5, this};
    };
}
