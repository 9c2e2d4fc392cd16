// SettingsFile: the INI dialect of the settings file. Earlier versions wrote it through Qt's INI writer, whose
// escapes this reader keeps: "\\" "\"" and the C escapes, "\x" with any number of hex digits naming a UTF-16
// unit (a surrogate pair names one character), octal escapes, "%XX" and "%UXXXX" in names, "\" for "/" in
// names, "@@" for a leading "@". Where Qt's reader changed what a user wrote (a "," made a list, ";" began a
// comment, unknown escapes were dropped, bytes were read as Latin-1), this one keeps the text.
#include "Host/config/SettingsFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace Veltrano
{
    namespace
    {
        bool isBlank(char c)
        {
            return c == ' ' || c == '\t';
        }

        int hexDigit(char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        }

        void appendCodePoint(std::string& out, uint32_t cp)
        {
            if (cp < 0x80)
                out += static_cast<char>(cp);
            else if (cp < 0x800)
            {
                out += static_cast<char>(0xc0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            }
            else if (cp < 0x10000)
            {
                out += static_cast<char>(0xe0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            }
            else
            {
                out += static_cast<char>(0xf0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            }
        }

        // Text from raw bytes and escaped UTF-16 units: the bytes are kept as they are, the units become UTF-8,
        // and a surrogate pair one character (a lone surrogate, which UTF-8 cannot hold, U+FFFD).
        class TextBuilder
        {
        public:
            void bytes(const char* data, size_t size)
            {
                flush();
                m_text.append(data, size);
            }
            void unit(uint32_t unit)
            {
                if (unit >= 0xd800 && unit <= 0xdbff)
                {
                    flush();
                    m_high = unit;
                    return;
                }
                if (unit >= 0xdc00 && unit <= 0xdfff)
                {
                    const uint32_t high = m_high;
                    m_high = 0;
                    appendCodePoint(m_text, high ? 0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00) : 0xfffd);
                    return;
                }
                flush();
                appendCodePoint(m_text, unit > 0x10ffff ? 0xfffd : unit);
            }
            std::string take()
            {
                flush();
                return std::move(m_text);
            }

        private:
            void flush()
            {
                if (m_high)
                    appendCodePoint(m_text, 0xfffd);
                m_high = 0;
            }

            std::string m_text;
            uint32_t m_high = 0;
        };

        // The escapes of a value between `from` and `to`. An escape this dialect does not know stays as written.
        void unescape(const std::string& raw, size_t from, size_t to, TextBuilder& out)
        {
            size_t i = from;
            while (i < to)
            {
                if (raw[i] != '\\')
                {
                    size_t j = i + 1;
                    while (j < to && raw[j] != '\\')
                        ++j;
                    out.bytes(raw.data() + i, j - i);
                    i = j;
                    continue;
                }
                const char next = i + 1 < to ? raw[i + 1] : '\0';
                char simple = 0;
                switch (next)
                {
                case 'a': simple = '\a'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'v': simple = '\v'; break;
                case '"':
                case '?':
                case '\'':
                case '\\': simple = next; break;
                default: break;
                }
                if (simple)
                {
                    out.bytes(&simple, 1);
                    i += 2;
                    continue;
                }
                const bool hex = next == 'x' && i + 2 < to && hexDigit(raw[i + 2]) >= 0;
                const bool octal = next >= '0' && next <= '7';
                if (!hex && !octal)
                {
                    out.bytes(raw.data() + i, 1); // the backslash; what follows reads as plain text
                    ++i;
                    continue;
                }
                // Any number of digits, as the writer escapes a digit that follows an escape; a value beyond
                // Unicode saturates and becomes U+FFFD.
                const int base = hex ? 16 : 8;
                size_t j = hex ? i + 2 : i + 1;
                uint32_t value = 0;
                for (; j < to; ++j)
                {
                    const int digit = hexDigit(raw[j]);
                    if (digit < 0 || digit >= base)
                        break;
                    if (value <= 0x10ffff)
                        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
                }
                out.unit(value);
                i = j;
            }
        }

        // A value is all that follows its "=", blanks included: a number with a blank before it reads as the
        // same text does everywhere else a value is typed (no number), not as the number without it.
        std::string decodeValue(const std::string& raw)
        {
            const size_t from = 0;
            const size_t to = raw.size();
            TextBuilder out;
            bool quoted = false;
            if (from < to && raw[from] == '"')
            {
                // Quoted only when the closing quote ends the value: `"a" b` or a lone quote is plain text.
                size_t i = from + 1;
                while (i < to && raw[i] != '"')
                    i += raw[i] == '\\' ? 2 : 1;
                quoted = i == to - 1;
            }
            if (quoted)
                unescape(raw, from + 1, to - 1, out);
            else
                unescape(raw, from, to, out);
            std::string text = out.take();
            if (text.size() > 1 && text[0] == '@')
            {
                const auto wrapped = [&text](const char* prefix) {
                    const std::string p(prefix);
                    return text.size() > p.size() && text.compare(0, p.size(), p) == 0 && text.back() == ')';
                };
                if (text[1] == '@')
                    text.erase(0, 1);
                else if (text == "@Invalid()")
                    text.clear();
                else if (wrapped("@String("))
                    text = text.substr(8, text.size() - 9);
                else if (wrapped("@ByteArray("))
                    text = text.substr(11, text.size() - 12);
            }
            return text;
        }

        std::string encodeValue(const std::string& text)
        {
            static const char digits[] = "0123456789abcdef";
            std::string out;
            out.reserve(text.size() + 2);
            if (!text.empty() && text[0] == '@')
                out += '@';
            bool quotes = false;
            // A digit right after a numeric escape would lengthen it, so it is escaped too.
            bool escapeHexDigit = false;
            for (const char c : text)
            {
                const auto byte = static_cast<unsigned char>(c);
                if (escapeHexDigit && hexDigit(c) >= 0)
                {
                    out += "\\x";
                    out += digits[byte >> 4];
                    out += digits[byte & 0xf];
                    continue;
                }
                escapeHexDigit = false;
                quotes = quotes || c == ';' || c == ',' || c == '=';
                switch (c)
                {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                case '"':
                case '\\':
                    out += '\\';
                    out += c;
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7f)
                    {
                        out += "\\x";
                        if (byte >> 4)
                            out += digits[byte >> 4];
                        out += digits[byte & 0xf];
                        escapeHexDigit = true;
                    }
                    else
                        out += c; // UTF-8, and any other byte, as it is: the reader keeps bytes
                }
            }
            // Quotes keep blanks at the ends, and let readers that split at "," or stop at ";" see one text.
            if (quotes || (!out.empty() && (out.front() == ' ' || out.back() == ' ')))
                out = '"' + out + '"';
            return out;
        }

        // Next code point of UTF-8 text; a byte that starts no well-formed sequence counts as itself.
        uint32_t nextCodePoint(const std::string& text, size_t& i)
        {
            const auto lead = static_cast<unsigned char>(text[i]);
            const size_t n = lead >= 0xf5 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 1;
            if (lead < 0x80 || n == 1 || i + n > text.size())
            {
                ++i;
                return lead;
            }
            uint32_t cp = lead & (0xff >> (n + 1));
            for (size_t k = 1; k < n; ++k)
            {
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xc0) != 0x80)
                {
                    ++i;
                    return lead;
                }
                cp = (cp << 6) | (c & 0x3f);
            }
            i += n;
            return cp;
        }

        std::string escapeKey(const std::string& key)
        {
            static const char digits[] = "0123456789ABCDEF";
            std::string out;
            out.reserve(key.size());
            for (size_t i = 0; i < key.size();)
            {
                const char c = key[i];
                if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.')
                {
                    out += c == '/' ? '\\' : c;
                    ++i;
                    continue;
                }
                const uint32_t cp = nextCodePoint(key, i);
                if (cp <= 0xff)
                {
                    out += '%';
                    out += digits[cp >> 4];
                    out += digits[cp & 0xf];
                    continue;
                }
                const auto unit = [&out](uint32_t u) {
                    out += "%U";
                    for (int shift = 12; shift >= 0; shift -= 4)
                        out += digits[(u >> shift) & 0xf];
                };
                if (cp < 0x10000)
                    unit(cp);
                else
                {
                    unit(0xd800 + ((cp - 0x10000) >> 10));
                    unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
                }
            }
            return out;
        }

        std::string unescapeKey(const std::string& raw, size_t from, size_t to)
        {
            while (from < to && isBlank(raw[from]))
                ++from;
            while (to > from && isBlank(raw[to - 1]))
                --to;
            TextBuilder out;
            for (size_t i = from; i < to;)
            {
                const char c = raw[i];
                if (c == '\\')
                {
                    out.bytes("/", 1);
                    ++i;
                    continue;
                }
                if (c == '%')
                {
                    const bool wide = i + 1 < to && raw[i + 1] == 'U';
                    const size_t digits = wide ? 4 : 2;
                    const size_t start = wide ? i + 2 : i + 1;
                    uint32_t value = 0;
                    bool ok = start + digits <= to;
                    for (size_t k = 0; ok && k < digits; ++k)
                    {
                        const int d = hexDigit(raw[start + k]);
                        ok = d >= 0;
                        value = value * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
                    }
                    if (ok)
                    {
                        out.unit(value);
                        i = start + digits;
                        continue;
                    }
                }
                out.bytes(&raw[i], 1);
                ++i;
            }
            return out.take();
        }

        bool equalsIgnoringCase(const std::string& text, const char* lower)
        {
            const std::string l(lower);
            if (text.size() != l.size())
                return false;
            for (size_t i = 0; i < text.size(); ++i)
            {
                char c = text[i];
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
                if (c != l[i])
                    return false;
            }
            return true;
        }

        std::string sectionHeader(const std::string& group)
        {
            // "[General]" holds the keys outside any group; a group of that name is written "[%General]".
            return "[" + std::string(equalsIgnoringCase(group, "general") ? "%" : "") + escapeKey(group) + "]";
        }

        bool inGroup(const std::string& section, const std::string& group)
        {
            return section.size() >= group.size() && section.compare(0, group.size(), group) == 0 &&
                   (section.size() == group.size() || section[group.size()] == '/');
        }
    } // namespace

    std::optional<SettingsFile> SettingsFile::parse(const std::string& bytes, std::string* fault)
    {
        const auto refuse = [fault](size_t line, const std::string& what) -> std::optional<SettingsFile> {
            if (fault)
                *fault = "line " + std::to_string(line) + ": " + what;
            return std::nullopt;
        };
        SettingsFile file;
        // Several editors start UTF-8 text with a byte-order mark; it is no part of the first line.
        static const std::string bom = "\xef\xbb\xbf";
        const bool marked = bytes.compare(0, bom.size(), bom) == 0;
        if (marked)
            file.m_bom = bom;
        file.m_text = marked ? bytes.substr(bom.size()) : bytes;
        const std::string& text = file.m_text;
        file.m_sections.push_back(Section());
        for (size_t start = 0; start < text.size();)
        {
            const size_t lineNumber = file.m_lines.size() + 1;
            size_t end = start;
            while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            {
                const auto byte = static_cast<unsigned char>(text[end]);
                // An INI reader takes almost anything (random bytes become odd keys); no settings file holds
                // control bytes, so they mark damage.
                if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
                {
                    char code[8];
                    std::snprintf(code, sizeof code, "0x%02x", byte);
                    return refuse(lineNumber, std::string("the control byte ") + code);
                }
                ++end;
            }
            size_t next = end;
            if (next < text.size())
                next += text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1;
            const size_t index = file.m_lines.size();
            file.m_lines.push_back({start, end, next});

            size_t first = start;
            while (first < end && isBlank(text[first]))
                ++first;
            if (first < end && text[first] == '[')
            {
                const size_t close = text.find(']', first);
                if (close == std::string::npos || close >= end)
                    return refuse(lineNumber, "a section header without ']'");
                Section section;
                section.name = unescapeKey(text, first + 1, close);
                section.header = index;
                if (equalsIgnoringCase(section.name, "general"))
                    section.name.clear();
                else if (section.name.size() > 1 && section.name[0] == '%' &&
                         equalsIgnoringCase(section.name.substr(1), "general"))
                    section.name.erase(0, 1);
                file.m_sections.push_back(std::move(section));
            }
            else if (first < end && text[first] != ';' && text[first] != '#')
            {
                const size_t equals = text.find('=', first);
                if (equals == std::string::npos || equals >= end)
                    return refuse(lineNumber, "neither a section header, a comment nor key=value");
                Key key;
                key.path = unescapeKey(text, first, equals);
                key.text = decodeValue(text.substr(equals + 1, end - equals - 1));
                key.line = index;
                if (!key.path.empty())
                    file.m_sections.back().keys.push_back(std::move(key));
            }
            start = next;
        }
        return file;
    }

    bool SettingsFile::hasGroup(const std::string& group) const
    {
        for (const Section& section : m_sections)
            if (inGroup(section.name, group) && (section.header != npos || !section.keys.empty()))
                return true;
        return false;
    }

    std::vector<SettingsFile::Entry> SettingsFile::entries(const std::string& group) const
    {
        std::vector<Entry> out;
        for (const Section& section : m_sections)
        {
            if (!inGroup(section.name, group))
                continue;
            const std::string prefix =
                section.name.size() == group.size() ? std::string() : section.name.substr(group.size() + 1) + "/";
            for (const Key& key : section.keys)
                out.push_back({prefix + key.path, key.text});
        }
        return out;
    }

    void SettingsFile::apply(const std::string& group, const std::vector<Change>& changes)
    {
        if (changes.empty())
            return;
        // Where each key of the group stands, in file order.
        std::unordered_map<std::string, std::vector<const Key*>> keys;
        for (const Section& section : m_sections)
        {
            if (!inGroup(section.name, group))
                continue;
            const std::string prefix =
                section.name.size() == group.size() ? std::string() : section.name.substr(group.size() + 1) + "/";
            for (const Key& key : section.keys)
                keys[prefix + key.path].push_back(&key);
        }
        // The line after which a section's new keys go: its last key's, else its header's.
        const auto endOf = [](const Section& section)
        { return section.keys.empty() ? section.header : section.keys.back().line; };

        std::unordered_map<size_t, std::string> replaced; // line index: its new bytes
        std::unordered_set<size_t> removed;
        std::map<size_t, std::vector<std::string>> added; // before line index (after the last: at the end)
        std::vector<std::string> appended;                // a new section's lines
        for (const Change& change : changes)
        {
            const auto found = keys.find(change.path);
            if (!change.text)
            {
                if (found != keys.end())
                    for (const Key* key : found->second)
                        removed.insert(key->line);
                continue;
            }
            if (found != keys.end())
            {
                // The key as written (spacing included) stays; all after "=" is the value, and changes.
                const Line& line = m_lines[found->second.back()->line];
                const size_t value = m_text.find('=', line.begin) + 1;
                replaced[found->second.back()->line] =
                    m_text.substr(line.begin, value - line.begin) + encodeValue(*change.text);
                continue;
            }
            // The innermost group of the path that has a section takes the key, under its path inside it.
            std::vector<size_t> cuts;
            for (size_t cut = change.path.find('/'); cut != std::string::npos; cut = change.path.find('/', cut + 1))
                cuts.insert(cuts.begin(), cut);
            cuts.push_back(std::string::npos);
            bool placed = false;
            for (size_t i = 0; i < cuts.size() && !placed; ++i)
            {
                const size_t cut = cuts[i];
                const bool top = cut == std::string::npos;
                const std::string name =
                    top ? group : (group.empty() ? std::string() : group + "/") + change.path.substr(0, cut);
                for (const Section& section : m_sections)
                {
                    if (section.name != name || (section.header == npos && section.keys.empty()))
                        continue;
                    const size_t after = endOf(section);
                    added[after == npos ? 0 : after + 1].push_back(
                        line(top ? change.path : change.path.substr(cut + 1), *change.text));
                    placed = true;
                    break;
                }
            }
            if (!placed)
                appended.push_back(line(change.path, *change.text));
        }
        if (replaced.empty() && removed.empty() && added.empty() && appended.empty())
            return;

        // A line at the end takes the line end of the last line that has one (only the last line may lack one).
        std::string lineEnd = "\n";
        for (size_t i = m_lines.size(); i-- > 0;)
            if (m_lines[i].next > m_lines[i].end)
            {
                lineEnd = m_text.substr(m_lines[i].end, m_lines[i].next - m_lines[i].end);
                break;
            }
        const bool finalLineEnd = m_lines.empty() || m_lines.back().next > m_lines.back().end;

        std::string out;
        out.reserve(m_text.size() + 64 * (added.size() + appended.size() + 2));
        bool open = false; // the last line put has no line end yet
        bool blank = true; // the last line put is blank (or nothing was put)
        const auto put = [&](const std::string& text, size_t from, size_t to, const std::string& end)
        {
            if (open)
                out += lineEnd;
            out.append(text, from, to - from);
            out += end;
            open = end.empty();
            size_t first = from;
            while (first < to && isBlank(text[first]))
                ++first;
            blank = first == to;
        };
        const auto putNew = [&](const std::vector<std::string>& lines, size_t before)
        {
            const Line* previous = before > 0 ? &m_lines[before - 1] : nullptr;
            const std::string end = previous && previous->next > previous->end
                                        ? m_text.substr(previous->end, previous->next - previous->end)
                                        : lineEnd;
            for (const std::string& text : lines)
                put(text, 0, text.size(), end);
        };
        for (size_t i = 0; i <= m_lines.size(); ++i)
        {
            if (const auto it = added.find(i); it != added.end())
                putNew(it->second, i);
            if (i == m_lines.size())
                break;
            const Line& line = m_lines[i];
            if (removed.count(i))
                continue;
            const std::string end = m_text.substr(line.end, line.next - line.end);
            if (const auto it = replaced.find(i); it != replaced.end())
                put(it->second, 0, it->second.size(), end);
            else
                put(m_text, line.begin, line.end, end);
        }
        if (!appended.empty())
        {
            // A blank line sets a new section off from what stands before it.
            if (!blank)
                put(std::string(), 0, 0, lineEnd);
            const std::string header = sectionHeader(group);
            put(header, 0, header.size(), lineEnd);
            for (const std::string& text : appended)
                put(text, 0, text.size(), lineEnd);
        }
        if (!finalLineEnd && !open && !out.empty())
            out.erase(out.size() - (out.compare(out.size() - std::min<size_t>(2, out.size()), 2, "\r\n") == 0 ? 2 : 1));
        else if (finalLineEnd && open)
            out += lineEnd;

        std::optional<SettingsFile> edited = parse(m_bom + out);
        if (edited)
            *this = std::move(*edited);
    }

    std::string SettingsFile::bytes() const
    {
        return m_bom + m_text;
    }

    std::string SettingsFile::line(const std::string& path, const std::string& text)
    {
        return escapeKey(path) + "=" + encodeValue(text);
    }
} // namespace Veltrano
