// TrackingStreamDisplayOptions: how a tracking stream is drawn in 3D views. So far only its two enumerations
// exist; they also type the tracking defaults of the stream settings page.
#pragma once

#include <cstdint>

namespace Veltrano
{
    class TrackingStreamDisplayOptions
    {
    public:
        // How many past poses each instrument's drawn sequence keeps.
        enum TrackingHistory : int32_t
        {
            NoHistory = 0, // only the newest pose
            Limited = 1,   // the newest "historyLength" poses
            Infinite = 2,  // every pose received
        };

        // Which transformations turn a raw tracker pose into the drawn pose.
        enum MatrixConvention : int32_t
        {
            RawMatrix = 0,
            CalibrationOnly = 1,
            RegistrationOnly = 2,
            CalibrationAndRegistration = 3,
        };
    };
} // namespace Veltrano
