// GlobalSettings: values are kept as their text (Properties converts text back to the parameter's type on
// load), so the file stays readable by any INI reader.
#include "Host/config/GlobalSettings.h"

#include "Host/config/Configurable.h"
#include "Host/config/Properties.h"

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace Veltrano
{
    namespace
    {
        std::mutex g_mutex;
        std::string g_location; // guarded by g_mutex

        std::string directoryLocked()
        {
            if (!g_location.empty())
                return g_location;
            if (const char* env = std::getenv("VELTRANO_SETTINGS_DIR"); env && *env)
                return env;
            // Created on first use and removed at exit; a process without a chosen location keeps its
            // settings to itself.
            static QTemporaryDir temporary;
            return temporary.path().toStdString();
        }

        QString qt(const std::string& text)
        {
            return QString::fromStdString(text);
        }

        void readGroup(QSettings& settings, Properties& record)
        {
            for (const QString& key : settings.childKeys())
                record.setParam(key.toStdString(), settings.value(key).toString().toStdString());
            for (const QString& child : settings.childGroups())
            {
                settings.beginGroup(child);
                readGroup(settings, *record.addSubProperties(child.toStdString()));
                settings.endGroup();
            }
        }

        void writeGroup(QSettings& settings, const Properties& record)
        {
            for (const std::string& key : record.params())
            {
                std::string text;
                // An explicitly empty value has no text; it is left out and so loads as "not stored".
                if (record.param(key, text))
                    settings.setValue(qt(key), qt(text));
            }
            for (const Properties* sub : record.subProperties())
            {
                if (sub->name().empty())
                    continue;
                settings.beginGroup(qt(sub->name()));
                writeGroup(settings, *sub);
                settings.endGroup();
            }
        }
    } // namespace

    void GlobalSettings::load(const std::string& group, Configurable* object)
    {
        if (!object)
            return;
        Properties record(group);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            QSettings settings(qt(directoryLocked() + "/VeltranoHost.ini"), QSettings::IniFormat);
            if (!settings.childGroups().contains(qt(group)))
                return;
            settings.beginGroup(qt(group));
            readGroup(settings, record);
            settings.endGroup();
        }
        object->configure(&record);
    }

    void GlobalSettings::store(const std::string& group, const Configurable* object)
    {
        if (!object)
            return;
        Properties record(group);
        object->configuration(&record);
        std::lock_guard<std::mutex> lock(g_mutex);
        QSettings settings(qt(directoryLocked() + "/VeltranoHost.ini"), QSettings::IniFormat);
        settings.remove(qt(group));
        settings.beginGroup(qt(group));
        writeGroup(settings, record);
        settings.endGroup();
        settings.sync();
    }

    void GlobalSettings::setLocation(const std::string& directory)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_location = directory;
    }

    std::string GlobalSettings::settingsFilePath()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return directoryLocked() + "/VeltranoHost.ini";
    }
} // namespace Veltrano
