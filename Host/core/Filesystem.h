// Filesystem paths of the host framework: a path is a text in the platform's notation. Parameters and records
// store it as that text. The queries look at the file system each time they are asked; nothing is cached.
#pragma once

#include <string>
#include <utility>

namespace Veltrano::Filesystem
{
    class Path
    {
    public:
        Path() = default;
        Path(std::string text) : m_text(std::move(text)) {}
        Path(const char* text) : m_text(text ? text : "") {}

        const std::string& string() const { return m_text; }
        operator const std::string&() const { return m_text; }
        bool empty() const { return m_text.empty(); }

        // Whether something (a file or a directory) exists at the path; false for an empty path.
        bool exists() const;
        // Whether the directory the path names its last part in exists. A bare file name lies in the working
        // directory, which exists; an empty path has no parent.
        bool parentExists() const;

        bool operator==(const Path& other) const { return m_text == other.m_text; }
        bool operator!=(const Path& other) const { return m_text != other.m_text; }

    private:
        std::string m_text;
    };

    // The system's directory for temporary files: $TMPDIR when it is set and not empty, else "/tmp". Callers
    // join names to it as text ("/name" appended).
    Path tempDirectory();
} // namespace Veltrano::Filesystem
