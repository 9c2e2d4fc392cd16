// GlobalSettings: values are kept as their text (Properties converts text back to the parameter's type on
// load), so the file stays readable by any INI reader.
#include "Host/config/GlobalSettings.h"

#include "Host/config/Configurable.h"
#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/String.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

        const char* const kCategory = "GlobalSettings";

        QString qt(const std::string& text)
        {
            return QString::fromStdString(text);
        }

        // Whether the file holds something other than settings text. An INI reader takes almost anything
        // (random bytes become odd keys), so bytes that no settings file holds count as damage too: control
        // bytes other than blanks and line ends.
        bool isUnreadable(const QString& path, QSettings::Status status)
        {
            const QFileInfo info(path);
            if (!info.exists())
                return false;
            if (status != QSettings::NoError || !info.isFile())
                return true;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return true;
            while (!file.atEnd())
            {
                const QByteArray block = file.read(1 << 16);
                if (block.isEmpty() && file.error() != QFileDevice::NoError)
                    return true;
                const bool damaged = std::any_of(block.begin(), block.end(), [](char c) {
                    const auto byte = static_cast<unsigned char>(c);
                    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7f;
                });
                if (damaged)
                    return true;
            }
            return false;
        }

        // The settings store of the current location. A file that cannot be read is moved aside first (to
        // "<file>.unreadable", numbered when that name is taken), so that writing defaults loses nothing; when
        // it cannot be moved, null: the caller neither reads nor writes it.
        std::unique_ptr<QSettings> openLocked()
        {
            const QString path = qt(directoryLocked() + "/VeltranoHost.ini");
            auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
            if (!isUnreadable(path, settings->status()))
                return settings;
            settings.reset();
            QString aside = path + ".unreadable";
            for (int n = 2; QFileInfo::exists(aside); ++n)
                aside = path + ".unreadable." + QString::number(n);
            if (!QDir().rename(path, aside))
            {
                VELTRANO_LOG(3, kCategory, "Settings file '" << path.toStdString()
                                                             << "' cannot be read nor moved aside; it is left as it is "
                                                                "and settings are neither loaded nor stored");
                return nullptr;
            }
            VELTRANO_LOG(3, kCategory, "Settings file '" << path.toStdString() << "' cannot be read; it is kept as '"
                                                         << aside.toStdString() << "' and defaults are used");
            return std::make_unique<QSettings>(path, QSettings::IniFormat);
        }

        // The numbers a setting may take, from its attributes: "min" and "max", or the choices of an
        // enumeration (its "keys", else 0 to the number of "values" - 1).
        struct Range
        {
            double min = -INFINITY;
            double max = INFINITY;
        };

        // NaN is no number a range can hold or a bound can clamp to.
        std::optional<double> number(const std::string& text)
        {
            double d = 0;
            if (!Properties::fromValue(Properties::Value(text), d) || std::isnan(d))
                return std::nullopt;
            return d;
        }

        std::optional<Range> rangeOf(const Properties& schema, const std::string& key)
        {
            const Properties::Attributes attributes = schema.paramAttributes(key);
            Range range;
            bool bounded = false;
            if (schema.paramType(key) == 8)
            {
                const auto values = attributes.find("values");
                // An empty list offers no choice to bound a number by.
                if (values != attributes.end() && !values->second.empty())
                {
                    const std::vector<std::string> labels = String::splitTrimmed(values->second, ",");
                    const auto keys = attributes.find("keys");
                    const std::vector<std::string> keyTexts =
                        keys == attributes.end() ? std::vector<std::string>() : String::splitTrimmed(keys->second, ",");
                    if (!labels.empty() && keyTexts.size() == labels.size())
                    {
                        range = {INFINITY, -INFINITY};
                        for (const std::string& k : keyTexts)
                        {
                            const std::optional<double> d = number(k);
                            if (!d)
                                return std::nullopt; // choices that are not numbers have no range
                            range.min = std::min(range.min, *d);
                            range.max = std::max(range.max, *d);
                        }
                        bounded = true;
                    }
                    else if (!labels.empty())
                    {
                        range = {0.0, static_cast<double>(labels.size() - 1)};
                        bounded = true;
                    }
                }
            }
            for (const char* bound : {"min", "max"})
            {
                const auto it = attributes.find(bound);
                if (it == attributes.end())
                    continue;
                if (const std::optional<double> d = number(it->second))
                {
                    (bound[1] == 'i' ? range.min : range.max) = *d;
                    bounded = true;
                }
            }
            if (!bounded)
                return std::nullopt;
            return range;
        }

        // Replaces every stored number outside its setting's range by the nearest bound, with one warning per
        // value. Texts that are not numbers are left to the parameter, which refuses them.
        void clampToRanges(const std::string& group, const Properties& schema, Properties& record)
        {
            for (const std::string& key : schema.params())
            {
                std::string stored;
                if (!record.param(key, stored))
                    continue;
                const std::optional<Range> range = rangeOf(schema, key);
                const std::optional<double> value = number(stored);
                if (!range || !value || (*value >= range->min && *value <= range->max))
                    continue;
                const std::string bound = String::fromDouble(*value < range->min ? range->min : range->max);
                VELTRANO_LOG(3, kCategory, "Setting '" << key << "' of '" << group << "' is " << stored
                                                       << ", outside its range [" << String::fromDouble(range->min)
                                                       << ", " << String::fromDouble(range->max) << "]; using "
                                                       << bound);
                record.setParam(key, bound);
            }
            for (const Properties* sub : schema.subProperties())
                if (Properties* stored = record.subProperties(sub->name(), false))
                    clampToRanges(group + "/" + sub->name(), *sub, *stored);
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
            const std::unique_ptr<QSettings> settings = openLocked();
            if (!settings || !settings->childGroups().contains(qt(group)))
                return;
            settings->beginGroup(qt(group));
            readGroup(*settings, record);
            settings->endGroup();
        }
        Properties schema;
        object->configuration(&schema);
        clampToRanges(group, schema, record);
        object->configure(&record);
    }

    void GlobalSettings::store(const std::string& group, const Configurable* object)
    {
        if (!object)
            return;
        Properties record(group);
        object->configuration(&record);
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::unique_ptr<QSettings> settings = openLocked();
        if (!settings)
            return;
        settings->remove(qt(group));
        settings->beginGroup(qt(group));
        writeGroup(*settings, record);
        settings->endGroup();
        settings->sync();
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
