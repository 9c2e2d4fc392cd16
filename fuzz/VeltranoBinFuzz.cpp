// Fuzz target for the recovering reader of live image files (VeltranoBinReader), alone. Each input is read as it
// is, and once more with every section's CRC-32 and every version 2 frame's pixel CRC-32 recomputed where the
// sections can be walked, so that mutations also reach the frame readers and the recovery behind the checksums.
// Whatever the bytes, reading must not crash, overrun, leak or allocate beyond the input, and what it gives must
// hold together: one image per frame index, indices rising, each within the closing section's count.
// Seeds: fuzz/corpus/VeltranoBinFuzz (small version 1 and 2 files, whole and with deleted, doubled, swapped,
// flipped, cut and inserted sections, and with a copy of the closing section among the frames).
#include "Host/core/Log.h"
#include "Host/file/VeltranoBinReader_p.h"
#include "Host/file/VeltranoFormat_p.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Veltrano;

namespace
{
    // Walks the sections as docs/vlo-format.md lays them out and rewrites the checksums of each complete one.
    void repairCrcs(std::vector<uint8_t>& bytes)
    {
        if (bytes.size() < 12)
            return;
        uint32_t version = 0;
        std::memcpy(&version, bytes.data() + 8, 4);
        size_t at = 12;
        while (bytes.size() - at >= 16)
        {
            uint32_t kind = 0;
            uint64_t length = 0;
            std::memcpy(&kind, bytes.data() + at, 4);
            std::memcpy(&length, bytes.data() + at + 4, 8);
            const size_t payload = at + 12;
            if (length > bytes.size() - payload || bytes.size() - payload - length < 4)
                return;
            uint64_t pixels = 0;
            if (kind == 17 && length >= 82)
                std::memcpy(&pixels, bytes.data() + payload + 74, 8);
            const size_t pixelsAt = payload + static_cast<size_t>(length) + 4;
            const bool pixelsFit = pixels <= bytes.size() - pixelsAt;
            if (kind == 17 && version == 2 && length == 86 && pixelsFit)
            {
                const uint32_t crc = static_cast<uint32_t>(crc32_z(0, bytes.data() + pixelsAt, static_cast<size_t>(pixels)));
                std::memcpy(bytes.data() + payload + 82, &crc, 4);
            }
            const uint32_t crc = static_cast<uint32_t>(crc32_z(0, bytes.data() + payload, static_cast<size_t>(length)));
            std::memcpy(bytes.data() + payload + length, &crc, 4);
            if (!pixelsFit)
                return;
            at = pixelsAt + static_cast<size_t>(pixels);
        }
    }

    void read(const std::vector<uint8_t>& bytes)
    {
        try
        {
            const BinContent content = VeltranoBinReader::read(ByteBufferView(bytes.data(), bytes.size()));
            if (static_cast<size_t>(content.set->size()) != content.indices.size())
                std::abort();
            for (size_t k = 0; k < content.indices.size(); ++k)
                if ((k > 0 && content.indices[k] <= content.indices[k - 1]) ||
                    (content.written && content.indices[k] >= *content.written))
                    std::abort();
            (void)VeltranoBinReader::problem(content, content.indices.size(), content.written);
        }
        catch (const VeltranoFormat::LoadFailure&)
        {
            // A rejected file is an expected outcome.
        }
    }

    // Warnings are expected here: their lines are built (that code is fuzzed too) and dropped.
    void silenceLog()
    {
        static const int sink = Log::addSink([](const Log::Record&) {}, false);
        (void)sink;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    silenceLog();
    std::vector<uint8_t> bytes(data, data + size);
    read(bytes);
    repairCrcs(bytes);
    read(bytes);
    return 0;
}
