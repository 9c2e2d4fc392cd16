// Internal to the transports' factory entries: reading their settings records. A key that is missing keeps
// the caller's default; a key whose value does not fit the type asked for is refused with one level-4
// line in the transport's category naming the key and the value, so that no creator ever uses a value the
// user did not type (70000 as a port must not become 4464).
#pragma once

#include <cstdint>
#include <string>

namespace Veltrano
{
    class Properties;
}

namespace Veltrano::Network::ConnectionSettings
{
    // A port from 0 to 65535 (an int, an unsigned or a text of one).
    bool readPort(const Properties& settings, const std::string& key, const char* category, uint16_t& port);
    bool readInt(const Properties& settings, const std::string& key, const char* category, int& value);
    bool readText(const Properties& settings, const std::string& key, const char* category, std::string& value);
    // A time-out in milliseconds, read as a floating-point number and truncated towards zero; it must fit an
    // int (NaN and infinities do not).
    bool readTimeoutMs(const Properties& settings, const std::string& key, const char* category, int& timeoutMs);
}
