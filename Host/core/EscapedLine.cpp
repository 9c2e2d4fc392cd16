#include "Host/core/EscapedLine.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace Veltrano::String
{
    namespace
    {
        // The length of the valid UTF-8 sequence that starts at `at` (a byte of 0x80 or above), with its code
        // point; 0 when the bytes there are no valid sequence.
        size_t utf8Sequence(std::string_view text, size_t at, uint32_t& codePoint)
        {
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
            const unsigned char lead = byte(at);
            size_t length = 0;
            unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
            if (lead >= 0xC2 && lead <= 0xDF)
                length = 2;
            else if (lead >= 0xE0 && lead <= 0xEF)
            {
                length = 3;
                if (lead == 0xE0)
                    low = 0xA0;  // shorter forms are overlong
                else if (lead == 0xED)
                    high = 0x9F;  // U+D800..U+DFFF are surrogates
            }
            else if (lead >= 0xF0 && lead <= 0xF4)
            {
                length = 4;
                if (lead == 0xF0)
                    low = 0x90;
                else if (lead == 0xF4)
                    high = 0x8F;  // beyond U+10FFFF
            }
            else
                return 0;
            if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
                return 0;
            codePoint = lead & (0xFF >> (length + 1));
            for (size_t i = 1; i < length; ++i)
            {
                if ((byte(at + i) & 0xC0) != 0x80)
                    return 0;
                codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
            }
            return length;
        }

        // The format characters (general category Cf) of Unicode 15.0, as Debian's ICU knows them: the bidi
        // embeddings, overrides and isolates, the zero-width characters, the soft hyphen, the byte order mark,
        // the tag characters and the rest. Sorted, inclusive and disjoint.
        struct Range
        {
            uint32_t first;
            uint32_t last;
        };
        constexpr Range kFormatCharacters[] = {
            {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
            {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
            {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
            {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
            {0xE0020, 0xE007F},
        };

        bool isFormatCharacter(uint32_t codePoint)
        {
            const Range* end = std::end(kFormatCharacters);
            const Range* range = std::lower_bound(std::begin(kFormatCharacters), end, codePoint,
                                                  [](const Range& r, uint32_t c) { return r.last < c; });
            return range != end && range->first <= codePoint;
        }

        // Characters that could break the line, drive a terminal or change how the rest of the line reads
        // (reversed by a bidi override, hidden by a zero-width one) although they are valid UTF-8.
        bool isEscapedCodePoint(uint32_t codePoint)
        {
            return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029 ||
                   (codePoint >= 0xAD && isFormatCharacter(codePoint));
        }

        bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }
    }

    bool isSafeLine(std::string_view text)
    {
        for (size_t i = 0; i < text.size();)
        {
            const auto c = static_cast<unsigned char>(text[i]);
            if (isPlainAscii(c))
            {
                ++i;
                continue;
            }
            uint32_t codePoint = 0;
            const size_t length = c < 0x80 ? 0 : utf8Sequence(text, i, codePoint);
            if (length == 0 || isEscapedCodePoint(codePoint))
                return false;
            i += length;
        }
        return true;
    }

    std::string escapedLine(std::string_view text)
    {
        return escapedLine(text, std::string::npos, nullptr);
    }

    std::string escapedLine(std::string_view text, size_t maxBytes, size_t* taken)
    {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        size_t i = 0;
        // Each piece (a character as it is, or its escape) goes whole or not at all.
        const auto fits = [&](size_t bytes) { return maxBytes == std::string::npos || out.size() + bytes <= maxBytes; };
        // Nearly every line is safe: one pass to see it, and a plain copy.
        if (text.size() <= maxBytes && isSafeLine(text))
        {
            out.assign(text);
            i = text.size();
        }
        else
            out.reserve(std::min(text.size(), maxBytes) + 16);
        while (i < text.size())
        {
            const auto c = static_cast<unsigned char>(text[i]);
            if (isPlainAscii(c))
            {
                if (!fits(1))
                    break;
                out += char(c);
                ++i;
                continue;
            }
            uint32_t codePoint = 0;
            const size_t length = c < 0x80 ? 0 : utf8Sequence(text, i, codePoint);
            if (length > 0 && !isEscapedCodePoint(codePoint))
            {
                if (!fits(length))
                    break;
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
            if (length > 0)
            {
                const bool wide = codePoint > 0xFFFF;
                if (!fits(wide ? 10 : 6))
                    break;
                out += wide ? "\\U" : "\\u";
                for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
                    out += kHex[(codePoint >> shift) & 0xF];
                i += length;
                continue;
            }
            const bool named = c == '\n' || c == '\r' || c == '\t';
            if (!fits(named ? 2 : 4))
                break;
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
            {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
            ++i;
        }
        if (taken)
            *taken = i;
        return out;
    }

    std::string escapedJson(std::string_view json)
    {
        static const char kHex[] = "0123456789abcdef";
        const auto unit = [](std::string& out, uint32_t value) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHex[(value >> shift) & 0xF];
        };
        std::string out;
        out.reserve(json.size());
        for (size_t i = 0; i < json.size();)
        {
            const auto c = static_cast<unsigned char>(json[i]);
            if (c < 0x7F)
            {
                out += char(c);
                ++i;
                continue;
            }
            uint32_t codePoint = 0;
            const size_t length = c == 0x7F ? 1 : utf8Sequence(json, i, codePoint);
            if (length == 0)
            {
                unit(out, 0xFFFD);
                ++i;
                continue;
            }
            if (c == 0x7F)
                unit(out, 0x7F);
            else if (!isEscapedCodePoint(codePoint))
                out.append(json.substr(i, length));
            else if (codePoint <= 0xFFFF)
                unit(out, codePoint);
            else
            {
                unit(out, 0xD800 + ((codePoint - 0x10000) >> 10));
                unit(out, 0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            }
            i += length;
        }
        return out;
    }
}
