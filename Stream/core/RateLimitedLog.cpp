/*
 * Thins out a repeating log line by comparing a steady clock with the time of the last line. Both
 * log() and admit() go through passes(), which either lets a text go or counts it and remembers it
 * as the latest. The next text let through, or flush(), turns that count into a summary and clears
 * it. Each path decides and updates the state under the mutex, builds its line in a local string
 * and writes it after unlocking.
 */
#include "Stream/core/RateLimitedLog.h"

#include "Host/core/Log.h"

#include <utility>

namespace Veltrano
{
    RateLimitedLog::RateLimitedLog(int level, std::string category, std::string what, Clock::duration interval)
        : m_level(level), m_category(std::move(category)), m_what(std::move(what)), m_interval(interval)
    {
    }

    std::string RateLimitedLog::summary(uint64_t count, const std::string& what, const std::string& last)
    {
        return std::to_string(count) + " " + what + " since the last line, the last: " + last;
    }

    // The first text passes, as there is no last line yet. With a 1 s interval, a text 999 ms
    // after the last line is held back and one at exactly 1 s passes.
    bool RateLimitedLog::passes(Clock::time_point now, const std::string& text)
    {
        if (m_lastLine && now - *m_lastLine < m_interval)
        {
            ++m_heldBack;
            m_lastHeldBack = text;
            return false;
        }
        return true;
    }

    RateLimitedLog::Outcome RateLimitedLog::admit(const std::string& text)
    {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const Clock::time_point now = Clock::now();
            if (!passes(now, text))
                return Outcome::HeldBack;
            // Stamped before the line is written, so a second thread arriving meanwhile is already
            // held back.
            m_lastLine = now;
            if (m_heldBack == 0)
                return Outcome::Free;
            // The + 1 counts this text itself: after 3 held back, the summary says 4.
            line = summary(m_heldBack + 1, m_what, text);
            m_heldBack = 0;
            m_lastHeldBack.clear();
        }
        write(line);
        return Outcome::Summarised;
    }

    void RateLimitedLog::log(const std::string& text)
    {
        // In the other two outcomes the text is already in the summary or counted.
        if (admit(text) == Outcome::Free)
            write(text);
    }

    bool RateLimitedLog::flush(bool force)
    {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_heldBack == 0)
                return false;
            const Clock::time_point now = Clock::now();
            if (!force && m_lastLine && now - *m_lastLine < m_interval)
                return true;
            // A single one is logged as itself.
            line = m_heldBack == 1 ? m_lastHeldBack : summary(m_heldBack, m_what, m_lastHeldBack);
            m_heldBack = 0;
            m_lastHeldBack.clear();
            // A flushed line starts a new interval too, even when forced.
            m_lastLine = now;
        }
        write(line);
        return false;
    }

    void RateLimitedLog::reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastLine.reset();
        m_heldBack = 0;
        m_lastHeldBack.clear();
    }

    uint64_t RateLimitedLog::heldBack() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldBack;
    }

    void RateLimitedLog::write(const std::string& line) const
    {
        VELTRANO_LOG(m_level, m_category, line);
    }
}
