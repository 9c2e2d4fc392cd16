// Geometry::AlignedBox: an empty box has min above max on every axis.
#include "Host/data/AlignedBox.h"

#include <limits>

namespace Veltrano::Geometry
{
    // The reversed infinities give way to whatever comes first: extending by the point (1, 2, 3)
    // sets both corners to it.
    AlignedBox::AlignedBox()
        : m_min(Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity())),
          m_max(Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity()))
    {
    }

    bool AlignedBox::isEmpty() const
    {
        // One reversed axis is enough. Equal corners are not empty but a box of a single point.
        return (m_min.array() > m_max.array()).any();
    }

    Eigen::Vector3d AlignedBox::sizes() const
    {
        return isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(m_max - m_min);
    }

    void AlignedBox::extend(const Eigen::Vector3d& point)
    {
        m_min = m_min.cwiseMin(point);
        m_max = m_max.cwiseMax(point);
    }

    void AlignedBox::extend(const AlignedBox& box)
    {
        // Without this check the infinite corners of a default box would stretch this one to
        // infinity.
        if (box.isEmpty())
            return;
        extend(box.m_min);
        extend(box.m_max);
    }

    bool AlignedBox::operator==(const AlignedBox& o) const
    {
        // All empty boxes are equal, whatever their corners hold.
        if (isEmpty() || o.isEmpty())
            return isEmpty() == o.isEmpty();
        return m_min == o.m_min && m_max == o.m_max;
    }
}
