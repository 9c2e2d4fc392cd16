#include "Host/core/LogRepeatLimit.h"

namespace Veltrano
{
    namespace
    {
        constexpr uint64_t kFnvOffset = 1469598103934665603ull;
        constexpr uint64_t kFnvPrime = 1099511628211ull;
        // How often a full table looks for shapes it may forget: a flood of new shapes must not make every
        // line walk the table.
        constexpr auto kSweepInterval = std::chrono::milliseconds(100);

        void mix(uint64_t& hash, unsigned char byte)
        {
            hash ^= byte;
            hash *= kFnvPrime;
        }

        bool isDigit(char c) { return c >= '0' && c <= '9'; }
        bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
        bool continuesNumber(std::string_view text, size_t at)
        {
            const char c = text[at];
            if (isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X')
                return true;
            return c == '.' && at + 1 < text.size() && isDigit(text[at + 1]);
        }

        uint64_t shapeHash(uint64_t hash, std::string_view text)
        {
            for (size_t i = 0; i < text.size();)
            {
                const char c = text[i];
                if (isDigit(c))
                {
                    mix(hash, '#');
                    for (++i; i < text.size() && continuesNumber(text, i); ++i)
                    {
                    }
                    continue;
                }
                // A quote after a letter or digit is an apostrophe ("can't"), not the start of a quoted part.
                if ((c == '"' || c == '\'') && (i == 0 || !isAlnum(text[i - 1])))
                {
                    const size_t close = text.find(c, i + 1);
                    if (close != std::string_view::npos)
                    {
                        mix(hash, static_cast<unsigned char>(c));
                        mix(hash, static_cast<unsigned char>(c));
                        i = close + 1;
                        continue;
                    }
                }
                mix(hash, static_cast<unsigned char>(c));
                ++i;
            }
            return hash;
        }
    }

    uint64_t LogRepeatLimit::shapeOf(std::string_view text)
    {
        return shapeHash(kFnvOffset, text);
    }

    std::string LogRepeatLimit::summary(uint64_t count, const std::string& last)
    {
        return std::to_string(count) + " similar lines held back, the last: " + last;
    }

    bool LogRepeatLimit::admit(int level, const std::string& category, std::string_view text, Clock::time_point now,
                               std::vector<Line>& due)
    {
        uint64_t key = kFnvOffset;
        mix(key, static_cast<unsigned char>(level));
        for (char c : category)
            mix(key, static_cast<unsigned char>(c));
        mix(key, 0);
        key = shapeHash(key, text);

        auto found = m_shapes.find(key);
        if (found == m_shapes.end())
        {
            if (m_shapes.size() >= kMaxShapes && !makeRoom(now, due))
                return true;
            Shape shape;
            shape.level = level;
            shape.category = category;
            shape.windowEnd = now + kWindow;
            shape.passed = 1;
            m_shapes.emplace(key, std::move(shape));
            return true;
        }
        Shape& shape = found->second;
        if (now >= shape.windowEnd)
        {
            if (shape.held > 0)
                takeCount(shape, due);
            // A shape that held lines back in the window just ended is still coming; one that stayed away for
            // a whole window starts afresh.
            shape.busy = shape.heldInWindow && now < shape.windowEnd + kWindow;
            shape.heldInWindow = false;
            shape.passed = 0;
            shape.windowEnd = now + kWindow;
        }
        if (shape.passed < (shape.busy ? 1 : kFreeLines))
        {
            ++shape.passed;
            return true;
        }
        if (shape.held == 0)
            ++m_heldShapes;
        ++shape.held;
        shape.heldInWindow = true;
        shape.lastHeld.assign(text);
        return false;
    }

    void LogRepeatLimit::takeDue(Clock::time_point now, std::vector<Line>& due, bool all)
    {
        if (m_heldShapes == 0)
            return;
        for (auto& entry : m_shapes)
            if (entry.second.held > 0 && (all || now >= entry.second.windowEnd))
                takeCount(entry.second, due);
    }

    std::optional<LogRepeatLimit::Clock::time_point> LogRepeatLimit::nextDue() const
    {
        std::optional<Clock::time_point> next;
        if (m_heldShapes == 0)
            return next;
        for (const auto& entry : m_shapes)
            if (entry.second.held > 0 && (!next || entry.second.windowEnd < *next))
                next = entry.second.windowEnd;
        return next;
    }

    void LogRepeatLimit::takeCount(Shape& shape, std::vector<Line>& due)
    {
        // A single held line goes out as itself.
        due.push_back({shape.level, shape.category,
                       shape.held == 1 ? shape.lastHeld : summary(shape.held, shape.lastHeld)});
        shape.held = 0;
        // Gives the memory back: a held text may be long, and most shapes never hold again.
        std::string().swap(shape.lastHeld);
        --m_heldShapes;
    }

    bool LogRepeatLimit::makeRoom(Clock::time_point now, std::vector<Line>& due)
    {
        if (now < m_nextSweep)
            return false;
        m_nextSweep = now + kSweepInterval;
        takeDue(now, due);
        for (auto it = m_shapes.begin(); it != m_shapes.end();)
        {
            if (it->second.held == 0 && now >= it->second.windowEnd)
                it = m_shapes.erase(it);
            else
                ++it;
        }
        return m_shapes.size() < kMaxShapes;
    }
}
