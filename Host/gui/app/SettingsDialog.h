// SettingsDialog: the host's settings dialog. Plug-ins add pages to it as blocks of the process-wide custom
// settings schema: one sub-record per settings class, named after its group (GlobalSettings::settingsName),
// holding every setting with its default and attributes and the page title as the block attribute "label".
// GUI thread only; not synchronised.
#pragma once

#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"

#include <memory>
#include <string>

namespace Veltrano
{
    class SettingsDialog
    {
    public:
        // Adds a page for the settings class T once per process: skipped when the schema already has a block
        // of T's group name. Otherwise a default T writes its configuration into a new block.
        template <typename T> static void addCustomSettings();
        // Appends the block to the schema; null is ignored.
        static void addCustomSettings(std::unique_ptr<Properties> block);

        // The custom settings schema: one sub-record per page, in the order the pages were added.
        static Properties m_customSettingsSchema;
    };

    template <typename T> void SettingsDialog::addCustomSettings()
    {
        const std::string name = GlobalSettings::settingsName<T>();
        if (m_customSettingsSchema.subProperties(name, false))
            return;
        auto block = std::make_unique<Properties>(name);
        {
            T settings;
            settings.configuration(block.get());
        }
        addCustomSettings(std::move(block));
    }
} // namespace Veltrano
