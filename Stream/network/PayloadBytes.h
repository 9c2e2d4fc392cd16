// Internal to the network transports: the bytes of a payload and a payload made from bytes, for both
// payload types, so that transport code is written once for text and binary.
#pragma once

#include "Host/core/ByteBuffer.h"

#include <cstddef>
#include <string>
#include <type_traits>

namespace Veltrano::Network::Detail
{
    inline const void* payloadData(const std::string& payload)
    {
        return payload.data();
    }

    inline const void* payloadData(const ByteBuffer& payload)
    {
        return payload.data();
    }

    inline size_t payloadSize(const std::string& payload)
    {
        return payload.size();
    }

    inline size_t payloadSize(const ByteBuffer& payload)
    {
        return payload.size();
    }

    // A new payload holding a copy of the bytes; the one copy a received message gets.
    template <typename T>
    T payloadFrom(const void* data, size_t size)
    {
        if constexpr (std::is_same_v<T, std::string>)
            return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
        else
            return ByteBuffer::copyFrom(data, size);
    }

    // Whether a transport sends this payload type as binary (WebSocket message type).
    template <typename T>
    constexpr bool isBinaryPayload = std::is_same_v<T, ByteBuffer>;
}
