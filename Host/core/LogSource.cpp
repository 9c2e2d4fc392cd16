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
        if (!accepted(level))
            return false;
        if (code == 0)
            return Log::logKeyed(level, m_category, kind, m_name, text);
        std::string coded(kind);
        coded += ' ';
        coded += std::to_string(code);
        return Log::logKeyed(level, m_category, coded, m_name, text);
    }
}
