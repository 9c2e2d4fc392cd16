// DoubleAdjusterWidget: a spin box with the range, step and two decimals more than the step needs.
#include "Host/gui/widget/DoubleAdjusterWidget.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>

#include <cmath>

namespace Veltrano
{
    DoubleAdjusterWidget::DoubleAdjusterWidget(double minimum, double maximum, double step, QWidget* parent)
        : QWidget(parent), m_box(new QDoubleSpinBox(this))
    {
        m_box->setObjectName("value");
        // Step 0.05 gives ceil(1.30) = 2, so 4 decimals; step 5 gives a negative logarithm, held
        // at 0, so 2. A zero or negative step skips the logarithm, which has no finite value
        // there, and gets 2.
        const int decimals = step > 0 ? std::max(0, static_cast<int>(std::ceil(-std::log10(step)))) + 2 : 2;
        // Must come before setRange, because the spin box rounds its limits to the decimals in
        // force: with the default of two, a minimum of 0.001 would become 0.
        m_box->setDecimals(decimals);
        m_box->setRange(minimum, maximum);
        m_box->setSingleStep(step);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_box);
        connect(m_box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                &DoubleAdjusterWidget::valueChanged);
    }

    DoubleAdjusterWidget::~DoubleAdjusterWidget() = default;

    double DoubleAdjusterWidget::value() const { return m_box->value(); }
    void DoubleAdjusterWidget::setValue(double value) { m_box->setValue(value); }
    double DoubleAdjusterWidget::minimum() const { return m_box->minimum(); }
    double DoubleAdjusterWidget::maximum() const { return m_box->maximum(); }
    double DoubleAdjusterWidget::step() const { return m_box->singleStep(); }
}
