// Text as one line of a log or a terminal, whatever bytes it holds: what the log does to every message, and
// what other writers of lines (the host's report) do to text that came from outside the process.
#pragma once

#include <string>
#include <string_view>

namespace Veltrano::String
{
    // Whether the text can be written as one line as it is: valid UTF-8 without control characters (C0, DEL,
    // C1) and without the Unicode line and paragraph separators.
    bool isSafeLine(std::string_view text);

    // The text as one line that no byte of it can break or turn into a terminal's control sequence: "\n",
    // "\r" and "\t" for those, "\xNN" for the other C0 controls, DEL and every byte that is no part of valid
    // UTF-8 (overlong forms and surrogates included), a backslash, "u" and four hex digits for the C1 controls
    // and U+2028/U+2029. Valid UTF-8 otherwise stays as it is, and so does a backslash: the escapes are for
    // reading, not for undoing.
    std::string escapedLine(std::string_view text);
}
