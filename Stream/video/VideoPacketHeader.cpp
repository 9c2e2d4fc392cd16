/*
 * Converts the header between struct and wire bytes one integer at a time by shifting, so neither
 * the machine's byte order nor the buffer's alignment matters. Writing and reading repeat the same
 * offsets, which must change together.
 */
#include "Stream/video/VideoPacketHeader.h"

#include "Host/core/ByteBuffer.h"

namespace Veltrano
{
    namespace
    {
        template <typename T>
        void putLittleEndian(uint8_t* out, T value)
        {
            // Unsigned, so that the shift brings in zeros and a negative value leaves as two's
            // complement: an int32_t of -2 becomes fe ff ff ff.
            auto bits = static_cast<std::make_unsigned_t<T>>(value);
            for (size_t i = 0; i < sizeof(T); ++i)
            {
                out[i] = static_cast<uint8_t>(bits & 0xffu);
                bits = static_cast<decltype(bits)>(bits >> 8);
            }
        }

        template <typename T>
        T getLittleEndian(const uint8_t* in)
        {
            std::make_unsigned_t<T> bits = 0;
            // Highest byte first; comparing before decrementing lets the unsigned counter stop
            // after index 0.
            for (size_t i = sizeof(T); i-- > 0;)
                bits = static_cast<decltype(bits)>((bits << 8) | in[i]);
            return static_cast<T>(bits);
        }
    }

    void VideoPacketHeader::write(uint8_t* out) const
    {
        putLittleEndian(out + 0, codec);
        putLittleEndian(out + 4, frameId);
        putLittleEndian(out + 8, senderTimeMs);
        putLittleEndian(out + 16, width);
        putLittleEndian(out + 20, height);
        putLittleEndian(out + 24, payloadSize);
    }

    std::optional<VideoPacketHeader> VideoPacketHeader::read(const ByteBufferView& message)
    {
        if (message.size() < kSize || !message.data())
            return std::nullopt;
        const uint8_t* in = message.data();
        VideoPacketHeader header;
        header.codec = getLittleEndian<int32_t>(in + 0);
        header.frameId = getLittleEndian<int32_t>(in + 4);
        header.senderTimeMs = getLittleEndian<int64_t>(in + 8);
        header.width = getLittleEndian<int32_t>(in + 16);
        header.height = getLittleEndian<int32_t>(in + 20);
        header.payloadSize = getLittleEndian<int32_t>(in + 24);
        // The subtraction cannot wrap, as the message holds at least kSize bytes: with 40 bytes,
        // the largest payload size accepted is 12.
        if (header.payloadSize < 0 || static_cast<size_t>(header.payloadSize) > message.size() - kSize)
            return std::nullopt;
        return header;
    }
}
