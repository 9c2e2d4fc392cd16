// TrackingStreamData: construction with the count check, copies and the instrument lookups.
#include "Stream/core/TrackingStreamData.h"

#include "Host/core/Log.h"
#include "Stream/core/TrackingStream.h"

#include <algorithm>

namespace Veltrano
{
    // The count check and the timestamp both read m_instruments, since the parameter is already
    // moved from here. A null stream fails the dynamic_cast, which skips the check.
    TrackingStreamData::TrackingStreamData(Stream* stream, std::vector<TrackingInstrument> instruments)
        : StreamData(stream), m_instruments(std::move(instruments))
    {
        if (const TrackingStream* tracking = dynamic_cast<const TrackingStream*>(stream))
        {
            // An expected count of 0 passes silently: 2 expected with 3 given logs the warning, 0
            // expected with 3 given does not.
            const int32_t expected = tracking->numInstruments(false);
            if (expected != 0 && static_cast<size_t>(expected) != m_instruments.size())
                VELTRANO_LOG(3, "TrackingStreamData",
                             "Number of instruments does not match the number of instruments of the TrackingStream");
        }
        if (!m_instruments.empty())
            setTimestampDevice(m_instruments.front().timestamp);
    }

    TrackingStreamData::~TrackingStreamData() = default;

    std::unique_ptr<StreamData> TrackingStreamData::clone() const
    {
        // The copy constructor is private, so std::make_unique could not reach it; the member
        // calls new itself.
        return std::unique_ptr<StreamData>(new TrackingStreamData(*this));
    }

    void TrackingStreamData::update(const TrackingStreamData& other)
    {
        if (&other != this)
            m_instruments = other.m_instruments;
        // front() is undefined on an empty vector. With an empty list the device timestamp
        // therefore keeps its previous value.
        if (!m_instruments.empty())
            setTimestampDevice(m_instruments.front().timestamp);
        components().assign(other.components());
    }

    void TrackingStreamData::updateComponents(const DataComponentList& components)
    {
        this->components().assign(components);
    }

    // Returns a copy of the list, so what a caller changes in it never reaches the frame.
    std::vector<TrackingInstrument> TrackingStreamData::instruments() const { return m_instruments; }

    std::optional<TrackingInstrument> TrackingStreamData::instrument(const std::string& id) const
    {
        // Linear search in stored order; the result is a copy that stays valid after the frame is
        // gone.
        const auto it = std::find_if(m_instruments.begin(), m_instruments.end(),
                                     [&](const TrackingInstrument& i) { return i.id.ID() == id; });
        return it == m_instruments.end() ? std::nullopt : std::optional<TrackingInstrument>(*it);
    }

    std::optional<TrackingInstrument> TrackingStreamData::instrumentByName(const std::string& name) const
    {
        const auto it = std::find_if(m_instruments.begin(), m_instruments.end(),
                                     [&](const TrackingInstrument& i) { return i.id.name() == name; });
        return it == m_instruments.end() ? std::nullopt : std::optional<TrackingInstrument>(*it);
    }

    bool TrackingStreamData::consistentDeviceTimestamps() const
    {
        // With a device timestamp of 500, instruments stamped 500, 0 and 500 are consistent, while
        // 500 and 510 are not.
        const uint64_t device = timestampDevice();
        return std::all_of(m_instruments.begin(), m_instruments.end(), [&](const TrackingInstrument& i) {
            return i.timestamp == device || i.timestamp == 0;
        });
    }

    TrackingStream* TrackingStreamData::trackingStream() const { return dynamic_cast<TrackingStream*>(stream()); }
}
