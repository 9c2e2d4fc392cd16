// The tracking frame: the frame base plus one TrackingInstrument per instrument, in the order given (for
// frames a tracking stream builds: ascending ID order). Once emitted it is shared read-only; update and
// updateComponents are for a frame its source still owns. No operation takes a lock.
#pragma once

#include "Host/tracking/TrackingInstrument.h"
#include "Stream/core/StreamData.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class TrackingStream;

    class TrackingStreamData : public StreamData
    {
    public:
        // Takes the instruments over; the device timestamp becomes the first instrument's (0 without any).
        // When `stream` is a tracking stream whose instrument count (numInstruments(false)) is not 0 and
        // differs from the given count, a warning is logged; the frame is built anyway. `stream` may be null.
        TrackingStreamData(Stream* stream, std::vector<TrackingInstrument> instruments);
        ~TrackingStreamData() override;

        // Same stream, timestamps, components and instruments; owned by the caller.
        std::unique_ptr<StreamData> clone() const override;

        // Takes over the other frame's instruments and components and sets the device timestamp from the first
        // instrument (not from the other frame's device timestamp). Stream and arrival timestamp stay.
        void update(const TrackingStreamData& other);
        // Replaces the data components by copies of the given ones.
        void updateComponents(const DataComponentList& components);

        std::vector<TrackingInstrument> instruments() const;
        // The first instrument with this ID, or with this name; empty when there is none.
        std::optional<TrackingInstrument> instrument(const std::string& id) const;
        std::optional<TrackingInstrument> instrumentByName(const std::string& name) const;
        // Whether every instrument carries the frame's device timestamp or 0 (true without instruments):
        // only then is the device timestamp meaningful for each instrument.
        bool consistentDeviceTimestamps() const;
        // The producing stream, or null when there is none or it is not a tracking stream.
        TrackingStream* trackingStream() const;

    private:
        TrackingStreamData(const TrackingStreamData&) = default;

        std::vector<TrackingInstrument> m_instruments;
    };
}
