// Reading the transports' settings records: present values must convert, or the creator refuses them.
#include "Stream/network/ConnectionSettings_p.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"

#include <cmath>
#include <limits>

namespace Veltrano::Network::ConnectionSettings
{
    namespace
    {
        // The stored value as the user would read it, for the log line.
        std::string shown(const Properties& settings, const std::string& key)
        {
            const Properties::Value* value = settings.value(key);
            std::string text;
            if (!value || !Properties::fromValue(*value, text))
                return "(no value)";
            if (std::holds_alternative<std::string>(*value))
                return "\"" + text + "\"";
            return text;
        }

        void refuse(const Properties& settings, const std::string& key, const char* category, const char* expected)
        {
            VELTRANO_LOG(4, category,
                         "Invalid connection setting \"" << key << "\": " << shown(settings, key) << " is not "
                                                          << expected);
        }

        template <typename V>
        bool read(const Properties& settings, const std::string& key, const char* category, V& out,
                  const char* expected)
        {
            if (!settings.hasParam(key))
                return true;
            V value{};
            if (!settings.param(key, value))
            {
                refuse(settings, key, category, expected);
                return false;
            }
            out = value;
            return true;
        }
    }

    void declarePort(Properties& settings, const std::string& key)
    {
        ValueCheck::declareRange(settings, key, 0, std::numeric_limits<uint16_t>::max());
    }

    void declareThreads(Properties& settings, const std::string& key)
    {
        ValueCheck::declareRange(settings, key, 1, 64);
    }

    void declareTimeoutMs(Properties& settings, const std::string& key)
    {
        ValueCheck::declareRange(settings, key, 0, 60000);
    }

    bool readPort(const Properties& settings, const std::string& key, const char* category, uint16_t& port)
    {
        return read(settings, key, category, port, "a port number from 0 to 65535");
    }

    bool readInt(const Properties& settings, const std::string& key, const char* category, int& value)
    {
        return read(settings, key, category, value, "an integer");
    }

    bool readText(const Properties& settings, const std::string& key, const char* category, std::string& value)
    {
        return read(settings, key, category, value, "a text");
    }

    bool readTimeoutMs(const Properties& settings, const std::string& key, const char* category, int& timeoutMs)
    {
        double value = timeoutMs;
        if (!read(settings, key, category, value, "a time-out in milliseconds"))
            return false;
        // Converting a double outside the int range is undefined: refuse it instead.
        const double truncated = std::trunc(value);
        if (!std::isfinite(truncated) || truncated < double(std::numeric_limits<int>::min()) ||
            truncated > double(std::numeric_limits<int>::max()))
        {
            refuse(settings, key, category, "a time-out in milliseconds");
            return false;
        }
        timeoutMs = static_cast<int>(truncated);
        return true;
    }
}
