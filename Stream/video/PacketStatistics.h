// One record per packet the video decoder received, for its byte-rate and frame-rate estimates.
// Plain value type.
#pragma once

#include <cstdint>

namespace Veltrano
{
    struct PacketStatistics
    {
        int32_t frameId = 0;       // from the packet's header
        int64_t senderTimeMs = 0;  // from the packet's header, ms since 1970
        int64_t receiveTimeMs = 0; // when the packet was decoded, ms since 1970
        uint64_t messageSize = 0;  // bytes of the whole message, header included
    };
}
