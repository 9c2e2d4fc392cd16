// TrackingStreamDisplayOptions: the settings adopted at construction and the record with its sub-record.
#include "Stream/gui/TrackingStreamDisplayOptions.h"

#include "Host/config/Properties.h"
#include "Stream/gui/StreamSettings.h"

namespace Veltrano
{
    namespace
    {
        const char* const glOptionsRecord = "GlTrackingSequenceDisplayOptions";
    }

    TrackingStreamDisplayOptions::TrackingStreamDisplayOptions()
    {
        // Up to 9999 poses, and at least the newest.
        historyLength.setRange(1, 9999);
        // The choices as the options panel offers them, by the enumerations' values.
        trackingHistory.setChoices({{NoHistory, "None"}, {Limited, "Limited"}, {Infinite, "Infinite"}});
        matrixConvention.setChoices({{RawMatrix, "Raw matrix"},
                                     {CalibrationOnly, "Calibration Only"},
                                     {RegistrationOnly, "Registration Only"},
                                     {CalibrationAndRegistration, "Calibration and Registration"}});
        // One short-lived settings object per value, so each reads what is stored at that moment. Only the
        // current values change: the defaults stay the built-in ones.
        trackingHistory.setValue(StreamSettings().trackingStreamHistory.value());
        matrixConvention.setValue(StreamSettings().trackingStreamVisualizationMatrixConvetion.value());
        m_glOptions.indicatorType.setValue(StreamSettings().trackingStreamIndicator.value());
    }

    TrackingStreamDisplayOptions::TrackingStreamDisplayOptions(const TrackingStreamDisplayOptions& other)
        : DataComponent(other), m_glOptions(other.m_glOptions)
    {
        Configurable::operator=(other);
    }

    TrackingStreamDisplayOptions& TrackingStreamDisplayOptions::operator=(const TrackingStreamDisplayOptions& other)
    {
        if (this != &other)
        {
            Configurable::operator=(other);
            m_glOptions = other.m_glOptions;
        }
        return *this;
    }

    TrackingStreamDisplayOptions::~TrackingStreamDisplayOptions() = default;

    void TrackingStreamDisplayOptions::configure(const Properties* record)
    {
        if (!record)
            return;
        Configurable::configure(record);
        if (const Properties* sub = record->subProperties(glOptionsRecord))
            m_glOptions.configure(sub);
    }

    void TrackingStreamDisplayOptions::configuration(Properties* record) const
    {
        if (!record)
            return;
        Configurable::configuration(record);
        m_glOptions.configuration(record->subProperties(glOptionsRecord, true));
    }

    std::string TrackingStreamDisplayOptions::id() const
    {
        return "TrackingStreamDisplayOptions";
    }

    bool TrackingStreamDisplayOptions::equals(const DataComponentBase& other) const
    {
        const auto* o = dynamic_cast<const TrackingStreamDisplayOptions*>(&other);
        return o && *this == *o;
    }

    bool TrackingStreamDisplayOptions::operator==(const TrackingStreamDisplayOptions& other) const
    {
        return trackingHistory.value() == other.trackingHistory.value() &&
               historyLength.value() == other.historyLength.value() &&
               matrixConvention.value() == other.matrixConvention.value() && m_glOptions == other.m_glOptions;
    }
} // namespace Veltrano
