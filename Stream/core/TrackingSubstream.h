// A tracking substream: a Substream<TrackingStream> that takes its instruments from the tracking frames its
// group hands it. The group calls setInstruments on its emitting thread (the proxy's worker) before it emits
// the frame, so consumers see the instruments announced before the frame that carries them.
#pragma once

#include "Host/tracking/TrackingInstrument.h"
#include "Stream/core/Substream.h"
#include "Stream/core/TrackingStream.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class TrackingSubstream : public Substream<TrackingStream>
    {
    public:
        TrackingSubstream(StreamGroupBase* parent, std::string name);
        // Closes the substream alone first (closeAlone); a class deriving from it does the same.
        ~TrackingSubstream() override;

        // Creates every instrument the store does not hold yet (active), then stores each one's pose, quality,
        // time stamp and status. Emits signalInstrumentsChanged when the set or metadata changed, then
        // signalMainInstrumentChanged when the main instrument changed; no frame. An empty list does nothing.
        void setInstruments(std::vector<TrackingInstrument> instruments);
        void setDevices(std::vector<TrackingInstrument> instruments);
    };
}
