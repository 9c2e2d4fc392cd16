#include "Host/core/LogRepeatLimit.h"

#include <algorithm>
#include <utility>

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

        // Kinds and texts start apart, so that no text can pose as another's key.
        std::string keyOf(int level, const std::string& category, std::string_view kind, std::string_view source,
                          std::string_view subject, std::string_view text)
        {
            std::string key(1, kind.empty() ? 't' : 'k');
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

        // The word for one of a source's peers: its word for them is a plural ("clients", "peers").
        std::string_view singular(std::string_view peers)
        {
            return peers.size() > 1 && peers.back() == 's' ? peers.substr(0, peers.size() - 1) : peers;
        }

        std::string lines(uint64_t count)
        {
            return std::to_string(count) + (count == 1 ? " line" : " lines");
        }
    }

    std::string LogRepeatLimit::summary(uint64_t count, const std::string& last)
    {
        return std::to_string(count) + " similar lines held back, the last: " + last;
    }

    void LogRepeatLimit::Budget::refill(Clock::time_point now, double burst, double perSecond)
    {
        if (now > refilled)
        {
            const double seconds = std::chrono::duration<double>(now - refilled).count();
            left = std::min(burst, left + seconds * perSecond);
            refilled = now;
        }
    }

    bool LogRepeatLimit::admit(int level, const std::string& category, std::string_view kind,
                               std::string_view source, std::string_view text, Clock::time_point now,
                               std::vector<Line>& due, Subject subject)
    {
        // Only a source that names its peers has a gate: a line without a kind is its text, and a kind without a
        // source is one for the process.
        if (kind.empty() || source.empty() || subject.subjects.empty())
            return admitTo(entryFor(keyOf(level, category, kind, source, subject.name, text), now, due), level,
                           category, text, now, due);
        Gate& gate = gateFor(source, subject.subjects, now, due);
        return admitThroughGate(level, category, keyOf(level, category, kind, source, subject.name, text), text, now,
                                due, gate, subject.name);
    }

    LogRepeatLimit::Gate& LogRepeatLimit::gateFor(std::string_view source, std::string_view subjects,
                                                  Clock::time_point now, std::vector<Line>& due)
    {
        const auto found = m_gateIndex.find(source);
        Gate* gate = nullptr;
        if (found != m_gateIndex.end())
        {
            m_gates.splice(m_gates.end(), m_gates, found->second);
            gate = &*found->second;
        }
        else
        {
            if (m_gates.size() >= kMaxGates)
            {
                Gate& leaving = m_gates.front();
                if (leaving.held.count > 0)
                    takeCount(leaving, due);
                m_gateIndex.erase(leaving.source);
                m_gates.pop_front();
            }
            m_gates.emplace_back();
            gate = &m_gates.back();
            gate->source.assign(source);
            gate->namings = {double(kNamedSubjects), now};
            gate->lines = {double(kGateLines), now};
            gate->self = {double(kPeerLines), now};
            m_gateIndex.emplace(gate->source, std::prev(m_gates.end()));
        }
        if (gate->subjects != subjects)
            gate->subjects.assign(subjects);
        rollGate(*gate, now, due);
        gate->namings.refill(now, kNamedSubjects, kNamedSubjectsPerSecond);
        gate->lines.refill(now, kGateLines, kGateLinesPerSecond);
        return *gate;
    }

    bool LogRepeatLimit::admitThroughGate(int level, const std::string& category, std::string key,
                                          std::string_view text, Clock::time_point now, std::vector<Line>& due,
                                          Gate& gate, std::string_view peer)
    {
        Budget* share = &gate.self;
        bool known = peer.empty();
        if (!known)
        {
            const auto found = gate.peerIndex.find(peer);
            if (found != gate.peerIndex.end())
            {
                known = true;
                gate.peers.splice(gate.peers.end(), gate.peers, found->second);
                share = &found->second->share;
            }
            else
                share = nullptr; // a peer named now starts with its whole share
        }
        if (share)
            share->refill(now, kPeerLines, kPeerLinesPerSecond);

        bool passes = known || gate.namings.left >= 1;
        Entry* entry = findEntry(key);
        if (entry)
        {
            m_entries.splice(m_entries.end(), m_entries, m_index.find(entry->key)->second);
            roll(*entry, now, due);
            if (entry->passed >= (entry->busy ? 1 : kFreeLines))
            {
                entry->heldInWindow = true;
                passes = false;
            }
        }
        // A share that has spent half of its lines leaves the gate's reserve to the others; a peer named now
        // starts with its whole share.
        const double reserved = share && share->left < kPeerLines / 2.0 ? kReservedGateLines : 0;
        passes = passes && (!share || share->left >= 1) && gate.lines.left >= 1 + reserved;
        if (passes)
        {
            if (!known)
            {
                gate.namings.left -= 1;
                if (gate.peers.size() >= kRememberedSubjects)
                {
                    // The peer whose last line came longest ago is forgotten: a thousand peers were named since.
                    gate.peerIndex.erase(gate.peers.front().name);
                    gate.peers.pop_front();
                }
                gate.peers.push_back({std::string(peer), {double(kPeerLines), now}});
                gate.peerIndex.emplace(gate.peers.back().name, std::prev(gate.peers.end()));
                share = &gate.peers.back().share;
            }
            share->left -= 1;
            gate.lines.left -= 1;
            if (!entry)
            {
                entry = &entryFor(std::move(key), now, due);
                roll(*entry, now, due);
            }
            ++entry->passed;
            return true;
        }
        // Whatever held it, the gate counts it: one count a window for all of the source's lines.
        if (!peer.empty())
        {
            ++gate.heldAboutPeers;
            const auto counted = gate.heldBy.find(std::string(peer));
            if (counted != gate.heldBy.end())
                ++counted->second;
            else if (gate.heldBy.size() < kCountedSubjects)
                gate.heldBy.emplace(std::string(peer), 1);
        }
        hold(gate.held, level, category, text);
        return false;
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

    LogRepeatLimit::Entry* LogRepeatLimit::findEntry(const std::string& key)
    {
        const auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &*found->second;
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
            if (leaving->held.count > 0)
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
        return entry.held.count > 0 || ((entry.heldInWindow || entry.busy) && now < entry.held.windowEnd + kWindow);
    }

    void LogRepeatLimit::roll(Entry& entry, Clock::time_point now, std::vector<Line>& due)
    {
        if (now < entry.held.windowEnd)
            return;
        if (entry.held.count > 0)
            takeCount(entry, due);
        // A key that has held lines back stays limited while it keeps coming, even a window with one line
        // only (a churning peer's errors come in uneven bursts); one that stayed away for a whole window
        // starts afresh.
        entry.busy = (entry.heldInWindow || entry.busy) && now < entry.held.windowEnd + kWindow;
        entry.heldInWindow = false;
        entry.passed = 0;
        entry.held.windowEnd = now + kWindow;
    }

    void LogRepeatLimit::rollGate(Gate& gate, Clock::time_point now, std::vector<Line>& due)
    {
        if (now < gate.held.windowEnd)
            return;
        if (gate.held.count > 0)
            takeCount(gate, due);
        gate.held.windowEnd = now + kWindow;
    }

    void LogRepeatLimit::hold(Held& held, int level, const std::string& category, std::string_view text)
    {
        if (held.count == 0)
        {
            ++m_heldKeys;
            held.level = level;
        }
        else
            held.level = std::max(held.level, level); // a gate holds lines of several levels
        if (held.category != category)
            held.category = category;
        ++held.count;
        held.last.assign(text);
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
        entry.heldInWindow = true;
        hold(entry.held, level, category, text);
        return false;
    }

    void LogRepeatLimit::takeDue(Clock::time_point now, std::vector<Line>& due, bool all)
    {
        if (m_heldKeys == 0)
            return;
        for (Gate& gate : m_gates)
            if (gate.held.count > 0 && (all || now >= gate.held.windowEnd))
                takeCount(gate, due);
        for (Entry& entry : m_entries)
            if (entry.held.count > 0 && (all || now >= entry.held.windowEnd))
                takeCount(entry, due);
    }

    void LogRepeatLimit::restart()
    {
        m_index.clear();
        m_entries.clear();
        m_gateIndex.clear();
        m_gates.clear();
        m_heldKeys = 0;
    }

    size_t LogRepeatLimit::rememberedSubjects() const
    {
        size_t peers = 0;
        for (const Gate& gate : m_gates)
            peers += gate.peers.size();
        return peers;
    }

    std::optional<LogRepeatLimit::Clock::time_point> LogRepeatLimit::nextDue() const
    {
        std::optional<Clock::time_point> next;
        if (m_heldKeys == 0)
            return next;
        for (const Gate& gate : m_gates)
            if (gate.held.count > 0 && (!next || gate.held.windowEnd < *next))
                next = gate.held.windowEnd;
        for (const Entry& entry : m_entries)
            if (entry.held.count > 0 && (!next || entry.held.windowEnd < *next))
                next = entry.held.windowEnd;
        return next;
    }

    void LogRepeatLimit::takeCount(Entry& entry, std::vector<Line>& due)
    {
        Held& held = entry.held;
        // A single held line goes out as itself.
        std::string text = held.count == 1 ? held.last : summary(held.count, held.last);
        due.push_back({held.level, held.category, std::move(text), held.count});
        held.count = 0;
        // Gives the memory back: a held text may be long, and most keys never hold again.
        std::string().swap(held.last);
        --m_heldKeys;
    }

    void LogRepeatLimit::takeCount(Gate& gate, std::vector<Line>& due)
    {
        Held& held = gate.held;
        std::string text;
        if (gate.heldAboutPeers == 0)
            text = held.count == 1 ? held.last : summary(held.count, held.last);
        else
        {
            // How many lines, about how many peers, and who had most: a flood says who and how wide it was.
            std::vector<std::pair<std::string_view, uint64_t>> top(gate.heldBy.begin(), gate.heldBy.end());
            const size_t named = std::min(top.size(), kNamedInCount);
            std::partial_sort(top.begin(), top.begin() + long(named), top.end(),
                              [](const auto& a, const auto& b)
                              { return a.second != b.second ? a.second > b.second : a.first < b.first; });
            const std::string atLeast = gate.heldBy.size() >= kCountedSubjects ? "at least " : "";
            std::string who = " (";
            for (size_t i = 0; i < named; ++i)
            {
                if (i > 0)
                    who += ", ";
                who += top[i].first;
                who += ": ";
                who += std::to_string(top[i].second);
            }
            if (top.size() > named)
                who += " and " + atLeast + std::to_string(top.size() - named) + " more";
            who += ')';
            const std::string peers = atLeast + std::to_string(gate.heldBy.size()) + " " +
                                      std::string(gate.heldBy.size() == 1 ? singular(gate.subjects) : gate.subjects);
            if (gate.heldAboutPeers == held.count)
                text = lines(held.count) + " about " + peers + " held back" + who;
            else
                text = lines(held.count) + " held back, " + std::to_string(gate.heldAboutPeers) + " of them about " +
                       peers + who;
            text += ", the last: " + held.last;
            gate.heldBy.clear();
            gate.heldAboutPeers = 0;
        }
        due.push_back({held.level, held.category, std::move(text), held.count});
        held.count = 0;
        std::string().swap(held.last);
        --m_heldKeys;
    }
}
