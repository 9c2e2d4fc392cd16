/*
 * Registers a log sink that appends timestamped records to a mutex-guarded list until destruction.
 */
#include "Host/testing/TimedLog.h"

namespace Veltrano::Testing
{
    TimedLog::TimedLog(int level) : m_previousLevel(Log::g_globalLevel.exchange(level))
    {
        Log::flushHeld();
        m_sink = Log::addSink(
            [this, level](const Log::Record& record) {
                if (record.level < level)
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                // The clock is read under the lock, so times never decrease along the list.
                m_lines.push_back({std::chrono::steady_clock::now(), record});
            },
            false);
    }

    TimedLog::~TimedLog()
    {
        // The sink's lambda holds `this`, so it goes before the members.
        Log::removeSink(m_sink);
        Log::g_globalLevel = m_previousLevel;
    }

    std::vector<TimedLog::Line> TimedLog::lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
}
