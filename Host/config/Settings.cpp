#include "Host/config/Settings.h"

#include "Host/config/GlobalSettings.h"

namespace Veltrano
{
    Settings::Settings()
    {
        GlobalSettings::load("Settings", this);
    }

    Settings::~Settings()
    {
        GlobalSettings::store("Settings", this);
    }
} // namespace Veltrano
