/*
 * Loads and stores the record through GlobalSettings under one shared name.
 */
#include "Host/config/Settings.h"

#include "Host/config/GlobalSettings.h"

namespace Veltrano
{
    Settings::Settings()
    {
        // GlScalarBarOverlay::RenderMode's values.
        scalarBarRenderMode.setChoices({{1, "Labelled"}, {2, "Bars Only"}, {3, "Hidden"}});
        GlobalSettings::load("Settings", this);
    }

    Settings::~Settings()
    {
        // Members are destroyed only after this body, so the parameter is still alive here.
        GlobalSettings::store("Settings", this);
    }
} // namespace Veltrano
