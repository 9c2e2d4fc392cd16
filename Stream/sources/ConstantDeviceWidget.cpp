/*
 * Extends the base editor, which already has its speed row, with a center vector and a quality
 * number stepped by 0.1.
 */
#include "Stream/sources/ConstantDeviceWidget.h"

#include <QDoubleSpinBox>

namespace Veltrano
{
    ConstantDeviceWidget::ConstantDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
        : DeviceWidget(stream, "ConstantDevice", parent)
    {
        center = addVectorRow("Center", "center");
        quality = addNumberRow("Quality", "quality");
        quality->setSingleStep(0.1);
    }

    ConstantDeviceWidget::~ConstantDeviceWidget() = default;
}
