// Records to and from text, by format number. Format 1 is the record's own text form (Properties::toText),
// always valid UTF-8, so that it may travel as a WebSocket text message. Any other format gives nothing.
// Stateless: callable from any thread.
#pragma once

#include "Host/config/Properties.h"

#include <memory>
#include <optional>
#include <string>

namespace Veltrano
{
    class PropertiesIO
    {
    public:
        // The text of the record in `format`; empty for an unknown format (one level-4 line). `options` is
        // accepted for callers that pass one; format 1 has none.
        static std::optional<std::string> saveToString(const Properties& record, int format,
                                                       const std::string& options);
        // The record a text holds; null for an unknown format (one level-4 line) and for any text that is not
        // one complete record. Never throws.
        static std::unique_ptr<Properties> loadFromString(const std::string& text, int format);
    };
}
