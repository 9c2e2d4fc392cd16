// PointCloud: point storage with optional attributes.
#include "Host/mesh/PointCloud.h"

#include <algorithm>

#include <Eigen/LU>

namespace Veltrano
{
    PointCloud::PointCloud(const std::string& name) : Data(name) {}

    PointCloud::PointCloud(int reserved, int withNormals, const std::string& name) : Data(name)
    {
        m_points.reserve(static_cast<size_t>(std::max(reserved, 0)));
        m_normals.reserve(static_cast<size_t>(std::max(withNormals, 0)));
    }

    PointCloud::PointCloud(const PointCloud& other)
        : Data(other), m_points(other.m_points), m_normals(other.m_normals), m_colors(other.m_colors)
    {
    }

    PointCloud::~PointCloud() = default;

    Geometry::AlignedBox PointCloud::bounds() const
    {
        Geometry::AlignedBox box;
        for (const auto& p : m_points)
            box.extend(p);
        return box;
    }

    void PointCloud::transformPointCloud(const Eigen::Matrix4d& transformation)
    {
        const Eigen::Matrix3d linear = transformation.block<3, 3>(0, 0);
        const Eigen::Vector3d offset = transformation.block<3, 1>(0, 3);
        for (auto& p : m_points)
            p = linear * p + offset;
        const Eigen::Matrix3d normalMatrix = linear.inverse().transpose();
        for (auto& n : m_normals)
        {
            const Eigen::Vector3d turned = normalMatrix * n;
            const double norm = turned.norm();
            n = norm > 0.0 ? Eigen::Vector3d(turned / norm) : turned;
        }
    }
}
