/*
 * Answers path queries by asking the file system on each call, with file-system errors turned into
 * false rather than thrown.
 */
#include "Host/core/Filesystem.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Veltrano::Filesystem
{
    bool Path::exists() const
    {
        if (m_text.empty())
            return false;
        // The error_code overload does not throw, so a failed lookup also returns false.
        std::error_code error;
        return std::filesystem::exists(std::filesystem::path(m_text), error);
    }

    bool Path::parentExists() const
    {
        if (m_text.empty())
            return false;
        const std::filesystem::path parent = std::filesystem::path(m_text).parent_path();
        // "a.txt" has an empty parent, which is_directory would reject.
        if (parent.empty())
            return true;
        std::error_code error;
        return std::filesystem::is_directory(parent, error);
    }

    Path tempDirectory()
    {
        const char* dir = std::getenv("TMPDIR");
        if (dir && *dir)
            return Path(dir);
        return Path("/tmp");
    }
}
