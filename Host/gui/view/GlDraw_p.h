// Internal to Host/gui/view: what GL views and GL objects draw with. One GlDrawResources per GUI::View, made
// and destroyed with the view's context current; GlDrawContext is handed down through one render.
#pragma once

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace Veltrano
{
    namespace GL
    {
        class Program;
    }
    class GlImage;

    class GlDrawResources
    {
    public:
        // Compiles the programs and makes the vertex arrays in the current context; failures are logged once and
        // leave isValid() false (nothing is drawn then).
        GlDrawResources();
        ~GlDrawResources();
        GlDrawResources(const GlDrawResources&) = delete;
        GlDrawResources& operator=(const GlDrawResources&) = delete;

        bool isValid() const { return m_valid; }

        // One vertex of the geometry program: position, normal, colour (each three floats).
        struct Vertex
        {
            float position[3];
            float normal[3];
            float color[3];
        };

        struct GeometryStyle
        {
            Eigen::Vector3f color = Eigen::Vector3f(1, 0, 0);
            bool useVertexColors = false;
            bool lighting = false;
            float pointSize = 1.0f;
        };

        // primitive: GL_TRIANGLES, GL_LINES or GL_POINTS. wireframe draws triangles as their edges.
        void drawGeometry(const Eigen::Matrix4f& viewProjection, const std::vector<Vertex>& vertices,
                          unsigned int primitive, const GeometryStyle& style, bool wireframe);

        // Draws the texture on the quad [0, size.x] x [0, size.y] (z = 0) of world space, texel row 0 at y = 0,
        // nearest-sampled; the value v of a texel becomes clamp((v - low) / width) per channel. `rawScale` turns
        // what the sampler returns into stored values (255 for a normalised 8-bit texture). One channel is
        // drawn grey, two as grey of the first, three or four as colour.
        void drawImage(const Eigen::Matrix4f& viewProjection, const GlImage& texture, const Eigen::Vector2f& size,
                       float rawScale, float low, float width);

    private:
        enum SamplerKind
        {
            FLOAT_2D,
            INT_2D,
            UINT_2D,
            FLOAT_3D,
            INT_3D,
            UINT_3D,
            NUM_SAMPLER_KINDS
        };

        bool m_valid = false;
        std::unique_ptr<GL::Program> m_geometry;
        std::array<std::unique_ptr<GL::Program>, NUM_SAMPLER_KINDS> m_image;
        unsigned int m_geometryVao = 0;
        unsigned int m_geometryVbo = 0;
        unsigned int m_quadVao = 0;
        unsigned int m_quadVbo = 0;
    };

    struct GlDrawContext
    {
        int width = 0;
        int height = 0;
        // World (millimetres) to clip coordinates.
        Eigen::Matrix4f viewProjection = Eigen::Matrix4f::Identity();
        GlDrawResources* resources = nullptr;
    };
}
