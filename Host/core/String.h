// Text helpers of the host framework.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Veltrano::String
{
    enum SplitOptions
    {
        KeepEmptyParts = 0,    // nothing is trimmed or skipped
        SkipEmptyParts = 1,
    };

    // Splits at every occurrence of the separator. An empty separator gives the whole text as one part.
    std::vector<std::string> split(const std::string& text, const std::string& separator, int options = KeepEmptyParts);

    // split() with the blanks (spaces, tabs) around each part removed: lists written "A, B, C". Empty parts stay,
    // so "A, B," gives three parts, the last one empty, and "" gives one empty part.
    std::vector<std::string> splitTrimmed(const std::string& text, const std::string& separator);

    // The shortest text that reads back as the same double; it may lack a "." ("3", "0.1", "1e+300").
    std::string fromDouble(double value);
    // The number with exactly `decimals` digits after the point, as printf's "%.*f" writes it in the C locale
    // ("1.000000" for 1 and 6): the text of a report, log line or message to a peer is the same in every locale
    // (std::to_string and printf write "1,000000" once Qt has set the locale from the environment).
    std::string fixed(double value, int decimals);
    // The number with `digits` significant digits, as printf's "%.*g" writes it in the C locale ("0.1", "1e+30").
    std::string significant(double value, int digits);

    // ASCII lower case; other bytes unchanged.
    std::string toLowerCopy(const std::string& text);

    // Every non-overlapping occurrence of `find`, left to right, replaced. An empty `find` changes nothing.
    std::string replaceAllCopy(const std::string& text, const std::string& find, const std::string& replacement);

    bool startsWith(const std::string& text, const std::string& prefix);

    // A duration for the user: "MM:SS.mmm" ("01:05.250"), and from one hour on the hours in front ("1:00:00.000",
    // "27:46:40.000"). A negative duration reads as its magnitude with a leading "-".
    std::string fromDurationMs(int64_t milliseconds);
}
