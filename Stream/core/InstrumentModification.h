// What a changing operation of the instrument store did, as a bit set: the tracking stream turns these bits
// into its signals and into a new frame. An empty set means that nothing changed.
#pragma once

#include "Host/core/Flags.h"

#include <cstdint>

namespace Veltrano
{
    enum class InstrumentModification : uint32_t
    {
        // Tracking data (pose, quality, timestamp or status) of at least one instrument changed: a frame is due.
        PosesChanged = 1,
        // The main instrument ID changed (on an empty store also: an index was stored by setMain).
        MainInstrumentChanged = 2,
        // Instruments were created, removed or cleared, or a name or model number changed.
        InstrumentsChanged = 4,
    };

    using InstrumentModifications = Flags<InstrumentModification>;

    constexpr Flags<InstrumentModification> operator|(InstrumentModification a, InstrumentModification b)
    {
        return Flags<InstrumentModification>(a) | b;
    }
}
