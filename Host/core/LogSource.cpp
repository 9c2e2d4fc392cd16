#include "Host/core/LogSource.h"

#include "Host/core/Log.h"

#include <cstdio>
#include <utility>

namespace Veltrano
{
    LogSource::LogSource(std::string category, const void* owner)
        : m_category(std::move(category)), m_name(nameOf(owner))
    {
    }

    std::string LogSource::nameOf(const void* owner)
    {
        if (!owner)
            return {};
        char text[2 + 2 * sizeof(void*) + 1];
        std::snprintf(text, sizeof text, "%p", owner);
        return text;
    }

    bool LogSource::accepted(int level) const
    {
        return level >= Log::g_globalLevel.load(std::memory_order_relaxed) && Log::isAccepted(level, m_category);
    }

    bool LogSource::log(int level, std::string_view kind, const std::string& text, int code) const
    {
        return logAbout(level, kind, {}, {}, text, code);
    }

    bool LogSource::logAbout(int level, std::string_view kind, std::string_view subjects, std::string_view subject,
                             const std::string& text, int code) const
    {
        if (!accepted(level))
            return false;
        if (code == 0)
            return Log::logAbout(level, m_category, kind, m_name, subjects, subject, text);
        std::string coded(kind);
        coded += ' ';
        coded += std::to_string(code);
        return Log::logAbout(level, m_category, coded, m_name, subjects, subject, text);
    }
}
