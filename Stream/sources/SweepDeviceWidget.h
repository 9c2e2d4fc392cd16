// SweepDeviceWidget: the editor of a sweep device: speed, center, rotation and translation axes, translation
// amplitude, and the angle amplitude and base angle in degrees, as the device record holds them.
#pragma once

#include "Stream/sources/DeviceWidget.h"

namespace Veltrano
{
    class SweepDeviceWidget : public DeviceWidget
    {
        Q_OBJECT

    public:
        explicit SweepDeviceWidget(FakeTrackingStream* stream, QWidget* parent = nullptr);
        ~SweepDeviceWidget() override;

        Vec3Widget* center = nullptr;
        Vec3Widget* rotationAxis = nullptr;
        Vec3Widget* translationAxis = nullptr;
        QDoubleSpinBox* translationAmplitude = nullptr;
        QDoubleSpinBox* angleAmplitude = nullptr;
        QDoubleSpinBox* baseAngle = nullptr;
    };
}
