// Fuzz target for VeltranoFile::load. Each input is loaded as it is, and once more with every section's CRC-32
// recomputed, so that mutations also reach the payload readers behind the checksum; the repaired copy is also
// loaded item by item. Whatever the bytes, loading must not crash, overrun, leak or allocate beyond the input.
// Seeds: fuzz/corpus/VeltranoFileFuzz (one small file per data kind and the damaged-input rows of the tests).
#include "Host/core/Log.h"
#include "Host/file/VeltranoFile.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace Veltrano;

namespace
{
    // Walks the sections as docs/vlo-format.md lays them out and rewrites each complete one's CRC-32. False when
    // the input does not even hold a file header.
    bool repairCrcs(std::vector<uint8_t>& bytes)
    {
        if (bytes.size() < 16)
            return false;
        uint32_t count = 0;
        std::memcpy(&count, bytes.data() + 12, 4);
        size_t at = 16;
        for (uint32_t i = 0; i < count && bytes.size() - at >= 12; ++i)
        {
            uint64_t length = 0;
            std::memcpy(&length, bytes.data() + at + 4, 8);
            const size_t payload = at + 12;
            if (length > bytes.size() - payload || bytes.size() - payload - length < 4)
                break;
            const uint32_t crc = static_cast<uint32_t>(crc32_z(0, bytes.data() + payload, static_cast<size_t>(length)));
            std::memcpy(bytes.data() + payload + length, &crc, 4);
            at = payload + static_cast<size_t>(length) + 4;
        }
        return true;
    }

    // Rejections are the expected outcome here: their lines are built (that code is fuzzed too) and dropped.
    void silenceLog()
    {
        static const int sink = Log::addSink([](const Log::Record&) {}, false);
        (void)sink;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    silenceLog();
    VeltranoFile::load(ByteBufferView(data, size), -1);

    std::vector<uint8_t> repaired(data, data + size);
    if (!repairCrcs(repaired))
        return 0;
    const ByteBufferView view(repaired.data(), repaired.size());
    if (auto all = VeltranoFile::load(view, -1))
    {
        for (size_t i = 0; i < all->size() && i < 4; ++i)
            VeltranoFile::load(view, static_cast<int>(i));
    }
    return 0;
}
