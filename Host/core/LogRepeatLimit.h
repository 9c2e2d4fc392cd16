// The log's own limit on lines that repeat, a safety net under the limits of the places that know their lines:
// lines of one level, category and shape (the text with its numbers and quoted parts taken out) go out as
// they come up to kFreeLines a window of kWindow; the others are held back and counted, and the count goes out
// as one line with the last of them when the window ends. While a shape keeps coming, the next windows let one
// line through before they hold; a shape that stays away a whole window starts afresh. Distinct shapes never
// hold each other back, and the table of shapes is bounded: when it is full of shapes still in use, a new
// shape's lines go out unlimited.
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
        static constexpr size_t kMaxShapes = 512;

        // A line to write, as the log writes its own.
        struct Line
        {
            int level;
            std::string category;
            std::string text;
        };

        // Whether the line goes out now; when not, it is counted. The counts of windows that have ended by
        // `now` are appended to `due` first (this line's shape included), to be written before it.
        bool admit(int level, const std::string& category, std::string_view text, Clock::time_point now,
                   std::vector<Line>& due);

        // Appends the counts of the windows that have ended by `now` (with `all`, of every window) to `due`.
        void takeDue(Clock::time_point now, std::vector<Line>& due, bool all = false);

        // The shapes with lines held back.
        uint64_t heldShapes() const { return m_heldShapes; }

        // When the first held-back count falls due; none while nothing is held back.
        std::optional<Clock::time_point> nextDue() const;

        // The shape of a text: a hash of it with every run of digits (with the letters, dots and "x" that
        // follow the digit, as in 0x1f, 1.5 or 127.0.0.1) and every quoted part ('...' or "..." opened after a
        // blank or punctuation) standing as one mark.
        static uint64_t shapeOf(std::string_view text);

        // The line that stands for `count` held-back lines whose last one was `last`.
        static std::string summary(uint64_t count, const std::string& last);

    private:
        struct Shape
        {
            int level = 0;
            std::string category;
            Clock::time_point windowEnd;
            int passed = 0;
            // Whether the window before this one held lines back: this one lets only one through.
            bool busy = false;
            bool heldInWindow = false;
            uint64_t held = 0;
            std::string lastHeld;
        };

        void takeCount(Shape& shape, std::vector<Line>& due);
        // Makes room for a new shape; false when every shape is still in use.
        bool makeRoom(Clock::time_point now, std::vector<Line>& due);

        std::unordered_map<uint64_t, Shape> m_shapes;
        uint64_t m_heldShapes = 0;  // shapes with a count to write
        Clock::time_point m_nextSweep;
    };
}
