/*
 * Keeps the one settings schema; the non-template overload itself checks no name for duplicates.
 */
#include "Host/gui/app/SettingsDialog.h"

namespace Veltrano
{
    Properties SettingsDialog::m_customSettingsSchema;

    void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> block)
    {
        if (block)
            m_customSettingsSchema.addSubProperties(*block);
    }
} // namespace Veltrano
