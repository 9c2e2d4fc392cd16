/*
 * Converts a Properties record to text and back through its own toText and fromText, once the
 * requested format has passed the same check in both directions.
 */
#include "Host/config/PropertiesIO.h"

#include "Host/core/Log.h"

namespace Veltrano
{
    namespace
    {
        constexpr int kTextFormat = 1;
        const char* const kCategory = "PropertiesIO";
    }

    std::optional<std::string> PropertiesIO::saveToString(const Properties& record, int format,
                                                          const std::string& /*options*/)
    {
        // Refusal is nullopt, not an empty string, so the caller can tell it from text; format 2,
        // for example, stops here before toText runs.
        if (format != kTextFormat)
        {
            VELTRANO_LOG(4, kCategory, "cannot write records in format " << format << ", only in format 1");
            return std::nullopt;
        }
        return record.toText();
    }

    std::unique_ptr<Properties> PropertiesIO::loadFromString(const std::string& text, int format)
    {
        if (format != kTextFormat)
        {
            VELTRANO_LOG(4, kCategory, "cannot read records in format " << format << ", only in format 1");
            return nullptr;
        }
        try
        {
            auto record = Properties::fromText(text);
            // An empty result must leave here, since dereferencing it below would be undefined.
            if (!record)
                return nullptr;
            // This allocation can throw too, so it stays inside the try.
            return std::make_unique<Properties>(std::move(*record));
        }
        catch (const std::exception&)
        {
            // The parser reports a bad text as an empty result; anything it throws (memory) is a bad text too.
            return nullptr;
        }
    }
}
