// The host's tracking widgets: the matrix editor reports user edits only (never setMatrix, so a refreshing
// dialog cannot loop) and keeps its construction arguments; the drawing options editor writes each of the
// nine options into the options it edits.
#include "Host/gui/widget/TransformationMatrixWidget.h"

#include "Host/gui/widget/TrackingSequenceDisplayOptionsWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>

#include <gtest/gtest.h>

using namespace Veltrano;

namespace
{
    // Sixteen different values from -3.0 to 4.5, all exact in binary, so a swapped or rounded cell
    // shows. Eigen stores by column: cell (1, 3) is element 13, 13 * 0.5 - 3 = 3.5.
    Eigen::Matrix4d sample()
    {
        Eigen::Matrix4d m;
        for (int i = 0; i < 16; ++i)
            m.data()[i] = i * 0.5 - 3.0;
        return m;
    }
}

TEST(TransformationMatrixWidget, EmitsOnUserEditsOnly)
{
    TransformationMatrixWidget widget(Eigen::Matrix4d::Identity(), 0, "", "", 3, 0);
    EXPECT_EQ(widget.convention(), 0);
    EXPECT_EQ(widget.typeFlags(), 3);
    EXPECT_EQ(widget.optionFlags(), 0);
    EXPECT_EQ(widget.matrix(), Eigen::Matrix4d::Identity());

    std::vector<Eigen::Matrix4d> emitted;
    QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged,
                     [&](const Eigen::Matrix4d& m) { emitted.push_back(m); });

    // A dialog that refreshes the widget from a matrix signal of its data must not hear itself.
    QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged,
                     [&](const Eigen::Matrix4d& m) { widget.setMatrix(m); });
    // Both slots are connected by now, so an emission from setMatrix() would show in the list.
    widget.setMatrix(sample());
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(widget.matrix(), sample());
    // The cells are found by object name, row then column, counted from zero.
    auto* m13 = widget.findChild<QDoubleSpinBox*>("m13");
    ASSERT_NE(m13, nullptr);
    EXPECT_DOUBLE_EQ(m13->value(), sample()(1, 3));

    // Qt reports a spin box change only when the value differs, here from 3.5. The second slot
    // then calls setMatrix() from inside the signal; one entry in the list shows that this does
    // not emit again.
    m13->setValue(12.25);  // as the user's edit arrives
    ASSERT_EQ(emitted.size(), 1u);
    Eigen::Matrix4d expected = sample();
    // Only the edited cell may differ from what was set before.
    expected(1, 3) = 12.25;
    EXPECT_EQ(emitted[0], expected);
    EXPECT_EQ(widget.matrix(), expected);
}

TEST(TrackingSequenceDisplayOptionsWidget, EditsEachOption)
{
    GlTrackingSequence::DisplayOptions options;
    // The widget works on the options through this pointer, so they are declared first and outlive
    // it.
    TrackingSequenceDisplayOptionsWidget widget(&options, nullptr);
    int changes = 0;
    options.signalParametersChanged.connect([&] { ++changes; });

    // Each edit must differ from the value shown, as Qt's change signals stay silent otherwise;
    // nine real edits give nine announcements.
    widget.findChild<QCheckBox*>("showZeroQuality")->setChecked(false);
    widget.findChild<QCheckBox*>("medianSkip")->setChecked(true);
    widget.findChild<QComboBox*>("indicatorType")->setCurrentIndex(1);
    widget.findChild<QComboBox*>("indicatorVisibility")->setCurrentIndex(1);
    widget.findChild<QDoubleSpinBox*>("indicatorScale")->setValue(3.5);
    // Edits the second of three color components; the check below expects the other two, 0.25 and
    // 0.95, untouched.
    widget.findChild<QDoubleSpinBox*>("indicatorColor1")->setValue(0.5);
    widget.findChild<QDoubleSpinBox*>("lineWidth")->setValue(2.0);
    widget.findChild<QComboBox*>("lineStyle")->setCurrentIndex(1);
    widget.findChild<QComboBox*>("colorOption")->setCurrentIndex(1);

    EXPECT_EQ(changes, 9);
    EXPECT_FALSE(options.showZeroQuality.value());
    EXPECT_TRUE(options.medianSkip.value());
    EXPECT_EQ(options.indicatorType.value(), GlTrackingSequence::CameraCone);
    EXPECT_EQ(options.indicatorVisibility.value(), GlTrackingSequence::EverySample);
    EXPECT_EQ(options.indicatorScale.value(), 3.5);
    EXPECT_EQ(options.indicatorColor.value(), Eigen::Vector3d(0.25, 0.5, 0.95));
    EXPECT_EQ(options.lineWidth.value(), 2.0);
    EXPECT_EQ(options.lineStyle.value(), GlTrackingSequence::DashedLine);
    EXPECT_EQ(options.colorOption.value(), GlTrackingSequence::ColorByQuality);
}

int main(int argc, char** argv)
{
    // Qt needs its application object before any widget is made, and the tests make widgets, hence
    // a main() of its own.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
