#include "Stream/gui/StreamSettings.h"

#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"

namespace Veltrano
{
    StreamSettings::StreamSettings()
    {
        // Set after construction, so that the parameter's default stays empty.
        defaultStreamRecorderPath.setValue(Filesystem::Path("/var/tmp/VeltranoRecordings"));
        defaultStreamRecorderPath.setLabel("Default Stream Recording Directory");
        defaultStreamRecorderPath.setAttribute("type", "OpenDirectory");

        streamInactivityTimeout.setAttribute("label", "Stream inactivity timeout [ms]");
        streamInactivityTimeout.setAttribute("tooltip", "Timeout after which a stream is considered inactive");
        // From a tenth of a second (a stream pausing between frames is not inactive yet) to ten minutes.
        streamInactivityTimeout.setRange(100, 600000);

        // The page's own labels: the history's third choice is "Unlimited" here, "Infinite" in a stream's display
        // options, and the raw matrix is capitalised.
        using Options = TrackingStreamDisplayOptions;
        trackingStreamHistory.setLabel("Tracking Stream History in 3D View");
        trackingStreamHistory.setChoices(
            {{Options::NoHistory, "None"}, {Options::Limited, "Limited"}, {Options::Infinite, "Unlimited"}});

        trackingStreamIndicator.setLabel("Tracking Stream Pose Indicator in 3D View");
        trackingStreamIndicator.setChoices({{GlTrackingSequence::NoIndicator, "None"},
                                            {GlTrackingSequence::CameraCone, "Camera Cone"},
                                            {GlTrackingSequence::CoordinateSystem, "Coordinate System"}});

        trackingStreamVisualizationMatrixConvetion.setLabel("Tracking Stream Matrix Convention in 3D View");
        trackingStreamVisualizationMatrixConvetion.setChoices(
            {{Options::RawMatrix, "Raw Matrix"},
             {Options::CalibrationOnly, "Calibration Only"},
             {Options::RegistrationOnly, "Registration Only"},
             {Options::CalibrationAndRegistration, "Calibration and Registration"}});

        GlobalSettings::load(GlobalSettings::settingsName<StreamSettings>(), this);
    }

    StreamSettings::~StreamSettings()
    {
        GlobalSettings::store(GlobalSettings::settingsName<StreamSettings>(), this);
    }

    void StreamSettings::configuration(Properties* record) const
    {
        if (!record)
            return;
        Configurable::configuration(record);
        record->setAttribute("label", "Stream");
    }
} // namespace Veltrano
