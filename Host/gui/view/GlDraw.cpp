// GlDrawResources: the two shader families of the stand-in's views (flat-shaded geometry, windowed images)
// and their vertex arrays. Plain OpenGL 4.5 core.
#include "Host/gui/view/GlDraw_p.h"

#include "Host/core/Log.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/gl/Program.h"

#include <string>

namespace Veltrano
{
    namespace
    {
        // The attribute locations 0 to 2 must agree with the vertex array set up in the
        // constructor. gl_PointSize counts only while GL_PROGRAM_POINT_SIZE is enabled, a state
        // drawGeometry does not touch.
        const char* kGeometryVertex = R"(#version 450 core
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec3 aColor;
uniform mat4 uViewProjection;
uniform float uPointSize;
out vec3 vNormal;
out vec3 vColor;
void main()
{
    gl_Position = uViewProjection * vec4(aPosition, 1.0);
    gl_PointSize = uPointSize;
    vNormal = aNormal;
    vColor = aColor;
}
)";

        // Shades by the z part of the normal as the vertex carries it, not turned by the view. A
        // normal (0, 3, 4) has unit z 0.8 and gives the factor 0.3 + 0.7 * 0.8 = 0.86. The abs
        // lights both sides alike, and a zero normal counts as fully lit because it cannot be
        // normalised.
        const char* kGeometryFragment = R"(#version 450 core
in vec3 vNormal;
in vec3 vColor;
uniform vec3 uColor;
uniform int uUseVertexColors;
uniform int uLighting;
out vec4 fragColor;
void main()
{
    vec3 c = uUseVertexColors != 0 ? vColor : uColor;
    if (uLighting != 0)
    {
        float n = length(vNormal) > 0.0 ? abs(normalize(vNormal).z) : 1.0;
        c *= 0.3 + 0.7 * n;
    }
    fragColor = vec4(c, 1.0);
}
)";

        // The corners of the unit square serve as texture coordinates too. With uSize (200, 100)
        // the corner (1, 1) lands at (200, 100, 0), so the image starts at the origin and lies in
        // the plane z = 0.
        const char* kImageVertex = R"(#version 450 core
