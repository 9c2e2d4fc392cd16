#include "Host/app/ErrorLog.h"

#include "Host/core/LogObservers.h"

namespace Veltrano
{
    namespace
    {
        constexpr int kErrorLevel = 4;
    } // namespace

    ErrorLog::ErrorLog()
    {
        // The observer runs on the logging thread: it only copies the message.
        m_observer = LogObservers::add(
            [this](const Log::Record& record)
            {
                // FFmpeg's own lines judge one library call, which its caller may recover from (an encoder
                // tried before the next one); the caller logs its own error when the work really fails.
                if (record.level < kErrorLevel || record.category == "FFmpeg")
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                const size_t sequence = ++m_sequence;
                const auto owner = record.owner ? m_owners.find(record.owner) : m_owners.end();
                if (owner == m_owners.end())
                    return;
                Errors& errors = m_runs[owner->second];
                ++errors.count;
                errors.last = record.message;
                errors.sequence = sequence;
            });
    }

    ErrorLog::~ErrorLog()
    {
        LogObservers::remove(m_observer);
    }

    void ErrorLog::own(const void* owner, int run)
    {
        if (!owner)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_owners[owner] = run;
    }

    ErrorLog::Errors ErrorLog::errorsOf(int run) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_runs.find(run);
        return it == m_runs.end() ? Errors{} : it->second;
    }

    size_t ErrorLog::sequence() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sequence;
    }
} // namespace Veltrano
