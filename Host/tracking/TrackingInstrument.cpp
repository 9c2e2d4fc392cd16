// TrackingInstrument: whole-value comparison.
#include "Host/tracking/TrackingInstrument.h"

namespace Veltrano
{
    // Compares exactly, without a tolerance, so a NaN in matrix or quality makes a value unequal
    // even to itself.
    bool TrackingInstrument::operator==(const TrackingInstrument& o) const
    {
        return id == o.id && matrix == o.matrix && quality == o.quality && timestamp == o.timestamp &&
               status == o.status && active == o.active;
    }
}
