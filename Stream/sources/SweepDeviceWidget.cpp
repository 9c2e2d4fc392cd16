/*
 * Builds the rows in its constructor, each from a label and a key, in the order of the calls, and
 * keeps the widgets they return in the public members.
 */
#include "Stream/sources/SweepDeviceWidget.h"

#include <QDoubleSpinBox>

namespace Veltrano
{
    SweepDeviceWidget::SweepDeviceWidget(FakeTrackingStream* stream, QWidget* parent)
        : DeviceWidget(stream, "SweepDevice", parent)
    {
        center = addVectorRow("Center", "center");
        rotationAxis = addVectorRow("Rotation", "rotationAxis");
        translationAxis = addVectorRow("Translation", "translationAxis");
        translationAmplitude = addNumberRow("Trans. Amplitude", "translationAmplitude");
        // Degrees both ways: the device alone converts between its record and radians.
        angleAmplitude = addNumberRow("Angle Amplitude", "angleAmplitude");
        baseAngle = addNumberRow("Base Angle", "baseAngle");
        // Only the two angles get the suffix. It is not ASCII, so its bytes are decoded explicitly
        // as UTF-8.
        for (QDoubleSpinBox* box : {angleAmplitude, baseAngle})
            box->setSuffix(QString::fromUtf8("º"));
    }

    SweepDeviceWidget::~SweepDeviceWidget() = default;
}
