// Vec3Widget: edits a 3-vector in three spin boxes side by side (or stacked), unbounded, with three decimals.
// valueChanged() follows every change of any component, by the user or by setValue (unless the widget's
// signals are blocked; QtHelpers::setSilent sets it quietly). GUI thread only.
#pragma once

#include <Eigen/Core>

#include <QWidget>

#include <array>

class QDoubleSpinBox;

namespace Veltrano
{
    class Vec3Widget : public QWidget
    {
        Q_OBJECT

    public:
        explicit Vec3Widget(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);
        ~Vec3Widget() override;

        Eigen::Vector3d value() const;
        void setValue(const Eigen::Vector3d& value);
        // The spin box of component i (0 to 2), for tests and layouts.
        QDoubleSpinBox* component(int i) const { return m_boxes.at(static_cast<size_t>(i)); }

    signals:
        void valueChanged();

    private:
        std::array<QDoubleSpinBox*, 3> m_boxes{};
        // Set while setValue writes the boxes, so that one call announces once.
        bool m_setting = false;
    };
}
