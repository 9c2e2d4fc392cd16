// The most lines the log may write for one key of its repeat limit (LogRepeatLimit) over a stretch a test
// measures, at any timing: for tests that count the lines of a flood. A key writes up to kFreeLines a window;
// one that held lines back writes a line and a count a window while it keeps coming, but one that stays away a
// whole window starts afresh, and one whose lines never come faster than kFreeLines a window is never held back.
// A machine that stalls the flood (busy cores, a sanitizer) can thus make every window a fresh one: the bound is
// kFreeLines for each window the stretch can hold, and the count of the last.
// Start the stretch no later than the capture (a LogCapture starts every key afresh) and take the bound after
// reading the records, so that every line counted falls within it. Log::flushHeld() starts every key afresh too:
// lines logged after one within the stretch are not covered.
#pragma once

#include "Host/core/Log.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    class LogLineBound
    {
    public:
        // The stretch starts now.
        LogLineBound();

        // The most lines one key may have written from the start of the stretch until now.
        size_t perKey() const;
        // The bound the README states for one log source (LogSource: a server, a client, a link), whatever its
        // peers do: fewer than kSourceLinesPerSpan lines in any kSourceSpan. A test holds a source to it, never
        // to a figure worked out from the limit's own constants, which would follow a wrong budget.
        static constexpr size_t kSourceLinesPerSpan = 100;
        static constexpr std::chrono::seconds kSourceSpan{8};
        // The most lines one source may have written from the start of the stretch until now: fewer than
        // kSourceLinesPerSpan for each span the stretch has begun.
        size_t perSource() const;
        // The most of `times` within any span of `span`.
        static size_t mostWithin(const std::vector<std::chrono::steady_clock::time_point>& times,
                                 std::chrono::steady_clock::duration span);
        // The stretch's length until now, in seconds.
        double seconds() const;

        // What tells a record's key apart in a test: its level, its category and its text without digits, a
        // count of held-back lines standing for its last line. Lines of one key whose texts differ in more than
        // numbers have shapes of their own, each within the bound.
        static std::string shapeOf(const Log::Record& record);
        // The number of records of each shape.
        static std::map<std::string, size_t> byShape(const std::vector<Log::Record>& records);

    private:
        const std::chrono::steady_clock::time_point m_start;
    };
}
