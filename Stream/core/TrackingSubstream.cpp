// TrackingSubstream: the instrument store follows the group's tracking frames.
#include "Stream/core/TrackingSubstream.h"

namespace Veltrano
{
    TrackingSubstream::TrackingSubstream(StreamGroupBase* parent, std::string name)
        : Substream<TrackingStream>(parent, std::move(name))
    {
    }

    TrackingSubstream::~TrackingSubstream()
    {
        // Runs in the destructor body, while the inherited members such as m_instrumentStore still
        // exist.
        closeAlone();
    }

    void TrackingSubstream::setInstruments(std::vector<TrackingInstrument> instruments)
    {
        // Collects the changes of the whole list, so each signal goes out at most once per call:
        // three new instruments do not cause three signals.
        InstrumentModifications flags;
        for (const TrackingInstrument& instrument : instruments)
        {
            const std::string& id = instrument.id.ID();
            // Creation has to come before the update below, which addresses the instrument by its
            // ID.
            if (!m_instrumentStore->find(id))
                flags |= m_instrumentStore->create(TrackerID(instrument.id), true);
            flags |= m_instrumentStore->update(id, instrument.matrix, instrument.quality, instrument.timestamp,
                                               instrument.status);
        }
        // Poses go out with the group's frame, not as a frame of this stream.
        if (flags.test(InstrumentModification::InstrumentsChanged))
            signalInstrumentsChanged.emitSignal();
        // The main ID is read after the whole list is stored, so receivers get the final one.
        if (flags.test(InstrumentModification::MainInstrumentChanged))
            signalMainInstrumentChanged.emitSignal(m_instrumentStore->mainId());
    }

    void TrackingSubstream::setDevices(std::vector<TrackingInstrument> instruments)
    {
        // Same path as setInstruments, signals included; the list is moved on, not copied.
        setInstruments(std::move(instruments));
    }
}
