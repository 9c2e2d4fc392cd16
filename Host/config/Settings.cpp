#include "Host/config/Settings.h"

#include "Host/config/GlobalSettings.h"

namespace Veltrano
{
    Settings::Settings()
    {
        // GlScalarBarOverlay::RenderMode.
        scalarBarRenderMode.setChoices("Labelled, Bars Only, Hidden", "1, 2, 3");
        GlobalSettings::load("Settings", this);
    }

    Settings::~Settings()
    {
        GlobalSettings::store("Settings", this);
    }
} // namespace Veltrano
