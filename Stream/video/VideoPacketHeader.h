// The 28-byte header in front of every message of the video channel: codec id, frame id, sender time, picture
// size and payload size, each a little-endian two's-complement integer at a fixed offset, no padding. The
// header is written and read field by field; the in-memory struct is larger and is never copied as bytes.
// Plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Veltrano
{
    class ByteBufferView;

    struct VideoPacketHeader
    {
        // Bytes of the header on the wire; the payload follows at this offset.
        static constexpr size_t kSize = 28;

        int32_t codec = 0;         // codec id of the payload (VideoEncoder::Codec)
        int32_t frameId = 0;       // packet number since the encoder was last (re)initialised
        int64_t senderTimeMs = 0;  // sender's wall clock after encoding, ms since 1970-01-01 UTC
        int32_t width = 0;         // picture width in pixels
        int32_t height = 0;        // picture height in pixels
        int32_t payloadSize = 0;   // bytes of payload after the header

        // Writes the 28 header bytes to `out`, which must hold at least kSize bytes.
        void write(uint8_t* out) const;

        // The header of a message, or empty when the message is invalid: shorter than the header, or its
        // payload size negative or larger than the bytes after the header. A smaller payload size is valid;
        // the bytes after the payload are then ignored. Reads nothing beyond the message.
        static std::optional<VideoPacketHeader> read(const ByteBufferView& message);
    };
}
