// GlPointCloud: draws one point cloud (not owned) as square points of a size in screen pixels, in one colour
// (material mode 0) or in the cloud's own colours when it has them (any other mode). The cloud's matrix places
// it in the world. GUI thread only.
#pragma once

#include "Host/gui/view/GlObject.h"

#include <Eigen/Core>

namespace Veltrano
{
    class PointCloud;

    class GlPointCloud : public GlObject
    {
    public:
        // flag: the host's switch for drawing the points' normals; kept only.
        explicit GlPointCloud(const PointCloud* pointCloud = nullptr, bool flag = false);
        ~GlPointCloud() override;

        const PointCloud* pointCloud() const { return m_pointCloud; }
        void setPointCloud(const PointCloud* pointCloud);

        void setMaterialMode(int mode);
        int materialMode() const { return m_materialMode; }
        // Red, green and blue, each 0 to 1.
        void setColor(const Eigen::Vector3d& color);
        const Eigen::Vector3d& color() const { return m_color; }
        // Pixels; values below 1 draw 1.
        void setPointSize(float size);
        float pointSize() const { return m_pointSize; }
        bool flag() const { return m_flag; }

        Geometry::AlignedBox bounds() const override;
        void draw(GlDrawContext& context) const override;

    private:
        const PointCloud* m_pointCloud;
        bool m_flag;
        int m_materialMode = 0;
        Eigen::Vector3d m_color = Eigen::Vector3d(1, 1, 1);
        float m_pointSize = 1.0f;
    };
}
