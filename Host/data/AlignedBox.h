// An axis-aligned box in 3D, the bounds of a data item. A default box is empty (it contains no point) until
// points or boxes are added. Plain value type.
#pragma once

#include <Eigen/Core>

namespace Veltrano::Geometry
{
    class AlignedBox
    {
    public:
        AlignedBox();
        AlignedBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max) : m_min(min), m_max(max) {}

        bool isEmpty() const;
        const Eigen::Vector3d& min() const { return m_min; }
        const Eigen::Vector3d& max() const { return m_max; }
        // max - min; zero for an empty box.
        Eigen::Vector3d sizes() const;

        void extend(const Eigen::Vector3d& point);
        void extend(const AlignedBox& box);

        bool operator==(const AlignedBox& o) const;
        bool operator!=(const AlignedBox& o) const { return !(*this == o); }

    private:
        Eigen::Vector3d m_min;
        Eigen::Vector3d m_max;
    };
}
