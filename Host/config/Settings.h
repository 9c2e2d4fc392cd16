// Settings: the host application's own global settings record. Like every settings record it loads its
// values at construction and stores them back at destruction, so short-lived instances read the current
// values and write any change through. GUI thread.
#pragma once

#include "Host/config/Configurable.h"
#include "Host/config/Parameter.h"

namespace Veltrano
{
    class Settings : public Configurable
    {
    public:
        Settings();
        ~Settings() override;

        // The render mode of the views' scalar bars (GlScalarBarOverlay::RenderMode).
        Parameter<int> scalarBarRenderMode{"scalarBarRenderMode", 1, this};
    };
} // namespace Veltrano