layout(location = 0) in vec2 aPosition;
uniform mat4 uViewProjection;
uniform vec2 uSize;
out vec2 vTexCoord;
void main()
{
    vTexCoord = aPosition;
    gl_Position = uViewProjection * vec4(aPosition * uSize, 0.0, 1.0);
}
)";

        // Assembles one fragment source per sampler type, since GLSL fixes that type at compile
        // time. Only the sampler declaration and the lookup differ.
        std::string imageFragment(const char* sampler, bool volume)
        {
            std::string text = "#version 450 core\nuniform ";
            text += sampler;
            text += R"( uTexture;
uniform float uRawScale;
uniform float uLow;
uniform float uWidth;
uniform int uChannels;
in vec2 vTexCoord;
out vec4 fragColor;
void main()
{
)";
            // The vec4 conversion turns the integer results of isampler and usampler into floats.
            // A volume is sampled at depth 0.5, the middle of the stack.
            text += volume ? "    vec4 v = vec4(texture(uTexture, vec3(vTexCoord, 0.5))) * uRawScale;\n"
                           : "    vec4 v = vec4(texture(uTexture, vTexCoord)) * uRawScale;\n";
            // Low and width apply after the raw scale: a scaled value of 300 with low 100 and
            // width 400 becomes 0.5. The lower bound on the width avoids a division by zero, so a
            // zero width acts as a threshold at low. Fewer than three channels show the first as
            // grey.
            text += R"(    vec3 c = uChannels >= 3 ? v.rgb : vec3(v.r);
    fragColor = vec4(clamp((c - vec3(uLow)) / max(uWidth, 1e-20), 0.0, 1.0), 1.0);
}
)";
            return text;
        }

        void setMatrix(const GL::Program& program, const char* name, const Eigen::Matrix4f& m)
        {
            const GLint location = glGetUniformLocation(program.id(), name);
            // The location is -1 when the linker dropped an unused uniform. Eigen stores this
            // matrix by columns, as GL expects, hence no transposition.
            if (location >= 0)
                glProgramUniformMatrix4fv(program.id(), location, 1, GL_FALSE, m.data());
        }

        void setVec2(const GL::Program& program, const char* name, const Eigen::Vector2f& v)
        {
            const GLint location = glGetUniformLocation(program.id(), name);
            if (location >= 0)
                glProgramUniform2f(program.id(), location, v.x(), v.y());
        }

        // Separates the formats that need an isampler; GL leaves the result undefined when sampler
        // and texture types disagree. Normalised and float formats fail both this test and the
        // unsigned one and use the plain sampler.
        bool isIntegerFormat(unsigned int internalFormat)
        {
            switch (internalFormat)
            {
                case GL_R8I: case GL_RG8I: case GL_RGB8I: case GL_RGBA8I:
                case GL_R16I: case GL_RG16I: case GL_RGB16I: case GL_RGBA16I:
                case GL_R32I: case GL_RG32I: case GL_RGB32I: case GL_RGBA32I:
                    return true;
                default:
                    return false;
            }
        }

        bool isUnsignedIntegerFormat(unsigned int internalFormat)
        {
            switch (internalFormat)
            {
                case GL_R8UI: case GL_RG8UI: case GL_RGB8UI: case GL_RGBA8UI:
                case GL_R16UI: case GL_RG16UI: case GL_RGB16UI: case GL_RGBA16UI:
                case GL_R32UI: case GL_RG32UI: case GL_RGB32UI: case GL_RGBA32UI:
                    return true;
                default:
                    return false;
            }
        }
    }

    // Needs a current OpenGL context. m_valid becomes true only after all programs and arrays are
    // built, and both draw methods test it first.
    GlDrawResources::GlDrawResources()
    {
        std::string log;
        m_geometry = GL::Program::create(kGeometryVertex, kGeometryFragment, &log);
        if (!m_geometry)
        {
            VELTRANO_LOG(4, "GUI", "View: the geometry program does not build: " << log);
            return;
        }
        // The order must match the sampler-kind constants: the 3D kinds follow the 2D ones in the
        // same order, which the volume test below and the sum in drawImage rely on.
        const char* samplers[NUM_SAMPLER_KINDS] = {"sampler2D", "isampler2D", "usampler2D",
                                                   "sampler3D", "isampler3D", "usampler3D"};
        for (int k = 0; k < NUM_SAMPLER_KINDS; ++k)
        {
            m_image[static_cast<size_t>(k)] =
                GL::Program::create(kImageVertex, imageFragment(samplers[k], k >= FLOAT_3D), &log);
            if (!m_image[static_cast<size_t>(k)])
            {
                VELTRANO_LOG(4, "GUI", "View: the image program does not build: " << log);
                return;
            }
        }

        glCreateVertexArrays(1, &m_geometryVao);
        glCreateBuffers(1, &m_geometryVbo);
        glVertexArrayVertexBuffer(m_geometryVao, 0, m_geometryVbo, 0, sizeof(Vertex));
        for (GLuint attribute = 0; attribute < 3; ++attribute)
        {
            glEnableVertexArrayAttrib(m_geometryVao, attribute);
            // The byte offsets are 0, 12 and 24, so Vertex must begin with position, normal and
            // colour as three packed floats each.
            glVertexArrayAttribFormat(m_geometryVao, attribute, 3, GL_FLOAT, GL_FALSE,
                                      attribute * 3 * sizeof(float));
            glVertexArrayAttribBinding(m_geometryVao, attribute, 0);
        }

        // Corner order for a triangle strip: the first three points make one half of the square,
        // the last three the other.
        const float quad[] = {0, 0, 1, 0, 0, 1, 1, 1};
        glCreateVertexArrays(1, &m_quadVao);
        glCreateBuffers(1, &m_quadVbo);
        glNamedBufferData(m_quadVbo, sizeof(quad), quad, GL_STATIC_DRAW);
        glVertexArrayVertexBuffer(m_quadVao, 0, m_quadVbo, 0, 2 * sizeof(float));
        glEnableVertexArrayAttrib(m_quadVao, 0);
        glVertexArrayAttribFormat(m_quadVao, 0, 2, GL_FLOAT, GL_FALSE, 0);
        glVertexArrayAttribBinding(m_quadVao, 0, 0);
        m_valid = true;
    }

    // The context that owns these objects must be current here too.
    GlDrawResources::~GlDrawResources()
    {
        if (m_geometryVao)
            glDeleteVertexArrays(1, &m_geometryVao);
        if (m_quadVao)
            glDeleteVertexArrays(1, &m_quadVao);
        if (m_geometryVbo)
            glDeleteBuffers(1, &m_geometryVbo);
        if (m_quadVbo)
            glDeleteBuffers(1, &m_quadVbo);
    }

    void GlDrawResources::drawGeometry(const Eigen::Matrix4f& viewProjection, const std::vector<Vertex>& vertices,
                                       unsigned int primitive, const GeometryStyle& style, bool wireframe)
    {
        if (!m_valid || vertices.empty())
            return;
        // Replaces the buffer's whole storage on each call, so the vertex count may vary freely.
        // The buffer name stays the same, and the vertex array's binding remains good.
        glNamedBufferData(m_geometryVbo, static_cast<GLsizeiptr>(vertices.size() * sizeof(Vertex)),
                          vertices.data(), GL_STREAM_DRAW);
        m_geometry->use();
        setMatrix(*m_geometry, "uViewProjection", viewProjection);
        m_geometry->setArgument("uPointSize", static_cast<double>(style.pointSize));
        m_geometry->setArgument("uColor", Eigen::Vector3d(style.color.cast<double>()));
        m_geometry->setInt("uUseVertexColors", style.useVertexColors ? 1 : 0);
        m_geometry->setInt("uLighting", style.lighting ? 1 : 0);
        glBindVertexArray(m_geometryVao);
        glPolygonMode(GL_FRONT_AND_BACK, wireframe ? GL_LINE : GL_FILL);
        glDrawArrays(primitive, 0, static_cast<GLsizei>(vertices.size()));
        // Polygon mode is context-wide state; left at GL_LINE it would turn later images into
        // outlines.
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glBindVertexArray(0);
    }

    void GlDrawResources::drawImage(const Eigen::Matrix4f& viewProjection, const GlImage& texture,
                                    const Eigen::Vector2f& size, float rawScale, float low, float width)
    {
        if (!m_valid || !texture.isValid())
            return;
        const bool volume = texture.target() == GL_TEXTURE_3D;
        // Picks the 2D kind from the format first; a volume then shifts it to its 3D partner. An
        // unsigned 16-bit volume goes from UINT_2D to the usampler3D program.
        int kind = isIntegerFormat(texture.internalFormat())           ? INT_2D
                   : isUnsignedIntegerFormat(texture.internalFormat()) ? UINT_2D
                                                                        : FLOAT_2D;
        if (volume)
            kind += FLOAT_3D;
        // The dereference relies on m_valid, which implies that every image program was built.
        GL::Program& program = *m_image[static_cast<size_t>(kind)];
        program.use();
        setMatrix(program, "uViewProjection", viewProjection);
        setVec2(program, "uSize", size);
        program.setArgument("uRawScale", static_cast<double>(rawScale));
        program.setArgument("uLow", static_cast<double>(low));
        program.setArgument("uWidth", static_cast<double>(width));
        program.setInt("uChannels", texture.channels());
        // Texture unit 0, the same one the texture is bound to below.
        program.setInt("uTexture", 0);
        glBindTextureUnit(0, texture.texture());
        glBindVertexArray(m_quadVao);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindVertexArray(0);
        glBindTextureUnit(0, 0);
    }
}
