// Internal to Host/file: what the writer and the readers of the native formats (docs/vlo-format.md) share: the
// constants of the data file, the small helpers, and the checked cursor the readers read through. Reading
// failures are thrown as LoadFailure and turned into one log line at the public entry points.
#pragma once

#include "Host/file/VeltranoFile.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/data/Data.h"

#include <zlib.h>

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

// Pixel blocks and arrays are copied as they lie in memory, which is the file's byte order only here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the format copies little-endian memory as it is");

namespace Veltrano::VeltranoFormat
{
    constexpr char kCategory[] = "VeltranoFile";
    constexpr uint8_t kMagic[8] = {0x89, 'V', 'L', 'O', '\r', '\n', 0x1A, '\n'};
    // Version 1 is written whenever no item needs more, so older readers keep reading those files.
    constexpr uint32_t kVersion1 = 1;
    constexpr uint32_t kVersion2 = 2;
    constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // Fixed part of one image in an image set; at least one element follows it.
    constexpr uint64_t kImageHeaderSize = 73;
    // Version 2 follows the fixed part with the encoding and the byte count.
    constexpr uint64_t kImageEncodingSize = 9;
    // A linked image's timestamp and modality.
    constexpr uint64_t kLinkedImageSize = 12;
    constexpr uint32_t kFlagTimestamps = 1, kFlagLinked = 2, kFlagUseTimestamps = 4;
    // With kFlagLinked: the recording was still being written, so the live image file may hold more frames
    // than the set counts; every frame it holds belongs to the set.
    constexpr uint32_t kFlagOpen = 8;
    constexpr uint8_t kEncodingRaw = 0, kEncodingFfv1 = 1;
    // A sample is stored as large as the host holds it (the pose's alignment pads it to 160 bytes), so that
    // reading N samples never allocates more than the N samples of input.
    constexpr uint64_t kSampleSize = 160;
    constexpr uint64_t kSampleReservedSize = 12;
    constexpr uint64_t kVec3dSize = 24;

    enum class ItemKind : uint32_t
    {
        ImageSet = 1,
        TrackedImageSet = 2,
        TrackingSequence = 3,
        Mesh = 4,
        PointCloud = 5,
    };

    inline uint32_t crc32Of(const uint8_t* data, size_t size)
    {
        return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, size));
    }

    // Bytes of one stored element; a half-float image is held, and stored, as 32-bit floats.
    inline uint64_t storedElementSize(PixelType type)
    {
        return type == PixelType::HalfFloat ? 4 : static_cast<uint64_t>(ImageDescriptor::typeSize(type));
    }

    inline bool isKnownModality(int32_t modality)
    {
        return modality >= Data::MODALITY_NONE && modality <= Data::MODALITY_DISTANCE;
    }

    inline std::string byteCount(uint64_t n)
    {
        return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }

    inline std::string hex32(uint32_t value)
    {
        std::ostringstream out;
        out << "0x" << std::hex << std::setw(8) << std::setfill('0') << value;
        return out.str();
    }

    using LoadError = VeltranoFile::LoadError;

    struct LoadFailure
    {
        LoadError reason;
        uint64_t offset; // from the start of the input
        std::string detail;
    };

    // A cursor over bytes that lie at `base` in the whole input. Every read checks the bytes that remain and
    // throws LoadFailure, naming the field, when they do not suffice.
    class Reader
    {
    public:
        Reader(const uint8_t* data, size_t size, uint64_t base) : m_data(data), m_size(size), m_base(base) {}

        size_t remaining() const { return m_size - m_pos; }
        uint64_t offset() const { return m_base + m_pos; }

        [[noreturn]] void fail(LoadError reason, uint64_t at, std::string detail) const
        {
            throw LoadFailure{reason, at, std::move(detail)};
        }

        const uint8_t* take(size_t count, const std::string& what)
        {
            if (count > remaining())
                fail(LoadError::Truncated, offset(),
                     what + ": " + byteCount(count) + " needed, " + byteCount(remaining()) + " left");
            const uint8_t* p = m_data + m_pos;
            m_pos += count;
            return p;
        }

        template <typename T> T value(const std::string& what)
        {
            T v;
            std::memcpy(&v, take(sizeof(T), what), sizeof(T));
            return v;
        }
        uint8_t u8(const std::string& what) { return value<uint8_t>(what); }
        uint32_t u32(const std::string& what) { return value<uint32_t>(what); }
        int32_t i32(const std::string& what) { return value<int32_t>(what); }
        uint64_t u64(const std::string& what) { return value<uint64_t>(what); }
        float f32(const std::string& what) { return value<float>(what); }
        double f64(const std::string& what) { return value<double>(what); }

        Eigen::Vector3d vec3d(const std::string& what)
        {
            const double x = f64(what);
            const double y = f64(what);
            return Eigen::Vector3d(x, y, f64(what));
        }

        Eigen::Matrix4d mat4(const std::string& what)
        {
            Eigen::Matrix4d m;
            const uint8_t* p = take(16 * sizeof(double), what);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c, p += sizeof(double))
                    std::memcpy(&m(r, c), p, sizeof(double));
            return m;
        }

        std::string string(const std::string& what)
        {
            const uint64_t at = offset();
            const uint32_t length = u32("the length of " + what);
            requireBytes(length, 1, at, what);
            const auto* p = reinterpret_cast<const char*>(take(length, what));
            return std::string(p, length);
        }

        // A count of at most kMaxCount (the containers index with int).
        uint32_t count(const std::string& what)
        {
            const uint64_t at = offset();
            const uint32_t n = u32(what);
            if (n > kMaxCount)
                fail(LoadError::InvalidValue, at, what + " is " + std::to_string(n) + ", above the limit 2^31 - 1");
            return n;
        }

        // Checks that `count` elements of `elementSize` bytes fit into what remains, before anything is
        // allocated for them. The product is formed in 64 bits; an overflow counts as too large.
        uint64_t requireBytes(uint64_t count, uint64_t elementSize, uint64_t at, const std::string& what) const
        {
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(count, elementSize, &bytes))
                fail(LoadError::SizeExceedsInput, at,
                     what + ": " + std::to_string(count) + " x " + byteCount(elementSize) +
                         " needed, more than 2^64");
            if (bytes > remaining())
                fail(LoadError::SizeExceedsInput, at,
                     what + ": " + byteCount(bytes) + " needed, " + byteCount(remaining()) + " left");
            return bytes;
        }

        // The `length` bytes of a section's payload, followed by their CRC-32, as a reader of their own; a
        // stored CRC that does not match fails at its offset.
        Reader checkedPayload(uint64_t length, const std::string& which)
        {
            const uint64_t payloadAt = offset();
            const uint8_t* payload = take(static_cast<size_t>(length), "the payload of " + which);
            const uint64_t crcAt = offset();
            const uint32_t stored = u32("the CRC-32 of " + which);
            const uint32_t computed = crc32Of(payload, static_cast<size_t>(length));
            if (stored != computed)
                fail(LoadError::CrcMismatch, crcAt,
                     which + " stores " + hex32(stored) + ", its payload of " + byteCount(length) + " gives " +
                         hex32(computed));
            return Reader(payload, static_cast<size_t>(length), payloadAt);
        }

        void expectEnd(const std::string& what) const
        {
            if (remaining() != 0)
                fail(LoadError::TrailingBytes, offset(), byteCount(remaining()) + " unread after " + what);
        }

    private:
        const uint8_t* m_data;
        size_t m_size;
        uint64_t m_base;
        size_t m_pos = 0;
    };
}
