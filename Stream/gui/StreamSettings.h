// StreamSettings: the plug-in's global settings page: the default recording directory, the stream inactivity
// timeout and the default look of tracking streams in 3D views. An object loads the stored values when it is
// built and stores its values when it is destroyed, so readers build one, read and let it go; edits made
// through configure() persist with the destruction. Objects are short-lived and used on the GUI thread; the
// values persist in GlobalSettings under GlobalSettings::settingsName<StreamSettings>().
#pragma once

#include "Host/config/Configurable.h"
#include "Host/config/Parameter.h"
#include "Host/core/Filesystem.h"
#include "Host/gui/view/GlTrackingSequence.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"

namespace Veltrano
{
    class Properties;

    class StreamSettings : public Configurable
    {
    public:
        // Registers the five settings with their built-in values, then loads the stored ones.
        StreamSettings();
        // Stores the current values.
        ~StreamSettings() override;

        // Every setting, then the page title as the record attribute "label" = "Stream". Null does nothing.
        void configuration(Properties* record) const override;

        // Where recordings go unless chosen otherwise; built-in "/var/tmp/VeltranoRecordings" (default empty).
        Parameter<Filesystem::Path> defaultStreamRecorderPath{"defaultStreamRecorderPath", Filesystem::Path(""), this};
        // Milliseconds without a frame after which a stream counts as inactive; 2000.
        Parameter<int> streamInactivityTimeout{"streamInactivityTimeout", 2000, this};
        Parameter<TrackingStreamDisplayOptions::TrackingHistory> trackingStreamHistory{
            "trackingStreamHistory", TrackingStreamDisplayOptions::Limited, this};
        Parameter<GlTrackingSequence::IndicatorType> trackingStreamIndicator{
            "trackingStreamIndicator", GlTrackingSequence::CoordinateSystem, this};
        // The key keeps its historical spelling: stored settings are found by it.
        Parameter<TrackingStreamDisplayOptions::MatrixConvention> trackingStreamVisualizationMatrixConvetion{
            "trackingStreamVisualizationMatrixConvetion", TrackingStreamDisplayOptions::CalibrationAndRegistration,
            this};
    };
} // namespace Veltrano
