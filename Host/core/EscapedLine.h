// Text as one line of a log or a terminal, whatever bytes it holds: what the log does to every message, and
// what other writers of lines (the host's report, its JSON document) do to text that came from outside the
// process.
#pragma once

#include <string>
#include <string_view>

namespace Veltrano::String
{
    // Whether the text can be written as one line as it is: valid UTF-8 without control characters (C0, DEL,
    // C1) and without the Unicode line and paragraph separators.
    bool isSafeLine(std::string_view text);

    // The text as one line that no byte of it can break, turn into a terminal's control sequence or disguise:
    // "\n", "\r" and "\t" for those, "\xNN" for the other C0 controls, DEL and every byte that is no part of
    // valid UTF-8 (overlong forms and surrogates included), "\uNNNN" (or "\UNNNNNNNN" above U+FFFF) for the C1
    // controls, U+2028/U+2029 and the invisible format characters (Unicode category Cf: bidi controls that
    // reorder what follows, zero-width characters, tag characters). Valid UTF-8 otherwise stays as it is, and so
    // does a backslash: the escapes are for reading, not for undoing.
    std::string escapedLine(std::string_view text);

    // The start of escapedLine(text) that fits in `maxBytes`, cut between characters and escapes, never within
    // one; `taken` (when given) gets how many bytes of `text` it stands for.
    std::string escapedLine(std::string_view text, size_t maxBytes, size_t* taken);

    // A JSON document (UTF-8, its control characters already escaped by its writer) with DEL and every
    // character escapedLine escapes written as JSON "\uNNNN" escapes (a surrogate pair above U+FFFF), so that
    // printing it cannot drive or disguise a terminal while a JSON reader still gets the text it holds. A byte
    // that is no part of valid UTF-8 becomes "\ufffd". Such characters only occur inside the document's strings.
    std::string escapedJson(std::string_view json);
}
