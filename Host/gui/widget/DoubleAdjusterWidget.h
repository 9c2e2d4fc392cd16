// DoubleAdjusterWidget: edits one floating-point value within [minimum, maximum] in steps of `step` (a spin
// box). valueChanged fires when the shown value changes, also through setValue. GUI thread only.
#pragma once

#include <QWidget>

class QDoubleSpinBox;

namespace Veltrano
{
    class DoubleAdjusterWidget : public QWidget
    {
        Q_OBJECT

    public:
        DoubleAdjusterWidget(double minimum, double maximum, double step, QWidget* parent = nullptr);
        ~DoubleAdjusterWidget() override;

        double value() const;
        // Clamped into the range.
        void setValue(double value);
        double minimum() const;
        double maximum() const;
        double step() const;

    signals:
        void valueChanged(double value);

    private:
        QDoubleSpinBox* m_box;
    };
}
