// Fuzz target for PropertiesIO::loadFromString in format 1, the reader of the remote video control channel.
// Whatever the text, reading must not crash or throw; a text that reads as a record must write back to valid
// UTF-8 that reads as an equal record.
// Seeds: fuzz/corpus/PropertiesIoFuzz (request and reply records, nested records, every value type).
#include "Host/config/PropertiesIO.h"
#include "Host/core/Log.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Veltrano;

namespace
{
    bool isUtf8(const std::string& text)
    {
        size_t i = 0;
        while (i < text.size())
        {
            const auto c = static_cast<unsigned char>(text[i]);
            size_t n = 0;
            if (c < 0x80)
                n = 1;
            else if (c >= 0xc2 && c <= 0xdf)
                n = 2;
            else if (c >= 0xe0 && c <= 0xef)
                n = 3;
            else if (c >= 0xf0 && c <= 0xf4)
                n = 4;
            if (n == 0 || i + n > text.size())
                return false;
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                    return false;
            i += n;
        }
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int sink = Log::addSink([](const Log::Record&) {}, false);
    (void)sink;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto record = PropertiesIO::loadFromString(text, 1);
    if (!record)
        return 0;
    const auto saved = PropertiesIO::saveToString(*record, 1, "");
    if (!saved || !isUtf8(*saved))
        std::abort();
    auto again = PropertiesIO::loadFromString(*saved, 1);
    if (!again || !(*again == *record))
        std::abort();
    return 0;
}
