// GlPointCloud: the points in world coordinates at every draw, as GL points of the set size.
#include "Host/gui/view/GlPointCloud.h"

#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/mesh/PointCloud.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Veltrano
{
    GlPointCloud::GlPointCloud(const PointCloud* pointCloud, bool flag) : m_pointCloud(pointCloud), m_flag(flag) {}

    GlPointCloud::~GlPointCloud() = default;

    void GlPointCloud::setPointCloud(const PointCloud* pointCloud)
    {
        checkGuiThread("GlPointCloud::setPointCloud");
        m_pointCloud = pointCloud;
    }

    void GlPointCloud::setMaterialMode(int mode)
    {
        checkGuiThread("GlPointCloud::setMaterialMode");
        m_materialMode = mode;
    }

    void GlPointCloud::setColor(const Eigen::Vector3d& color)
    {
        checkGuiThread("GlPointCloud::setColor");
        m_color = color;
    }

    void GlPointCloud::setPointSize(float size)
    {
        checkGuiThread("GlPointCloud::setPointSize");
        // Stored as given; the lower limit of one pixel is applied in draw, so pointSize() returns
        // what was set.
        m_pointSize = size;
    }

    Geometry::AlignedBox GlPointCloud::bounds() const
    {
        Geometry::AlignedBox box;
        if (!m_pointCloud)
            return box;
        const Eigen::Matrix4d m = m_pointCloud->matrix();
        // Goes through the points themselves, so the box fits them tightly after a rotation, at
        // the cost of a full pass on each call.
        for (const Eigen::Vector3d& p : m_pointCloud->points())
            box.extend((m * p.homogeneous()).head<3>());
        return box;
    }

    void GlPointCloud::draw(GlDrawContext& context) const
    {
        if (!m_pointCloud || m_pointCloud->size() == 0)
            return;
        const Eigen::Matrix4d m = m_pointCloud->matrix();
        const auto& points = m_pointCloud->points();
        const auto& colors = m_pointCloud->colors();
        // The sizes must match because colors[i] is read for each point below. A cloud of 100
        // points with no colours falls back to m_color in any mode.
        const bool ownColors = m_materialMode != 0 && colors.size() == points.size();
        std::vector<GlDrawResources::Vertex> out;
        out.reserve(points.size());
        for (size_t i = 0; i < points.size(); ++i)
        {
            const Eigen::Vector3d p = (m * points[i].homogeneous()).head<3>();
            const Eigen::Vector3d c = ownColors ? colors[i] : m_color;
            // The braces zero the normal, which is not set afterwards; the style leaves lighting
            // off, so points are drawn without shading.
            GlDrawResources::Vertex v{};
            for (int k = 0; k < 3; ++k)
            {
                v.position[k] = static_cast<float>(p[k]);
                v.color[k] = static_cast<float>(c[k]);
            }
            out.push_back(v);
        }
        GlDrawResources::GeometryStyle style;
        style.color = m_color.cast<float>();
        style.useVertexColors = ownColors;
        // A size of 0.5 or a negative one becomes 1; a size of 3 stays 3.
        style.pointSize = std::max(1.0f, m_pointSize);
        // While this is on, GL takes the point size from the vertex program instead of
        // glPointSize. It is switched off after the draw so that the state does not carry over.
        glEnable(GL_PROGRAM_POINT_SIZE);
        context.resources->drawGeometry(context.viewProjection, out, GL_POINTS, style, false);
        glDisable(GL_PROGRAM_POINT_SIZE);
    }
}
