// The log's one limit on lines that repeat. A line belongs to a key: the kind its caller names and the source
// it comes from (a connection, a transport, a decoder), or, for a line logged without a kind, its whole text,
// so that lines about different files, runs or peers are never merged. The lines of a key go out as they come
// up to kFreeLines a window of kWindow; the others are held back and counted, and the count goes out as one
// line with the last of them when the window ends. Once a key has held lines back, each window lets one line
// through before it holds, for as long as the key keeps coming; a key that stays away a whole window starts
// afresh. Distinct keys never hold each
// other back. The table of keys is bounded: when it is full of keys still in use, the lines of new keys share
// one overflow key and are limited together.
// Not thread-safe: the log calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

        // A line to write, as the log writes its own; `count` is the number of lines it stands for.
        struct Line
        {
            int level;
            std::string category;
            std::string text;
            uint64_t count;
        };

        // Whether the line goes out now; when not, it is counted. `kind` empty: the text is the kind. The counts
        // of windows that have ended by `now` are appended to `due` first (this line's key included), to be
        // written before it.
        bool admit(int level, const std::string& category, std::string_view kind, std::string_view source,
                   std::string_view text, Clock::time_point now, std::vector<Line>& due);

        // Appends the counts of the windows that have ended by `now` (with `all`, of every window) to `due`.
        void takeDue(Clock::time_point now, std::vector<Line>& due, bool all = false);

        // The keys with lines held back.
        uint64_t heldKeys() const { return m_heldKeys; }

        // When the first held-back count falls due; none while nothing is held back.
        std::optional<Clock::time_point> nextDue() const;

        // The line that stands for `count` held-back lines whose last one was `last`.
        static std::string summary(uint64_t count, const std::string& last);

    private:
        struct Entry
        {
            int level = 0;
            std::string category;
            Clock::time_point windowEnd;
            int passed = 0;
            // Whether the key has held lines back and kept coming since: this window lets only one through.
            bool busy = false;
            bool heldInWindow = false;
            uint64_t held = 0;
            std::string lastHeld;
        };

        bool admitTo(Entry& entry, int level, const std::string& category, std::string_view text,
                     Clock::time_point now, std::vector<Line>& due);
        void takeCount(Entry& entry, std::vector<Line>& due);
        // Makes room for a new key; false when every key is still in use.
        bool makeRoom(Clock::time_point now, std::vector<Line>& due);

        std::unordered_map<std::string, Entry> m_entries;
        // Shared by the new keys that find the table full.
        Entry m_overflow;
        uint64_t m_heldKeys = 0;  // entries with a count to write
        Clock::time_point m_nextSweep;
    };
}
