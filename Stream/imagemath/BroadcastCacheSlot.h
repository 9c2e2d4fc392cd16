// One thread's entry of a broadcast node's cache: the buffer index of the pixel (its channel 0) whose value
// it holds, and that value. Each slot fills a cache line of its own: the threads of a team write their slots
// for every pixel, and slots sharing a line would make the cores fight over it.
#pragma once

#include <cstdint>

namespace Veltrano::ImageMath::internal
{
    struct alignas(64) BroadcastCacheSlot
    {
        int64_t key = -1;    // -1 matches no pixel
        double value = 0.0;
    };
}
