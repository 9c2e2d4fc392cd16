/*
 * Text helpers without shared state: they split, trim, replace and lower-case strings, and format
 * numbers and durations. Each works on its arguments without changing them. Numbers are written by
 * std::to_chars into a stack buffer, so the decimal point does not depend on the locale. fixed()
 * and significant() fall back to fromDouble() when the digits asked for do not fit.
 */
#include "Host/core/String.h"

#include <charconv>
#include <cstdio>

namespace Veltrano::String
{
    std::vector<std::string> split(const std::string& text, const std::string& separator, int options)
    {
        std::vector<std::string> parts;
        auto push = [&](std::string part) {
            if (!(part.empty() && (options & SkipEmptyParts)))
                parts.push_back(std::move(part));
        };
        // An empty separator would be found at every position without moving `start`, and the loop
        // below would not end; the whole text is the one part instead.
        if (separator.empty())
        {
            push(text);
            return parts;
        }
        size_t start = 0;
        for (size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start))
        {
            push(text.substr(start, pos - start));
            start = pos + separator.size();
        }
        // What follows the last separator is a part too: "a,,b," split at "," gives "a", "", "b",
        // "", or "a", "b" with SkipEmptyParts.
        push(text.substr(start));
        return parts;
    }

    std::vector<std::string> splitTrimmed(const std::string& text, const std::string& separator)
    {
        std::vector<std::string> parts = split(text, separator);
        for (std::string& part : parts)
        {
            const size_t first = part.find_first_not_of(" \t");
            const size_t last = part.find_last_not_of(" \t");
            // A part of blanks alone has no first character to keep, and substr would throw at
            // npos, so it becomes empty. It stays in the list, because trimming comes after
            // splitting.
            part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
        }
        return parts;
    }

    std::string fromDouble(double value)
    {
        char buffer[64];
        // Without a precision this writes the shortest text that reads back as the same double,
        // 0.1 as "0.1"; 64 characters hold any of them, so no error is checked.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    }

    std::string fixed(double value, int decimals)
    {
        // Enough for DBL_MAX written out whole and any sensible number of decimals.
        char buffer[512];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
        return result.ec == std::errc() ? std::string(buffer, result.ptr) : fromDouble(value);
    }

    std::string significant(double value, int digits)
    {
        char buffer[512];
        // The general format picks plain or exponent notation as printf's %g does: 1234.5 with 3
        // digits gives "1.23e+03".
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
        return result.ec == std::errc() ? std::string(buffer, result.ptr) : fromDouble(value);
    }

    std::string toLowerCopy(const std::string& text)
    {
        std::string out = text;
        // Changes just the ASCII letters, so the bytes of a UTF-8 character pass through
        // untouched.
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

    std::string replaceAllCopy(const std::string& text, const std::string& find, const std::string& replacement)
    {
        // An empty `find` would match forever without moving on.
        if (find.empty())
            return text;
        std::string out;
        size_t start = 0;
        for (size_t pos = text.find(find); pos != std::string::npos; pos = text.find(find, start))
        {
            out.append(text, start, pos - start);
            out += replacement;
            // The search goes on behind the match in the original text, so a replacement is not
            // searched again: "a" replaced by "aa" in "aba" gives "aabaa".
            start = pos + find.size();
        }
        out.append(text, start, std::string::npos);
        return out;
    }

    bool startsWith(const std::string& text, const std::string& prefix)
    {
        // compare() cuts the range at the end of the text, so a text shorter than the prefix is
        // simply unequal; an empty prefix matches every text.
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    std::string fromDurationMs(int64_t milliseconds)
    {
        // The magnitude as unsigned, so that the most negative value does not overflow on negation.
        const bool negative = milliseconds < 0;
        const uint64_t total = negative ? uint64_t(0) - uint64_t(milliseconds) : uint64_t(milliseconds);
        const uint64_t ms = total % 1000;
        const uint64_t seconds = (total / 1000) % 60;
        const uint64_t minutes = (total / 60000) % 60;
        const uint64_t hours = total / 3600000;
        char buffer[48];
        // Hours appear only when there are some: 3723004 ms gives "1:02:03.004" and -1500 ms gives
        // "-00:01.500". They are not wrapped into days.
        if (hours > 0)
            std::snprintf(buffer, sizeof buffer, "%s%llu:%02llu:%02llu.%03llu", negative ? "-" : "",
                          static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
                          static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(ms));
        else
            std::snprintf(buffer, sizeof buffer, "%s%02llu:%02llu.%03llu", negative ? "-" : "",
                          static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds),
                          static_cast<unsigned long long>(ms));
        return buffer;
    }
}
