// Test-only reader of the live image file (".bin"), written from docs/vlo-format.md: checks every section's
// CRC and returns the frames (descriptor fields, encoding, pixel bytes) and the closing timestamps.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    // One frame as the file stores it. The pixel bytes are copied undecoded whatever encoding
    // says, so a test that reads numbers out of them needs a file written without compression.
    struct BinFrame
    {
        uint32_t index = 0;
        double timestamp = 0;
        uint32_t pixelType = 0;
        int32_t width = 0, height = 0, slices = 0, channels = 0;
        uint8_t encoding = 0;
        std::vector<uint8_t> pixels;
        size_t pixelsAt = 0; // where the pixels begin in the file
    };

    struct BinFile
    {
        // Set when the walk met neither a wrong magic nor a CRC mismatch. A file cut short still
        // counts as valid and keeps the frames before the cut; closed tells whether the closing
        // timestamps were reached.
        bool valid = false;
        std::string error;
        std::string name;
        std::string properties;
        std::vector<BinFrame> frames;
        bool closed = false;
        std::vector<double> timestamps;
    };

    inline BinFile readBin(const std::string& path)
    {
        BinFile out;
        std::ifstream in(path, std::ios::binary);
        // Loads the whole file at once. A file that cannot be opened gives an empty buffer and so
        // ends in the "magic" error.
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = 0;
        auto need = [&](size_t n) { return at + n <= b.size(); };
        auto get = [&](void* p, size_t n) {
            std::memcpy(p, b.data() + at, n);
            at += n;
        };
        const uint8_t magic[8] = {0x89, 'V', 'L', 'B', '\r', '\n', 0x1a, '\n'};
        if (!need(12) || std::memcmp(b.data(), magic, 8) != 0)
        {
            out.error = "magic";
            return out;
        }
        at = 12;
        while (at < b.size())
        {
            uint32_t kind = 0;
            uint64_t length = 0;
            if (!need(12))
                break;
            get(&kind, 4);
            get(&length, 8);
            // A section is kind (4 bytes), length (8), payload and CRC (4), so a payload of 100
            // bytes takes 116. One that is cut short ends the walk without an error.
            if (!need(length + 4))
                break;
            const size_t payloadAt = at;
            at += length;
            uint32_t crc = 0;
            get(&crc, 4);
            // The CRC covers the payload alone, not kind and length. The read position already
            // stands behind the section, so a kind not handled below is passed over.
            if (crc != static_cast<uint32_t>(crc32(0, b.data() + payloadAt, static_cast<uInt>(length))))
            {
                out.error = "crc";
                return out;
            }
            size_t p = payloadAt;
            auto take = [&](void* dst, size_t n) {
                std::memcpy(dst, b.data() + p, n);
                p += n;
            };
            auto str = [&] {
                // Strings carry a 4-byte length in front and no terminator.
                uint32_t n = 0;
                take(&n, 4);
                std::string s(reinterpret_cast<const char*>(b.data() + p), n);
                p += n;
                return s;
            };
            if (kind == 16)
            {
                out.name = str();
                out.properties = str();
            }
            else if (kind == 17)
            {
                BinFrame f;
                take(&f.index, 4);
                take(&f.timestamp, 8);
                take(&f.pixelType, 4);
                take(&f.width, 4);
                take(&f.height, 4);
                take(&f.slices, 4);
                take(&f.channels, 4);
                p += 24 + 1 + 16;  // spacing, metric flag, shift and scale
                take(&f.encoding, 1);
                uint64_t count = 0;
                take(&count, 8);
                // The pixels follow the section's CRC and lie outside its length: the check above
                // does not cover them, and they start at the file position, not at the payload
                // cursor.
                if (!need(count))
                    break;  // cut inside the pixels: the frame is incomplete
                f.pixelsAt = at;
                f.pixels.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + count));
                at += count;
                out.frames.push_back(std::move(f));
            }
            else if (kind == 18)
            {
                uint32_t n = 0;
                take(&n, 4);
                out.timestamps.resize(n);
                for (uint32_t i = 0; i < n; ++i)
                    take(&out.timestamps[i], 8);
                out.closed = true;
            }
        }
        out.valid = true;
        return out;
    }
}
