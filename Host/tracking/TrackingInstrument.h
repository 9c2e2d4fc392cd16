// The state of one tracked instrument at one moment, as a tracking frame carries it. Plain value type;
// comparisons take every field into account.
#pragma once

#include "Host/tracking/TrackerID.h"

#include <Eigen/Core>

#include <cstdint>

namespace Veltrano
{
    struct TrackingInstrument
    {
        TrackingInstrument() = default;
        TrackingInstrument(TrackerID id, bool active) : id(std::move(id)), active(active) {}

        TrackerID id;
        // Instrument to tracker coordinates, column-major.
        Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
        double quality = 0.0;
        // Set by the source; milliseconds by convention.
        uint64_t timestamp = 0;
        // Device status bits (button states included).
        int32_t status = 0;
        bool active = false;

        bool operator==(const TrackingInstrument& o) const;
        bool operator!=(const TrackingInstrument& o) const { return !(*this == o); }
    };
}
