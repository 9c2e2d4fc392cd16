// A set of points with optional per-point normals and RGB colours (doubles in [0, 1]). A Data item; copies
// are deep. Usable as a base class. Not synchronised: a point cloud shared in a frame is read-only.
#pragma once

#include "Host/data/Data.h"

#include <Eigen/Core>

#include <vector>

namespace Veltrano
{
    class PointCloud : public Data
    {
    public:
        explicit PointCloud(const std::string& name = "");
        // Room for `reserved` points, with `withNormals` normals as well (a size hint: the cloud starts empty).
        PointCloud(int reserved, int withNormals, const std::string& name);
        PointCloud(const PointCloud& other);
        ~PointCloud() override;

        int size() const { return static_cast<int>(m_points.size()); }
        const std::vector<Eigen::Vector3d>& points() const { return m_points; }
        void setPoints(std::vector<Eigen::Vector3d> points) { m_points = std::move(points); }
        bool hasNormals() const { return !m_normals.empty(); }
        const std::vector<Eigen::Vector3d>& normals() const { return m_normals; }
        void setNormals(std::vector<Eigen::Vector3d> normals) { m_normals = std::move(normals); }
        const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
        void setColors(std::vector<Eigen::Vector3d> colors) { m_colors = std::move(colors); }
        // Applies a homogeneous transformation to every point; normals turn with its linear part (renormalised).
        void transformPointCloud(const Eigen::Matrix4d& transformation);

        Geometry::AlignedBox bounds() const override;

    private:
        std::vector<Eigen::Vector3d> m_points;
        std::vector<Eigen::Vector3d> m_normals;
        std::vector<Eigen::Vector3d> m_colors;
    };
}
