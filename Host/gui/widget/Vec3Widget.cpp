/*
 * Edits a 3-vector whose only storage is three spin boxes, so reading it gives what the boxes hold
 * after rounding. A user's change to a box is announced directly, while setting the whole vector
 * silences the boxes through a shared flag and announces at most once at the end.
 */
#include "Host/gui/widget/Vec3Widget.h"

#include <QBoxLayout>
#include <QDoubleSpinBox>

#include <limits>

namespace Veltrano
{
    Vec3Widget::Vec3Widget(Qt::Orientation orientation, QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom,
                                      this);
        layout->setContentsMargins(0, 0, 0, 0);
        const char* names[] = {"x", "y", "z"};
        for (int i = 0; i < 3; ++i)
        {
            auto* box = new QDoubleSpinBox(this);
            box->setObjectName(names[i]);
            box->setDecimals(3);
            box->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
            layout->addWidget(box);
            // The handler ignores the new number, as listeners fetch the vector through value().
            // While m_setting is true it stays quiet, so no listener sees a half-written vector.
            connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this] {
                if (!m_setting)
                    emit valueChanged();
            });
            m_boxes[static_cast<size_t>(i)] = box;
        }
    }

    Vec3Widget::~Vec3Widget() = default;

    Eigen::Vector3d Vec3Widget::value() const
    {
        return {m_boxes[0]->value(), m_boxes[1]->value(), m_boxes[2]->value()};
    }

    void Vec3Widget::setValue(const Eigen::Vector3d& value)
    {
        const Eigen::Vector3d before = this->value();
        m_setting = true;
        for (int i = 0; i < 3; ++i)
            m_boxes[static_cast<size_t>(i)]->setValue(value[i]);
        m_setting = false;
        // Compares what the boxes hold, not the argument: setting 0.1234 where 0.123 is already
        // held changes nothing and emits nothing.
        if (this->value() != before)
            emit valueChanged();
    }
}
