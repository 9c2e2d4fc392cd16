#include "Stream/sources/SweepDeviceWidget.h"

#include <QDoubleSpinBox>

#include <limits>

namespace Veltrano
{
    SweepDeviceWidget::SweepDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
        : DeviceWidget(stream, "SweepDevice", parent)
    {
        center = addVectorRow("Center", "center");
        rotationAxis = addVectorRow("Rotation", "rotationAxis");
        translationAxis = addVectorRow("Translation", "translationAxis");
        translationAmplitude = addNumberRow("Trans. Amplitude", "translationAmplitude");
        translationAmplitude->setRange(-std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::infinity());
        // Degrees both ways: the device alone converts between its record and radians.
        angleAmplitude = addNumberRow("Angle Amplitude", "angleAmplitude");
        baseAngle = addNumberRow("Base Angle", "baseAngle");
        for (QDoubleSpinBox* box : {angleAmplitude, baseAngle})
        {
            box->setRange(-180.0, 180.0);
            box->setSuffix(QString::fromUtf8("º"));
        }
    }

    SweepDeviceWidget::~SweepDeviceWidget() = default;
}
