#include "Host/core/LogRepeatLimit.h"

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        // How often a full table looks for keys it may forget: a flood of new keys must not make every line
        // walk the table.
        constexpr auto kSweepInterval = std::chrono::milliseconds(100);
        // A key longer than this keeps its start and a hash of the whole: a line's text may be long, and the
        // table keeps its keys.
        constexpr size_t kMaxKeyBytes = 256;

        uint64_t fnv1a(std::string_view text)
        {
            uint64_t hash = 1469598103934665603ull;
            for (const char c : text)
            {
                hash ^= static_cast<unsigned char>(c);
                hash *= 1099511628211ull;
            }
            return hash;
        }

        std::string keyOf(int level, const std::string& category, std::string_view kind, std::string_view source,
                          std::string_view text)
        {
            std::string key = std::to_string(level);
            key += '\0';
            key += category;
            key += '\0';
            if (kind.empty())
                key += text;
            else
            {
                key += kind;
                key += '\0';
                key += source;
            }
            if (key.size() > kMaxKeyBytes)
            {
                const std::string hash = std::to_string(fnv1a(key));
                key.resize(kMaxKeyBytes);
                key += '\0';
                key += hash;
            }
            return key;
        }
    }

    std::string LogRepeatLimit::summary(uint64_t count, const std::string& last)
    {
        return std::to_string(count) + " similar lines held back, the last: " + last;
    }

    bool LogRepeatLimit::admit(int level, const std::string& category, std::string_view kind,
                               std::string_view source, std::string_view text, Clock::time_point now,
                               std::vector<Line>& due)
    {
        std::string key = keyOf(level, category, kind, source, text);
        auto found = m_entries.find(key);
        if (found == m_entries.end())
        {
            if (m_entries.size() >= kMaxKeys && !makeRoom(now, due))
                return admitTo(m_overflow, level, category, text, now, due);
            found = m_entries.emplace(std::move(key), Entry()).first;
        }
        return admitTo(found->second, level, category, text, now, due);
    }

    bool LogRepeatLimit::admitTo(Entry& entry, int level, const std::string& category, std::string_view text,
                                 Clock::time_point now, std::vector<Line>& due)
    {
        if (now >= entry.windowEnd)
        {
            if (entry.held > 0)
                takeCount(entry, due);
            // A key that has held lines back stays limited while it keeps coming, even a window with one line
            // only (a churning peer's errors come in uneven bursts); one that stayed away for a whole window
            // starts afresh.
            entry.busy = (entry.heldInWindow || entry.busy) && now < entry.windowEnd + kWindow;
            entry.heldInWindow = false;
            entry.passed = 0;
            entry.windowEnd = now + kWindow;
        }
        if (entry.passed < (entry.busy ? 1 : kFreeLines))
        {
            ++entry.passed;
            return true;
        }
        // The overflow entry holds lines of several levels and categories: its count goes out at the highest
        // level held, under the category of the last.
        if (entry.held == 0)
        {
            ++m_heldKeys;
            entry.level = level;
        }
        else
            entry.level = std::max(entry.level, level);
        if (entry.category != category)
            entry.category = category;
        ++entry.held;
        entry.heldInWindow = true;
        entry.lastHeld.assign(text);
        return false;
    }

    void LogRepeatLimit::takeDue(Clock::time_point now, std::vector<Line>& due, bool all)
    {
        if (m_heldKeys == 0)
            return;
        if (m_overflow.held > 0 && (all || now >= m_overflow.windowEnd))
            takeCount(m_overflow, due);
        for (auto& entry : m_entries)
            if (entry.second.held > 0 && (all || now >= entry.second.windowEnd))
                takeCount(entry.second, due);
    }

    std::optional<LogRepeatLimit::Clock::time_point> LogRepeatLimit::nextDue() const
    {
        std::optional<Clock::time_point> next;
        if (m_heldKeys == 0)
            return next;
        if (m_overflow.held > 0)
            next = m_overflow.windowEnd;
        for (const auto& entry : m_entries)
            if (entry.second.held > 0 && (!next || entry.second.windowEnd < *next))
                next = entry.second.windowEnd;
        return next;
    }

    void LogRepeatLimit::takeCount(Entry& entry, std::vector<Line>& due)
    {
        // A single held line goes out as itself.
        due.push_back({entry.level, entry.category,
                       entry.held == 1 ? entry.lastHeld : summary(entry.held, entry.lastHeld), entry.held});
        entry.held = 0;
        // Gives the memory back: a held text may be long, and most keys never hold again.
        std::string().swap(entry.lastHeld);
        --m_heldKeys;
    }

    bool LogRepeatLimit::makeRoom(Clock::time_point now, std::vector<Line>& due)
    {
        if (now < m_nextSweep)
            return false;
        m_nextSweep = now + kSweepInterval;
        takeDue(now, due);
        for (auto it = m_entries.begin(); it != m_entries.end();)
        {
            // A key that held lines in its last window is still flooding: forgetting it would give it a fresh
            // burst.
            const Entry& entry = it->second;
            if (entry.held == 0 && now >= entry.windowEnd + (entry.heldInWindow ? kWindow : Clock::duration::zero()))
                it = m_entries.erase(it);
            else
                ++it;
        }
        return m_entries.size() < kMaxKeys;
    }
}
