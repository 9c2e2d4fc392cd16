// GlTrackingSequence: the host's 3D view object that draws a tracking sequence. So far only its enumerations
// are used (by settings that choose how sequences are drawn).
#pragma once

#include <cstdint>

namespace Veltrano
{
    class GlTrackingSequence
    {
    public:
        // What is drawn at each pose; stored as a signed 32-bit integer.
        enum IndicatorType : int32_t
        {
            NoIndicator = 0,
            CameraCone = 1,
            CoordinateSystem = 2,
        };
    };
} // namespace Veltrano
