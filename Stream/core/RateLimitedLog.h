// One kind of log line that a peer can repeat at will (a packet that does not decode, a codec id that changes
// every packet, a client that resets before it is accepted): written at most once an interval, the lines in
// between held back and counted. The count reaches the log with the last held-back text, in the next line of
// the kind or through flush() once the interval has passed, as
// "<count> <what> since the last line, the last: <text>".
// Threads: every call from any thread; the limiter's lock is never held while a line is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Veltrano
{
    class RateLimitedLog
    {
    public:
        using Clock = std::chrono::steady_clock;

        // `level` and `category` as VELTRANO_LOG takes them; `what` is the plural noun of the summary line
        // ("undecodable video packets"); `interval` is the least time between two lines of the kind.
        RateLimitedLog(int level, std::string category, std::string what,
                       Clock::duration interval = std::chrono::seconds(1));

        // What became of a line offered to admit().
        enum class Outcome
        {
            Free,        // nothing held back: the caller writes its line itself, as it likes
            Summarised,  // the limiter logged it as the summary of the held-back lines and itself
            HeldBack,    // counted, to come back in a later summary
        };

        // For a caller that writes its line itself (elsewhere, or with lines of its own that follow): the line
        // `text` stands for goes out now, as the caller's line or as the summary, or is held back, when a line of
        // the kind went out less than an interval ago. Either way the kind has at most one line an interval.
        Outcome admit(const std::string& text);

        // Logs `text`, or holds it back when a line of the kind went out less than an interval ago. A line that
        // follows held-back ones stands for them too: it is the summary, counting itself.
        void log(const std::string& text);

        // Logs what was held back once an interval has passed since the last line (with `force`, at once): the
        // summary, or a single held-back text as itself. Returns whether anything is still held back.
        bool flush(bool force = false);

        // Forgets the last line and drops what was held back: the next line goes out at once.
        void reset();

        // Events held back since the last line.
        uint64_t heldBack() const;

        // The summary line for `count` events of a kind, ending with the last of them.
        static std::string summary(uint64_t count, const std::string& what, const std::string& last);

    private:
        // Under the lock: whether a line may go now; when not, counts `text` as held back.
        bool passes(Clock::time_point now, const std::string& text);
        void write(const std::string& line) const;

        const int m_level;
        const std::string m_category;
        const std::string m_what;
        const Clock::duration m_interval;
        mutable std::mutex m_mutex;  // guards the three below; never held while logging
        std::optional<Clock::time_point> m_lastLine;
        uint64_t m_heldBack = 0;
        std::string m_lastHeldBack;
    };
}
