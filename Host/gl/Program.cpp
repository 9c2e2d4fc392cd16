// Program: compile, link and uniform uploads; see Program.h.
#include "Host/gl/Program.h"

#include "Host/gl/ContextManager.h"
#include "Host/gl/OpenGl_p.h"

#include <limits>
#include <vector>

namespace Veltrano::GL
{
    namespace
    {
        // Programs and shaders have separate query functions, so isProgram must match the kind of
        // object passed.
        std::string infoLog(GLuint object, bool isProgram)
        {
            GLint length = 0;
            if (isProgram)
                glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
            else
                glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
            // OpenGL reports length 0 for an empty log. Keeping at least one zero byte makes
            // text.data() a valid empty string in that case.
            std::vector<char> text(static_cast<size_t>(std::max(length, 1)), '\0');
            if (isProgram)
                glGetProgramInfoLog(object, length, nullptr, text.data());
            else
                glGetShaderInfoLog(object, length, nullptr, text.data());
            // Built from the pointer, so the string ends at the first zero byte and excludes the
            // terminator counted in length.
            return std::string(text.data());
        }

        // Uniforms are single precision; a double beyond the float range becomes an infinity (a plain cast of
        // such a value is undefined behaviour).
        float toFloat(double v)
        {
            // The largest float is about 3.4e38, so 1e39 becomes infinity and -1e39 minus
            // infinity. A NaN fails both comparisons and goes through the cast as NaN.
            constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
            if (v > largest)
                return std::numeric_limits<float>::infinity();
            if (v < -largest)
                return -std::numeric_limits<float>::infinity();
            return static_cast<float>(v);
        }

        // Returns a shader that the caller must delete, or 0 with the reason in `log`; a failed
        // shader is deleted here.
        GLuint compile(GLenum stage, const std::string& text, std::string* log)
        {
            const GLuint shader = glCreateShader(stage);
            const char* source = text.c_str();
            // The null length array tells OpenGL that the source is zero-terminated, as c_str()
            // guarantees.
            glShaderSource(shader, 1, &source, nullptr);
            glCompileShader(shader);
            GLint ok = GL_FALSE;
            glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
            if (ok == GL_TRUE)
                return shader;
            // The log belongs to the shader object, so it is fetched before the deletion.
            if (log)
                *log = (stage == GL_VERTEX_SHADER ? "vertex shader: " : "fragment shader: ") + infoLog(shader, false);
            glDeleteShader(shader);
            return 0;
        }
    }

    std::unique_ptr<Program> Program::create(const std::string& vertexText, const std::string& fragmentText,
                                             std::string* log)
    {
        // Compiling does not borrow a helper context, so the calling thread has to bring its own.
        if (!ContextManager::get().hasCurrent())
        {
            if (log)
                *log = "no current OpenGL context";
            return nullptr;
        }
        const GLuint vertex = compile(GL_VERTEX_SHADER, vertexText, log);
        if (!vertex)
            return nullptr;
        const GLuint fragment = compile(GL_FRAGMENT_SHADER, fragmentText, log);
        if (!fragment)
        {
            // The vertex stage had already compiled and would leak on this path.
            glDeleteShader(vertex);
            return nullptr;
        }
        const GLuint program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glLinkProgram(program);
        // A linked program keeps its own executable and no longer needs the shaders. Detaching
        // them first lets the deletions take effect at once; an attached shader would only be
        // marked and live as long as the program.
        glDetachShader(program, vertex);
        glDetachShader(program, fragment);
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        GLint ok = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (ok != GL_TRUE)
        {
            // Read before the program is deleted, since the log goes with it.
            if (log)
                *log = "link: " + infoLog(program, true);
            glDeleteProgram(program);
            return nullptr;
        }
        // The constructor is private, which rules out std::make_unique.
        return std::unique_ptr<Program>(new Program(program));
    }

    Program::~Program()
    {
        // Objects made with the protected default constructor hold no program and must not touch
        // OpenGL.
        if (m_program == 0)
            return;
        const GLuint program = m_program;
        ContextManager::get().runWithOpenGL([program] { glDeleteProgram(program); }, false);
    }

    void Program::use() const
    {
        glUseProgram(m_program);
    }

    // Asks OpenGL on each call and caches nothing. The result is -1 for a name that is not an
    // active uniform.
    int Program::location(const char* name) const
    {
        return glGetUniformLocation(m_program, name);
    }

    void Program::setArgument(const char* name, double value)
    {
        const GLint at = location(name);
        // Location 0 is a valid uniform, so only negative values are skipped. glProgramUniform
        // names the program itself, which is why use() is not needed first and the program in use
        // stays unchanged.
        if (at >= 0)
            glProgramUniform1f(m_program, at, toFloat(value));
    }

    void Program::setArgument(const char* name, const Eigen::Vector3d& value)
    {
        const GLint at = location(name);
        if (at >= 0)
            glProgramUniform3f(m_program, at, toFloat(value[0]), toFloat(value[1]), toFloat(value[2]));
    }

    void Program::setArgument(const char* name, const Eigen::Vector4d& value)
    {
        const GLint at = location(name);
        if (at >= 0)
            glProgramUniform4f(m_program, at, toFloat(value[0]), toFloat(value[1]), toFloat(value[2]),
                               toFloat(value[3]));
    }

    void Program::setInt(const char* name, int value)
    {
        const GLint at = location(name);
        // The value is passed as an int, without toFloat: OpenGL accepts a sampler's texture unit
        // only through the integer call.
        if (at >= 0)
            glProgramUniform1i(m_program, at, value);
    }
}
