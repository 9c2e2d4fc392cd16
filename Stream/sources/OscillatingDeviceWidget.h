// OscillatingDeviceWidget: the editor of an oscillating device: speed, center, axis and minimum quality.
#pragma once

#include "Stream/sources/DeviceWidget.h"

namespace Veltrano
{
    class OscillatingDeviceWidget : public DeviceWidget
    {
        Q_OBJECT

    public:
        explicit OscillatingDeviceWidget(FakeTrackingStream* stream, QWidget* parent = nullptr);
        ~OscillatingDeviceWidget() override;

        Vec3Widget* center = nullptr;
        Vec3Widget* axis = nullptr;
        QDoubleSpinBox* minimumQuality = nullptr;
    };
}
