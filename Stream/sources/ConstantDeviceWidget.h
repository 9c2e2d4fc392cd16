// ConstantDeviceWidget: the editor of a constant device: speed, center and quality.
#pragma once

#include "Stream/sources/DeviceWidget.h"

namespace Veltrano
{
    class ConstantDeviceWidget : public DeviceWidget
    {
        Q_OBJECT

    public:
        explicit ConstantDeviceWidget(FakeTrackingStream* stream, QWidget* parent = nullptr);
        ~ConstantDeviceWidget() override;

        Vec3Widget* center = nullptr;
        QDoubleSpinBox* quality = nullptr;
    };
}
