// PointCloud: point storage with optional attributes.
#include "Host/mesh/PointCloud.h"

namespace Veltrano
{
    PointCloud::PointCloud(const std::string& name) : Data(name) {}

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
}
