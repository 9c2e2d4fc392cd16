// The log's one limit on lines that repeat. A line belongs to a key: the kind its caller names and the source
// it comes from (a connection, a transport, a decoder), or, for a line logged without a kind, its whole text,
// so that lines about different files or runs are never merged. The lines of a key go out as they come up to
// kFreeLines a window of kWindow; the others are held back and counted, and the count goes out as one line with
// the last of them when the window ends. Once a key has held lines back, each window lets one line through
// before it holds, for as long as the key keeps coming; a key that stays away a whole window starts afresh.
// Distinct keys never hold each other back.
//
// A line about one of the many things a source serves (a peer of a transport, a device name on a link) names
// that subject: it is keyed by its subject as well, and passes its source's gate for subjects first. The gate
// names new subjects and lets lines of its subjects through from two budgets that fill at a steady rate up to a
// burst: kNamedSubjects new subjects (kNamedSubjectsPerSecond more each second) and kGateLines lines
// (kGateLinesPerSecond). A subject it named stays named while it is among the last kRememberedSubjects it named
// or its key is in the table. A source has one gate for all the categories its lines come under: a thing that
// serves its clients through transports of its own passes their lines about those clients through its gate too.
// What the gate or a subject's own key holds back is counted by the gate, one count a window, with how many
// distinct subjects the lines were about: so the peers of ordinary use (ten in a second) are each named, and a
// flood of peers costs fewer than 100 lines in 8 s whatever their number, rate or how often each repeats.
//
// A line said once is said once for the life of the process, whatever comes after it.
//
// The table of keys is bounded: a new key that finds it full takes the place of a key used long ago, whose held
// count, if any, is written first; keys are never merged.
// Not thread-safe: the log calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Veltrano
{
    class LogRepeatLimit
    {
    public:
        using Clock = std::chrono::steady_clock;

        static constexpr int kFreeLines = 5;
        static constexpr Clock::duration kWindow = std::chrono::seconds(1);
        static constexpr size_t kMaxKeys = 512;
        static constexpr int kNamedSubjects = 12;
        static constexpr double kNamedSubjectsPerSecond = 1;
        static constexpr int kGateLines = 40;
        static constexpr double kGateLinesPerSecond = 5;
        static constexpr size_t kRememberedSubjects = 64;
        // The distinct subjects a count tells apart; beyond it, it says "at least".
        static constexpr size_t kCountedSubjects = 1024;
        // The ids said once that are remembered; beyond it, an id may be said again.
        static constexpr size_t kMaxOnceIds = 4096;

        // A line to write, as the log writes its own; `count` is the number of lines it stands for.
        struct Line
        {
            int level;
            std::string category;
            std::string text;
            uint64_t count;
        };

        // What a line is about beside its kind: one subject of its source. `subjects` is the word for them in a
        // count ("clients", "device names"); `name` the one this line names. Empty: the line has no subject.
        struct Subject
        {
            std::string_view subjects;
            std::string_view name;
        };

        // Whether the line goes out now; when not, it is counted. `kind` empty: the text is the kind. The counts
        // of windows that have ended by `now` are appended to `due` first (this line's key included), to be
        // written before it.
        bool admit(int level, const std::string& category, std::string_view kind, std::string_view source,
                   std::string_view text, Clock::time_point now, std::vector<Line>& due, Subject subject = {});

        // Whether the line of `id` goes out: only the first time.
        bool admitOnce(const std::string& category, std::string_view id);

        // Appends the counts of the windows that have ended by `now` (with `all`, of every window) to `due`.
        void takeDue(Clock::time_point now, std::vector<Line>& due, bool all = false);

        // Forgets every window, as if no line had come (the ids said once stay said).
        void restart();

        // The keys with lines held back.
        uint64_t heldKeys() const { return m_heldKeys; }

        // The keys the table keeps now.
        size_t keys() const { return m_entries.size(); }

        // When the first held-back count falls due; none while nothing is held back.
        std::optional<Clock::time_point> nextDue() const;

        // The line that stands for `count` held-back lines whose last one was `last`.
        static std::string summary(uint64_t count, const std::string& last);

    private:
        // A gate's own state: the subjects it named, and those it held back in its window.
        struct Gate
        {
            std::string subjects;
            std::deque<std::string> named;
            // The budgets, filled up to `refilled`.
            double namings = kNamedSubjects;
            double lines = kGateLines;
            Clock::time_point refilled;
            void refill(Clock::time_point now);
            std::unordered_set<uint64_t> held;
        };

        struct Entry
        {
            std::string key;
            int level = 0;
            std::string category;
            Clock::time_point windowEnd;
            int passed = 0;
            // Whether the key has held lines back and kept coming since: this window lets only one through.
            bool busy = false;
            bool heldInWindow = false;
            uint64_t held = 0;
            std::string lastHeld;
            std::unique_ptr<Gate> gate;
        };
        // Least recently used first: the table's order of eviction.
        using Entries = std::list<Entry>;

        Entry& entryFor(std::string key, Clock::time_point now, std::vector<Line>& due);
        // Whether the key is flooding: a line of it would be held back, or let through alone, if it came now.
        static bool stillLimited(const Entry& entry, Clock::time_point now);
        // Starts a new window when the last one has ended; the count of the ended one goes to `due`.
        void roll(Entry& entry, Clock::time_point now, std::vector<Line>& due);
        // Counts a line held back.
        void hold(Entry& entry, int level, const std::string& category, std::string_view text);
        bool admitTo(Entry& entry, int level, const std::string& category, std::string_view text,
                     Clock::time_point now, std::vector<Line>& due);
        void takeCount(Entry& entry, std::vector<Line>& due);

        Entries m_entries;
        // Views of the entries' own keys.
        std::unordered_map<std::string_view, Entries::iterator> m_index;
        std::unordered_set<std::string> m_saidOnce;
        uint64_t m_heldKeys = 0;  // entries with a count to write
    };
}
