// A linked OpenGL program made from vertex and fragment shader text, with uploads of uniform values by name.
// Made and used on a thread with a current context of the shared group; the program object itself is shared
// by the group. Uniform values are program state: two threads must not upload into and draw with one program
// at the same time. Destroying it deletes the program through a helper context when the thread has none.
#pragma once

#include "Host/core/NotCopyable.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Veltrano::GL
{
    class Program : Utils::NotCopyable
    {
    public:
        // Compiles and links the two stages. Null on failure, with the compiler's or linker's log in `log`
        // (when given); nothing is logged here, the caller knows what the text was for.
        static std::unique_ptr<Program> create(const std::string& vertexText, const std::string& fragmentText,
                                               std::string* log = nullptr);
        virtual ~Program();

        // Makes the program current in the calling thread's context.
        void use() const;
        unsigned int id() const { return m_program; }

        // Uploads into the uniform `name` of type float, vec3 or vec4, converting from double; a name that the
        // program does not use (optimised away, or never declared) is ignored. The program need not be in use.
        virtual void setArgument(const char* name, double value);
        virtual void setArgument(const char* name, const Eigen::Vector3d& value);
        virtual void setArgument(const char* name, const Eigen::Vector4d& value);
        // An int or sampler uniform (a sampler takes its texture unit).
        virtual void setInt(const char* name, int value);

    protected:
        // For test doubles that record uploads: no OpenGL object.
        Program() = default;

    private:
        explicit Program(unsigned int program) : m_program(program) {}
        int location(const char* name) const;

        unsigned int m_program = 0;
    };
}
