// GlMesh: the mesh turned into triangles (or edges) in world coordinates at every draw; meshes shown live are
// small and change with every frame, so nothing is cached on the GPU.
#include "Host/gui/view/GlMesh.h"

#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/mesh/Mesh.h"

#include <Eigen/Geometry>

namespace Veltrano
{
    namespace
    {
        // Maps all eight corners and boxes them again, since min and max alone are not enough once
        // the matrix rotates. Turned 45 degrees about z, a unit square's corners (0,0) and (1,1)
        // land on x = 0 both, while (1,0) and (0,1) give the true width, -0.707 to 0.707.
        Geometry::AlignedBox transformedBounds(const Geometry::AlignedBox& box, const Eigen::Matrix4d& m)
        {
            Geometry::AlignedBox out;
            // An empty box has no corners to map, so the result stays empty too.
            if (box.isEmpty())
                return out;
            for (int corner = 0; corner < 8; ++corner)
            {
                // The bits of the counter pick the sides: corner 5 is binary 101, so max x, min y,
                // max z.
                const Eigen::Vector3d p((corner & 1) ? box.max().x() : box.min().x(),
                                        (corner & 2) ? box.max().y() : box.min().y(),
                                        (corner & 4) ? box.max().z() : box.min().z());
                // The appended 1 lets the translation act. The fourth component is dropped without
                // a division, which presumes an affine matrix.
                out.extend((m * p.homogeneous()).head<3>());
            }
            return out;
        }
    }

    GlMesh::GlMesh(const Mesh* mesh) : m_mesh(mesh) {}

    GlMesh::~GlMesh() = default;

    void GlMesh::setMesh(const Mesh* mesh)
    {
        checkGuiThread("GlMesh::setMesh");
        m_mesh = mesh;
    }

    void GlMesh::setLighting(bool lighting, bool twoSided)
    {
        checkGuiThread("GlMesh::setLighting");
        m_lighting = lighting;
        m_twoSided = twoSided;
    }

    void GlMesh::setRenderMode(RenderMode3d mode)
    {
        checkGuiThread("GlMesh::setRenderMode");
        // Takes effect at the next draw; no redraw is requested here.
        m_renderMode = mode;
    }

    void GlMesh::setUseVertexColors(bool use)
    {
        checkGuiThread("GlMesh::setUseVertexColors");
        m_useVertexColors = use;
    }

    void GlMesh::setColor(const Eigen::Vector3d& color)
    {
        checkGuiThread("GlMesh::setColor");
        m_color = color;
    }

    void GlMesh::setMaterialColor(const Eigen::Vector4f& color)
    {
        checkGuiThread("GlMesh::setMaterialColor");
        m_materialColor = color;
    }

    Geometry::AlignedBox GlMesh::bounds() const
    {
        return m_mesh ? transformedBounds(m_mesh->bounds(), m_mesh->matrix()) : Geometry::AlignedBox();
    }

    void GlMesh::draw(GlDrawContext& context) const
    {
        if (!m_mesh || m_mesh->numFaces() == 0)
            return;
        const Eigen::Matrix4d m = m_mesh->matrix();
        // The inverse transpose keeps normals perpendicular under uneven scaling. With x doubled,
        // the tangent (1,-1,0) becomes (2,-1,0) and the normal (1,1,0) becomes (0.5,1,0): their
        // dot product is still 0. The 3x3 part must be invertible.
        const Eigen::Matrix3d normalMatrix = m.topLeftCorner<3, 3>().inverse().transpose();
        const auto& vertices = m_mesh->vertices();
        const bool hasNormals = m_mesh->hasVertexNormals();
        std::vector<GlDrawResources::Vertex> out;
        // Corners are written out per face, not shared through an index list, hence three vertices
        // for a face.
        out.reserve(static_cast<size_t>(m_mesh->numFaces()) * 3);
        for (const Eigen::Vector3i& face : m_mesh->faces())
        {
            const Eigen::Vector3d p[3] = {(m * vertices[static_cast<size_t>(face[0])].homogeneous()).head<3>(),
                                          (m * vertices[static_cast<size_t>(face[1])].homogeneous()).head<3>(),
                                          (m * vertices[static_cast<size_t>(face[2])].homogeneous()).head<3>()};
            // Built from corners already in world space, so it needs no normalMatrix. Its
            // direction follows the winding of the face, and its length is twice the triangle's
            // area, not 1.
            const Eigen::Vector3d faceNormal = (p[1] - p[0]).cross(p[2] - p[0]);
            for (int k = 0; k < 3; ++k)
            {
                Eigen::Vector3d n = hasNormals
                                        ? normalMatrix * m_mesh->vertexNormals()[static_cast<size_t>(face[k])]
                                        : faceNormal;
                GlDrawResources::Vertex v{};
                for (int c = 0; c < 3; ++c)
                {
                    v.position[c] = static_cast<float>(p[k][c]);
                    v.normal[c] = static_cast<float>(n[c]);
                    v.color[c] = static_cast<float>(m_color[c]);
                }
                out.push_back(v);
            }
        }
        GlDrawResources::GeometryStyle style;
        style.color = m_color.cast<float>();
        style.lighting = m_lighting;
        // SURFACE_AND_WIREFRAME passes both this test and the next, so the fill is drawn first and
        // the edges after it.
        if (m_renderMode == SURFACE || m_renderMode == SURFACE_AND_WIREFRAME)
            context.resources->drawGeometry(context.viewProjection, out, GL_TRIANGLES, style, false);
        if (m_renderMode != SURFACE)
        {
            // Edges are unlit: black over a filled surface, where the mesh's own colour would not
            // stand out, and in the mesh's colour when drawn alone.
            GlDrawResources::GeometryStyle edges = style;
            edges.lighting = false;
            if (m_renderMode == SURFACE_AND_WIREFRAME)
                edges.color = Eigen::Vector3f::Zero();
            // Edges over the surface they border: a small depth offset keeps them in front.
            glEnable(GL_POLYGON_OFFSET_LINE);
            glPolygonOffset(-1.0f, -1.0f);
            context.resources->drawGeometry(context.viewProjection, out, GL_TRIANGLES, edges, true);
            // The offset is global GL state; left on, it would also shift edges drawn later.
            glDisable(GL_POLYGON_OFFSET_LINE);
        }
    }
}
