// The log's one limit on lines that repeat. A line belongs to a key: the kind its caller names and the source
// it comes from (a connection, a transport, a decoder), or, for a line logged without a kind, its whole text,
// so that lines about different files or runs are never merged. The lines of a key go out as they come up to
// kFreeLines a window of kWindow; the others are held back and counted, and the count goes out as one line with
// the last of them when the window ends. Once a key has held lines back, each window lets one line through
// before it holds, for as long as the key keeps coming; a key that stays away a whole window starts afresh.
// Distinct keys never hold each other back.
//
// A source that names the word for its peers (Subject::subjects: "clients", "peers") has a gate that every line
// of the source passes, whatever its kind or category, so that all of its kinds together keep one bound: the gate
// lets kGateLines lines through at once and kGateLinesPerSecond more each second, and writes what it and its keys
// hold back as one count a window. A line of such a source is about one of its peers (named by its address, so
// that the connections of one address are one peer) or about the source itself (no name), and each of those has a
// share of the gate of its own (kPeerLines at once, kPeerLinesPerSecond more each second): one peer spending its
// share spends no other's, and the gate's last kReservedGateLines are kept for shares that have spent little. A
// peer is named at its first line while the gate names kNamedSubjects new ones at once and
// kNamedSubjectsPerSecond more a second; its lines are limited by kind and peer as well. A named peer
// stays named until kRememberedSubjects other peers were named after its last line. A count says how many peers
// its lines were about and names the (up to) kNamedInCount with most lines. So the peers of ordinary use (ten in
// a second) are each named, a flood of one address leaves the others their lines, and a source writes fewer than
// 100 lines in 8 s whatever its peers do: at most kGateLines, kGateLinesPerSecond a second and a count a window.
//
// A line said once is said once for the life of the process, whatever comes after it.
//
// The tables of keys, gates and the peers each gate names are bounded: a new key that finds its table full takes
// the place of one used long ago, whose held count, if any, is written first; keys are never merged.
// Not thread-safe: the log calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
        static constexpr size_t kMaxGates = 256;
        static constexpr int kNamedSubjects = 12;
        static constexpr double kNamedSubjectsPerSecond = 1;
        static constexpr int kGateLines = 40;
        static constexpr double kGateLinesPerSecond = 5;
        static constexpr int kPeerLines = 20;
        // Two shares spent at once (one address's flood and the lines about the source that it causes, a run's
        // start and stop) leave the gate a line a second for every other address.
        static constexpr double kPeerLinesPerSecond = 2;
        // The gate's last lines are kept for a share that has spent less than half of its lines at once (a peer
        // that comes or talks now and then): shares that flood cannot together empty the gate at a flood's onset
        // and leave a client that comes a moment later nothing for its connect and leave.
        static constexpr int kReservedGateLines = 10;
        static constexpr size_t kRememberedSubjects = 1024;
        // The distinct subjects a count tells apart; beyond it, it says "at least".
        static constexpr size_t kCountedSubjects = 1024;
        // The subjects a count names.
        static constexpr size_t kNamedInCount = 3;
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

        // What a line is about beside its kind. `subjects` is the word for its source's peers in a count
        // ("clients"): a source that names it passes all its lines through its gate. `name` the peer this line is
        // about (its address); empty: the source itself.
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

        // The keys and gates with lines held back.
        uint64_t heldKeys() const { return m_heldKeys; }

        // The keys the table keeps now.
        size_t keys() const { return m_entries.size(); }
        // The gates kept now, and the peers they remember in all: what the limit's memory grows with.
        size_t gates() const { return m_gates.size(); }
        size_t rememberedSubjects() const;

        // When the first held-back count falls due; none while nothing is held back.
        std::optional<Clock::time_point> nextDue() const;

        // The line that stands for `count` held-back lines whose last one was `last`.
        static std::string summary(uint64_t count, const std::string& last);

    private:
        // Lines that fill at a steady rate up to a burst.
        struct Budget
        {
            double left;
            Clock::time_point refilled;
            void refill(Clock::time_point now, double burst, double perSecond);
        };

        struct Peer
        {
            std::string name;
            Budget share;
        };

        // What a key or a gate holds back in its window.
        struct Held
        {
            Clock::time_point windowEnd;
            int level = 0;
            std::string category;
            uint64_t count = 0;
            std::string last;
        };

        struct Gate
        {
            std::string source;
            std::string subjects;
            Budget namings;
            Budget lines;
            Budget self;
            // The peers named, the one whose line came last at the end.
            std::list<Peer> peers;
            std::unordered_map<std::string_view, std::list<Peer>::iterator> peerIndex;
            Held held;
            // The lines held back in this window, by peer; `heldAboutPeers` in all, more than these when the
            // table was full.
            std::unordered_map<std::string, uint64_t> heldBy;
            uint64_t heldAboutPeers = 0;
        };
        using Gates = std::list<Gate>;

        struct Entry
        {
            std::string key;
            int passed = 0;
            // Whether the key has held lines back and kept coming since: this window lets only one through.
            bool busy = false;
            bool heldInWindow = false;
            Held held;
        };
        // Least recently used first: the table's order of eviction.
        using Entries = std::list<Entry>;

        Entry& entryFor(std::string key, Clock::time_point now, std::vector<Line>& due);
        Entry* findEntry(const std::string& key);
        Gate& gateFor(std::string_view source, std::string_view subjects, Clock::time_point now,
                      std::vector<Line>& due);
        bool admitThroughGate(int level, const std::string& category, std::string key, std::string_view text,
                              Clock::time_point now, std::vector<Line>& due, Gate& gate, std::string_view peer);
        // Whether the key is flooding: a line of it would be held back, or let through alone, if it came now.
        static bool stillLimited(const Entry& entry, Clock::time_point now);
        // Starts a new window when the last one has ended; the count of the ended one goes to `due`.
        void roll(Entry& entry, Clock::time_point now, std::vector<Line>& due);
        void rollGate(Gate& gate, Clock::time_point now, std::vector<Line>& due);
        // Counts a line held back.
        void hold(Held& held, int level, const std::string& category, std::string_view text);
        bool admitTo(Entry& entry, int level, const std::string& category, std::string_view text,
                     Clock::time_point now, std::vector<Line>& due);
        void takeCount(Entry& entry, std::vector<Line>& due);
        void takeCount(Gate& gate, std::vector<Line>& due);

        Entries m_entries;
        // Views of the entries' own keys.
        std::unordered_map<std::string_view, Entries::iterator> m_index;
        Gates m_gates;
        std::unordered_map<std::string_view, Gates::iterator> m_gateIndex;
        std::unordered_set<std::string> m_saidOnce;
        uint64_t m_heldKeys = 0; // entries and gates with a count to write
    };
}
