/*
 * Binds a level, category, kind and source name once and sends each text to the log under them,
 * after a level check.
 */
#include "Host/core/LogKind.h"

#include "Host/core/Log.h"
#include "Host/core/LogSource.h"

#include <utility>

namespace Veltrano
{
    // The source is resolved to a name here and its pointer is not kept.
    LogKind::LogKind(int level, std::string category, std::string kind, const void* source)
        : m_level(level), m_category(std::move(category)), m_kind(std::move(kind)), m_source(LogSource::nameOf(source))
    {
    }

    bool LogKind::accepted() const
    {
        return m_level >= Log::g_globalLevel.load(std::memory_order_relaxed) && Log::isAccepted(m_level, m_category);
    }

    bool LogKind::log(const std::string& text) const
    {
        // A line below the level stops here and never enters the log's repeat limit.
        return accepted() && Log::logKeyed(m_level, m_category, m_kind, m_source, text);
    }

    bool LogKind::logAbout(std::string_view subjects, std::string_view subject, const std::string& text) const
    {
        return accepted() && Log::logAbout(m_level, m_category, m_kind, m_source, subjects, subject, text);
    }
}
