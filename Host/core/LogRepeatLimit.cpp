#include "Host/core/LogRepeatLimit.h"

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        // How many of the keys used longest ago a new key looks at for one to take the place of.
        constexpr int kEvictionLook = 8;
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

        void append(std::string& key, std::string_view part)
        {
            key += part;
            key += '\0';
        }

        std::string bounded(std::string key)
        {
            if (key.size() > kMaxKeyBytes)
            {
                const std::string hash = std::to_string(fnv1a(key));
                key.resize(kMaxKeyBytes);
                key += '\0';
                key += hash;
            }
            return key;
        }

        // Kinds, gates and subjects start apart, so that no text can pose as another's key.
        std::string keyOf(int level, const std::string& category, std::string_view kind, std::string_view source,
                          std::string_view subject, std::string_view text)
        {
            std::string key(1, kind.empty() ? 't' : subject.empty() ? 'k' : 's');
            append(key, std::to_string(level));
            append(key, category);
            if (kind.empty())
                key += text;
            else
            {
                append(key, kind);
                append(key, source);
                key += subject;
            }
            return bounded(std::move(key));
        }

        // A source's gate is one whatever category its lines are logged under; only a kind that is one for the
        // process (no source) is told apart by its category.
        std::string gateKeyOf(const std::string& category, std::string_view subjects, std::string_view source)
        {
            std::string key(1, 'g');
            append(key, subjects);
            if (source.empty())
                key += category;
            else
                key += source;
            return bounded(std::move(key));
        }
    }

    std::string LogRepeatLimit::summary(uint64_t count, const std::string& last)
    {
        return std::to_string(count) + " similar lines held back, the last: " + last;
    }

    bool LogRepeatLimit::admit(int level, const std::string& category, std::string_view kind,
                               std::string_view source, std::string_view text, Clock::time_point now,
                               std::vector<Line>& due, Subject subject)
    {
        // A subject is one of its source's: without a kind, the text is the key already.
        if (kind.empty() || subject.name.empty())
            return admitTo(entryFor(keyOf(level, category, kind, source, {}, text), now, due), level, category,
                           text, now, due);
        std::string key = keyOf(level, category, kind, source, subject.name, text);
        Entry& gate = entryFor(gateKeyOf(category, subject.subjects, source), now, due);
        if (!gate.gate)
        {
            gate.gate = std::make_unique<Gate>();
            gate.gate->subjects.assign(subject.subjects);
            gate.gate->refilled = now;
        }
        roll(gate, now, due);
        Gate& subjects = *gate.gate;
        subjects.refill(now);
        bool passes = true;
        const bool known = m_index.count(key) > 0 ||
                           std::find(subjects.named.begin(), subjects.named.end(), subject.name) != subjects.named.end();
        if (!known)
        {
            passes = subjects.namings >= 1;
            if (passes)
            {
                subjects.namings -= 1;
                subjects.named.emplace_back(subject.name);
                if (subjects.named.size() > kRememberedSubjects)
                    subjects.named.pop_front();
            }
        }
        // The gate was used last: the room a new key makes is never its.
        Entry* entry = nullptr;
        if (passes)
        {
            entry = &entryFor(std::move(key), now, due);
            roll(*entry, now, due);
            passes = entry->passed < (entry->busy ? 1 : kFreeLines);
            if (!passes)
                entry->heldInWindow = true;
        }
        if (passes && subjects.lines >= 1)
        {
            ++entry->passed;
            subjects.lines -= 1;
            return true;
        }
        // Whatever held it, the gate counts it: one count a window for all of the source's subjects.
        if (subjects.held.size() < kCountedSubjects)
            subjects.held.insert(fnv1a(subject.name));
        hold(gate, level, category, text);
        return false;
    }

    void LogRepeatLimit::Gate::refill(Clock::time_point now)
    {
        if (now > refilled)
        {
            const double seconds = std::chrono::duration<double>(now - refilled).count();
            namings = std::min<double>(kNamedSubjects, namings + seconds * kNamedSubjectsPerSecond);
            lines = std::min<double>(kGateLines, lines + seconds * kGateLinesPerSecond);
        }
        refilled = now;
    }

    bool LogRepeatLimit::admitOnce(const std::string& category, std::string_view id)
    {
        std::string key = category;
        key += '\0';
        key += id;
        if (m_saidOnce.count(key))
            return false;
        // Beyond the bound an id may be said again: memory stays bounded, and nothing goes unsaid.
        if (m_saidOnce.size() < kMaxOnceIds)
            m_saidOnce.insert(std::move(key));
        return true;
    }

    LogRepeatLimit::Entry& LogRepeatLimit::entryFor(std::string key, Clock::time_point now, std::vector<Line>& due)
    {
        const auto found = m_index.find(key);
        if (found != m_index.end())
        {
            // The most recently used goes last.
            m_entries.splice(m_entries.end(), m_entries, found->second);
            return *found->second;
        }
        if (m_entries.size() >= kMaxKeys)
        {
            // A key used long ago makes room, its count written first: one that would still be limited if it
            // came now is passed over for one that would not, among the few used longest ago, so that a flood
            // gets no fresh burst from a table others keep full.
            auto leaving = m_entries.begin();
            int looked = 0;
            for (auto it = m_entries.begin(); it != m_entries.end() && looked < kEvictionLook; ++it, ++looked)
            {
                if (!stillLimited(*it, now))
                {
                    leaving = it;
                    break;
                }
            }
            if (leaving->held > 0)
                takeCount(*leaving, due);
            m_index.erase(leaving->key);
            m_entries.erase(leaving);
        }
        m_entries.emplace_back();
        Entry& entry = m_entries.back();
        entry.key = std::move(key);
        m_index.emplace(entry.key, std::prev(m_entries.end()));
        return entry;
    }

    bool LogRepeatLimit::stillLimited(const Entry& entry, Clock::time_point now)
    {
        return entry.held > 0 || ((entry.heldInWindow || entry.busy) && now < entry.windowEnd + kWindow);
    }

    void LogRepeatLimit::roll(Entry& entry, Clock::time_point now, std::vector<Line>& due)
    {
        if (now < entry.windowEnd)
            return;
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

    void LogRepeatLimit::hold(Entry& entry, int level, const std::string& category, std::string_view text)
    {
        if (entry.held == 0)
        {
            ++m_heldKeys;
            entry.level = level;
        }
        else
            entry.level = std::max(entry.level, level);  // a gate holds lines of several levels
        if (entry.category != category)
            entry.category = category;
        ++entry.held;
        entry.heldInWindow = true;
        entry.lastHeld.assign(text);
    }

    bool LogRepeatLimit::admitTo(Entry& entry, int level, const std::string& category, std::string_view text,
                                 Clock::time_point now, std::vector<Line>& due)
    {
        roll(entry, now, due);
        if (entry.passed < (entry.busy ? 1 : kFreeLines))
        {
            ++entry.passed;
            return true;
        }
        hold(entry, level, category, text);
        return false;
    }

    void LogRepeatLimit::takeDue(Clock::time_point now, std::vector<Line>& due, bool all)
    {
        if (m_heldKeys == 0)
            return;
        for (Entry& entry : m_entries)
            if (entry.held > 0 && (all || now >= entry.windowEnd))
                takeCount(entry, due);
    }

    void LogRepeatLimit::restart()
    {
        m_index.clear();
        m_entries.clear();
        m_heldKeys = 0;
    }

    std::optional<LogRepeatLimit::Clock::time_point> LogRepeatLimit::nextDue() const
    {
        std::optional<Clock::time_point> next;
        if (m_heldKeys == 0)
            return next;
        for (const Entry& entry : m_entries)
            if (entry.held > 0 && (!next || entry.windowEnd < *next))
                next = entry.windowEnd;
        return next;
    }

    void LogRepeatLimit::takeCount(Entry& entry, std::vector<Line>& due)
    {
        std::string text;
        if (entry.gate)
        {
            // How many lines, about how many of the source's subjects: a flood of peers says how wide it was.
            const size_t subjects = entry.gate->held.size();
            text = std::to_string(entry.held) + (entry.held == 1 ? " line" : " lines") + " about " +
                   (subjects >= kCountedSubjects ? "at least " : "") + std::to_string(subjects) + " " +
                   entry.gate->subjects + " held back, the last: " + entry.lastHeld;
            entry.gate->held.clear();
        }
        else
            // A single held line goes out as itself.
            text = entry.held == 1 ? entry.lastHeld : summary(entry.held, entry.lastHeld);
        due.push_back({entry.level, entry.category, std::move(text), entry.held});
        entry.held = 0;
        // Gives the memory back: a held text may be long, and most keys never hold again.
        std::string().swap(entry.lastHeld);
        --m_heldKeys;
    }
}
