/*
 * Writes a data list into a payload with a fixed header in front, and reads such a buffer back.
 * The writer fills the payload first, because the header records its length. The reader checks the
 * size against that length before it looks at versions or items, so a truncated buffer never
 * reaches the file loader. The only state shared between calls is the set of version pairs already
 * warned about, which has its own mutex.
 */
#include "Stream/core/Serialization.h"

#include "Host/core/Framework.h"
#include "Host/core/Log.h"
#include "Host/file/VeltranoFile.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano::Serialization
{
    namespace
    {
        // Ends right after the last field: the length at offset 40 takes 8 bytes. The version
        // offsets 8, 16 and 24 are spelled out in both functions below, so a layout change must
        // touch writer and reader together.
        constexpr size_t kHeaderSize = 48;
        constexpr size_t kCountOffset = 32;
        constexpr size_t kLengthOffset = 40;
        // Buffers from a remote peer may carry any version pair; beyond this many the set stops growing and
        // further pairs are warned about on every read.
        constexpr size_t kMaxWarnedVersions = 64;

        std::mutex g_loggedVersionMutex;
        std::set<std::pair<int64_t, int64_t>> g_loggedVersions; // guarded by g_loggedVersionMutex

        // Byte by byte: the header sits at any alignment in the caller's buffer.
        uint64_t readLittleEndian(const uint8_t* at)
        {
            // Starts with the most significant byte, at[7], so the result does not depend on the
            // host's byte order: bytes 30 01 followed by six zeros (hex) give 0x0130, which is
            // 304.
            uint64_t value = 0;
            for (int i = 7; i >= 0; --i)
                value = (value << 8) | at[i];
            return value;
        }

        void writeLittleEndian(uint8_t* at, uint64_t value)
        {
            for (int i = 0; i < 8; ++i)
                at[i] = static_cast<uint8_t>(value >> (8 * i));
        }

        // value + 48 in decimal, also where the sum does not fit in 64 bits.
        std::string plusHeaderSize(uint64_t value)
        {
            // Adds on the decimal text, from the last digit, with 48 as the initial carry. For 52:
            // 2 + 48 = 50 writes 0 and carries 5, then 5 + 5 = 10 writes 0 and carries 1, which is
            // put in front to give 100.
            std::string digits = std::to_string(value);
            int carry = static_cast<int>(kHeaderSize);
            for (auto it = digits.rbegin(); it != digits.rend() && carry; ++it)
            {
                const int sum = (*it - '0') + carry;
                *it = static_cast<char>('0' + sum % 10);
                carry = sum / 10;
            }
            while (carry)
            {
                digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
                carry /= 10;
            }
            return digits;
        }

        void warnVersionOnce(int64_t major, int64_t minor, int64_t patch, const Utils::Version& running)
        {
            std::lock_guard<std::mutex> lock(g_loggedVersionMutex);
            // The patch number is not part of the key, so 2.1.0 and 2.1.5 share one warning.
            // Lookup and insertion happen under the same lock, so two threads cannot both find a
            // pair new.
            const auto pair = std::make_pair(major, minor);
            if (g_loggedVersions.count(pair))
                return;
            if (g_loggedVersions.size() < kMaxWarnedVersions)
                g_loggedVersions.insert(pair);
            // Narrowed for the message text only; the comparison and the key use the full 64-bit
            // values.
            Utils::Version written;
            written.major = static_cast<int32_t>(major);
            written.minor = static_cast<int32_t>(minor);
            written.patch = static_cast<int32_t>(patch);
            VELTRANO_LOG(3, "Serialization::dataFromByteBuffer",
                         "SDK versions do not match: Serialization with SDK version "
                             << written.toString()
                             << " might not be compatible with the deserialization with this SDK version "
                             << running.toString() << ". Deserialization might fail due to mismatching protocols.");
        }
    } // namespace

    std::optional<ByteBuffer> dataToByteBuffer(const DataList& data)
    {
        const Utils::Version version = Framework::version();
        std::vector<uint8_t> payload;
        VeltranoFile file(payload);
        if (!file.save(data))
        {
            VELTRANO_LOG(4, "Serialization::dataToByteBuffer", "Failed to serialize all data");
            return std::nullopt;
        }
        ByteBuffer buffer(payload.size() + kHeaderSize);
        uint8_t* out = buffer.data();
        writeLittleEndian(out + 0, 0);
        writeLittleEndian(out + 8, static_cast<uint64_t>(static_cast<int64_t>(version.major)));
        writeLittleEndian(out + 16, static_cast<uint64_t>(static_cast<int64_t>(version.minor)));
        writeLittleEndian(out + 24, static_cast<uint64_t>(static_cast<int64_t>(version.patch)));
        // Narrowed to 32 bits before widening, just as the reader narrows the size of the loaded
        // list, so both sides compare like with like.
        writeLittleEndian(out + kCountOffset,
                          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(data.size()))));
        writeLittleEndian(out + kLengthOffset, payload.size());
        if (!payload.empty())
            std::copy(payload.begin(), payload.end(), out + kHeaderSize);
        return buffer;
    }

    std::optional<OwningDataList> dataFromByteBuffer(const ByteBufferView& buffer)
    {
        static const char* category = "Serialization::dataFromByteBuffer";
        const Utils::Version running = Framework::version();
        const size_t size = buffer.size();
        // Must come before any header read, and keeps the subtraction below from wrapping around.
        // A bare header of exactly 48 bytes is turned away too.
        if (size <= kHeaderSize)
        {
            VELTRANO_LOG(4, category, "Failed to deserialize any data. Buffer does not contain any valid data.");
            return OwningDataList();
        }
        const uint8_t* header = buffer.data();
        const uint64_t length = readLittleEndian(header + kLengthOffset);
        // Compared without adding to the length: a huge length must not wrap around into a match.
        if (size - kHeaderSize != length)
        {
            VELTRANO_LOG(4, category,
                         "Input buffer is incomplete. Received " << size << " bytes, should be "
                                                                 << plusHeaderSize(length) << " bytes.");
            return OwningDataList();
        }

        const auto major = static_cast<int64_t>(readLittleEndian(header + 8));
        const auto minor = static_cast<int64_t>(readLittleEndian(header + 16));
        // Read for the warning text only: a different patch number alone does not trigger it.
        const auto patch = static_cast<int64_t>(readLittleEndian(header + 24));
        if (major != running.major || minor != running.minor)
            warnVersionOnce(major, minor, patch, running);

        // The count is only compared; it sizes nothing, so a hostile value costs nothing.
        const auto count = static_cast<int64_t>(readLittleEndian(header + kCountOffset));
        std::optional<OwningDataList> loaded = VeltranoFile::load(buffer.subView(kHeaderSize), -1);
        const int32_t n = loaded ? static_cast<int32_t>(loaded->size()) : 0;
        // The first test is needed because a rejected payload counts as 0 items, which would match
        // an announced count of 0 and go unlogged.
        if (!loaded || n != count)
        {
            VELTRANO_LOG(4, category,
                         "Failed to deserialize all data. Deserialized " << n << " out of " << count
                                                                         << " data instances.");
        }
        return loaded;
    }
} // namespace Veltrano::Serialization
