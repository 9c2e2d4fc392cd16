// The figures are summed under the lock; the report line is built and logged after it is released, so a
// log sink that is slow never holds a timed thread.
#include "Host/core/LoggingTimer.h"

#include "Host/core/Log.h"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <sstream>

namespace Veltrano
{
    // The interval of the first report counts from here, not from the first run.
    LoggingTimer::LoggingTimer(std::string name, std::string category, bool flag, int logLevel, bool flag2)
        : m_name(std::move(name)),
          m_category(std::move(category)),
          m_flag(flag),
          m_logLevel(logLevel),
          m_flag2(flag2),
          m_lastReport(std::chrono::steady_clock::now())
    {
    }

    void LoggingTimer::addRun(std::chrono::steady_clock::duration duration, int intervalMs)
    {
        const double ms = std::chrono::duration<double, std::milli>(duration).count();
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::string> report;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_calls;
            m_totalMs += ms;
            m_maxMs = std::max(m_maxMs, ms);
            // The current run is already in the sums, so m_calls is at least 1 in the division
            // below. A negative interval counts as 0 and reports after every run. Runs of 2 ms and
            // 4 ms read "2 calls, mean 3.000 ms, max 4.000 ms".
            if (now - m_lastReport >= std::chrono::milliseconds(std::max(intervalMs, 0)))
            {
                std::ostringstream text;
                text << m_name << ": " << m_calls << " calls, mean " << std::fixed << std::setprecision(3)
                     << m_totalMs / static_cast<double>(m_calls) << " ms, max " << m_maxMs << " ms";
                report = text.str();
                // Reset under the same lock that read the figures, so that a run on another thread
                // is neither lost nor counted in two reports.
                m_calls = 0;
                m_totalMs = 0.0;
                m_maxMs = 0.0;
                m_lastReport = now;
            }
        }
        if (report)
            VELTRANO_LOG(m_logLevel, m_category, *report);
    }

    // Keeps a pointer to the timer, which must therefore outlive this object or its end().
    LoggingTimer::ScopedTimer::ScopedTimer(LoggingTimer& timer, int intervalMs)
        : m_timer(&timer), m_intervalMs(intervalMs), m_start(std::chrono::steady_clock::now())
    {
    }

    LoggingTimer::ScopedTimer::~ScopedTimer() { end(); }

    void LoggingTimer::ScopedTimer::end()
    {
        if (!m_timer)
            return;
        // Clearing the pointer marks the run as ended, so the destructor adds nothing after an
        // explicit end().
        LoggingTimer* timer = m_timer;
        m_timer = nullptr;
        timer->addRun(std::chrono::steady_clock::now() - m_start, m_intervalMs);
    }
}
