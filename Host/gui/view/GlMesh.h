// GlMesh: draws one triangle mesh (not owned; it must outlive its use here or be replaced first) in one colour,
// with or without lighting, filled, filled with edges, or as edges only. The mesh's matrix places it in the
// world. The further switch and the four-float material colour are kept for callers but not drawn by the
// stand-in. GUI thread only.
#pragma once

#include "Host/gui/view/GlObject.h"

#include <Eigen/Core>

#include <cstdint>

namespace Veltrano
{
    class Mesh;

    class GlMesh : public GlObject
    {
    public:
        // How the mesh is drawn; stored as a signed 32-bit integer.
        enum RenderMode3d : int32_t
        {
            SURFACE = 0,
            SURFACE_AND_WIREFRAME = 1,
            WIREFRAME = 2,
            // Where the mesh meets the view's plane; drawn like WIREFRAME here.
            INTERSECTION = 3,
        };

        explicit GlMesh(const Mesh* mesh = nullptr);
        ~GlMesh() override;

        const Mesh* mesh() const { return m_mesh; }
        // Null draws nothing.
        void setMesh(const Mesh* mesh);

        // lighting: shade by the surface's angle to the viewer; off draws the plain colour. The second value is
        // the host's two-sided lighting switch, kept only.
        void setLighting(bool lighting, bool twoSided);
        bool lighting() const { return m_lighting; }
        bool twoSidedLighting() const { return m_twoSided; }

        void setRenderMode(RenderMode3d mode);
        RenderMode3d renderMode() const { return m_renderMode; }

        // Whether the mesh's own vertex colours are used; kept only.
        void setUseVertexColors(bool use);
        bool useVertexColors() const { return m_useVertexColors; }

        // Red, green and blue, each 0 to 1.
        void setColor(const Eigen::Vector3d& color);
        const Eigen::Vector3d& color() const { return m_color; }
        // The material colour as the host's mesh material stores it; kept only.
        void setMaterialColor(const Eigen::Vector4f& color);
        const Eigen::Vector4f& materialColor() const { return m_materialColor; }

        Geometry::AlignedBox bounds() const override;
        void draw(GlDrawContext& context) const override;

    private:
        const Mesh* m_mesh;
        bool m_lighting = true;
        bool m_twoSided = false;
        RenderMode3d m_renderMode = SURFACE;
        bool m_useVertexColors = false;
        Eigen::Vector3d m_color = Eigen::Vector3d(1, 1, 1);
        Eigen::Vector4f m_materialColor = Eigen::Vector4f(1, 1, 1, 1);
    };
}
