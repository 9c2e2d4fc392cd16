/*
 * Adds the center, axis and minimum quality rows to the editor that DeviceWidget sets up, each row
 * pairing its label with a name such as "minimumQuality".
 */
#include "Stream/sources/OscillatingDeviceWidget.h"

#include <QDoubleSpinBox>

namespace Veltrano
{
    OscillatingDeviceWidget::OscillatingDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
        : DeviceWidget(stream, "OscillatingDevice", parent)
    {
        center = addVectorRow("Center", "center");
        axis = addVectorRow("Axis", "axis");
        minimumQuality = addNumberRow("Minimum quality", "minimumQuality");
        minimumQuality->setSingleStep(0.1);
    }

    OscillatingDeviceWidget::~OscillatingDeviceWidget() = default;
}
