// Filesystem paths of the host framework: a path is a text in the platform's notation. Parameters and records
// store it as that text.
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

        bool operator==(const Path& other) const { return m_text == other.m_text; }
        bool operator!=(const Path& other) const { return m_text != other.m_text; }

    private:
        std::string m_text;
    };
} // namespace Veltrano::Filesystem
