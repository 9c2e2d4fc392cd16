// Reading the transports' settings records: present values must convert and lie within their declared range, or the
// creator refuses them.
#include "Stream/network/ConnectionSettings_p.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"

#include <cmath>
#include <cstdint>

namespace Veltrano::Network::ConnectionSettings
{
    namespace
    {
        // The stored value as the user would read it, for the log line.
        std::string shown(const Properties& settings, const std::string& key)
        {
            // A missing key and a value that has no text form both end as "(no value)", so a
            // refusal can be logged in either case.
            const Properties::Value* value = settings.value(key);
            std::string text;
            if (!value || !Properties::fromValue(*value, text))
                return "(no value)";
            // Quotes tell a stored text from a number: the text 80 is logged as "80", the integer
            // without quotes.
            if (std::holds_alternative<std::string>(*value))
                return "\"" + text + "\"";
            return text;
        }

        void refuse(const Properties& settings, const std::string& key, const char* category, const std::string& expected)
        {
            // This only logs; the reader that calls it returns false itself.
            VELTRANO_LOG(4, category,
                         "Invalid connection setting \"" << key << "\": " << shown(settings, key) << " is not "
                                                          << expected);
        }

        std::string expected(const Range& range)
        {
            return std::string(range.what) + " from " + ValueCheck::numberText(range.low) + " to " +
                   ValueCheck::numberText(range.high);
        }

        // A present value as a V within `range` (NaN is within none); an absent one leaves `out` alone.
        template <typename V>
        bool readWithin(const Properties& settings, const std::string& key, const char* category, const Range& range,
                        V& out)
        {
            // Absence counts as success, and the caller's default is not checked against the
            // range.
            if (!settings.hasParam(key))
                return true;
            // Converting into a local keeps `out` untouched when the value is refused.
            V value{};
            // The comparisons are negated on purpose. NaN makes both of them false, so it is
            // refused, whereas testing value < low || value > high would let it through.
            if (!settings.param(key, value) || !(static_cast<double>(value) >= range.low) ||
                !(static_cast<double>(value) <= range.high))
            {
                refuse(settings, key, category, expected(range));
                return false;
            }
            out = value;
            return true;
        }
    }

    void declare(Properties& settings, const std::string& key, const Range& range)
    {
        ValueCheck::declareRange(settings, key, range.low, range.high);
    }

    bool readPort(const Properties& settings, const std::string& key, const char* category, uint16_t& port)
    {
        // Read through a 64-bit integer so that the range check sees the number as typed: 65537 is
        // refused here, while a direct uint16_t conversion could wrap it to 1.
        int64_t value = port;
        if (!readWithin(settings, key, category, kPort, value))
            return false;
        // Nothing is lost in the cast: the value is either within 0 to 65535 or the caller's own
        // port, unchanged.
        port = static_cast<uint16_t>(value);
        return true;
    }

    bool readThreads(const Properties& settings, const std::string& key, const char* category, int& threads)
    {
        // Same route as the port: the range is checked on the wide type, so the later cast to int
        // cannot change the number.
        int64_t value = threads;
        if (!readWithin(settings, key, category, kThreads, value))
            return false;
        threads = static_cast<int>(value);
        return true;
    }

    bool readText(const Properties& settings, const std::string& key, const char* category, std::string& value)
    {
        if (!settings.hasParam(key))
            return true;
        // The caller's text is replaced only after the conversion has succeeded.
        std::string text;
        if (!settings.param(key, text))
        {
            refuse(settings, key, category, "a text");
            return false;
        }
        value = text;
        return true;
    }

    bool readTimeoutMs(const Properties& settings, const std::string& key, const char* category, int& timeoutMs)
    {
        // The range applies before truncation: 1500.9 becomes 1500, but 60000.5 and -0.5 are
        // refused although they would truncate to 60000 and 0.
        double value = timeoutMs;
        if (!readWithin(settings, key, category, kTimeoutMs, value))
            return false;
        // Within the range, so within an int.
        timeoutMs = static_cast<int>(std::trunc(value));
        return true;
    }
}
