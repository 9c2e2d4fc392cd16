// SettingsFile: the INI dialect of the settings file. Earlier versions wrote it through Qt's INI writer, whose
// escapes this reader keeps: "\\" "\"" and the C escapes, "\x" with any number of hex digits naming a UTF-16
// unit (a surrogate pair names one character), octal escapes, "%XX" and "%UXXXX" in names, "\" for "/" in
// names, "@@" for a leading "@". Where Qt's reader changed what a user wrote (a "," made a list, ";" began a
// comment, unknown escapes were dropped, bytes were read as Latin-1), this one keeps the text.
#include "Host/config/SettingsFile.h"

#include <cstdint>
#include <cstdio>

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

        std::string decodeValue(const std::string& raw)
        {
            size_t from = 0;
            size_t to = raw.size();
            while (from < to && isBlank(raw[from]))
                ++from;
            while (to > from && isBlank(raw[to - 1]))
                --to;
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
        file.m_sections.push_back(Section());
        size_t lineNumber = 0;
        for (size_t start = 0; start < bytes.size();)
        {
            ++lineNumber;
            size_t end = start;
            while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            {
                const auto byte = static_cast<unsigned char>(bytes[end]);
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
            if (next < bytes.size())
                next += bytes[next] == '\r' && next + 1 < bytes.size() && bytes[next + 1] == '\n' ? 2 : 1;

            size_t first = start;
            while (first < end && isBlank(bytes[first]))
                ++first;
            if (first < end && bytes[first] == '[')
            {
                const size_t close = bytes.find(']', first);
                if (close == std::string::npos || close >= end)
                    return refuse(lineNumber, "a section header without ']'");
                Section section;
                section.name = unescapeKey(bytes, first + 1, close);
                if (equalsIgnoringCase(section.name, "general"))
                    section.name.clear();
                else if (section.name.size() > 1 && section.name[0] == '%' &&
                         equalsIgnoringCase(section.name.substr(1), "general"))
                    section.name.erase(0, 1);
                file.m_sections.push_back(std::move(section));
            }
            else if (first < end && bytes[first] != ';' && bytes[first] != '#')
            {
                const size_t equals = bytes.find('=', first);
                if (equals == std::string::npos || equals >= end)
                    return refuse(lineNumber, "neither a section header, a comment nor key=value");
                Entry entry;
                entry.path = unescapeKey(bytes, first, equals);
                entry.text = decodeValue(bytes.substr(equals + 1, end - equals - 1));
                entry.line = bytes.substr(start, end - start);
                if (!entry.path.empty())
                    file.m_sections.back().entries.push_back(std::move(entry));
            }
            file.m_sections.back().text.append(bytes, start, next - start);
            start = next;
        }
        return file;
    }

    bool SettingsFile::hasGroup(const std::string& group) const
    {
        for (const Section& section : m_sections)
            if (inGroup(section.name, group))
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
            for (const Entry& entry : section.entries)
                out.push_back({prefix + entry.path, entry.text, entry.line});
        }
        return out;
    }

    void SettingsFile::replaceGroup(const std::string& group, const std::vector<std::string>& lines)
    {
        std::vector<Section> kept;
        size_t place = std::string::npos;
        for (Section& section : m_sections)
        {
            if (!group.empty() && inGroup(section.name, group))
            {
                if (place == std::string::npos)
                    place = kept.size();
                continue;
            }
            kept.push_back(std::move(section));
        }
        if (!lines.empty())
        {
            Section section;
            section.name = group;
            section.text = sectionHeader(group) + "\n";
            for (const std::string& line : lines)
                section.text += line + "\n";
            const size_t at = place == std::string::npos ? kept.size() : place;
            // A blank line sets a written section off from what stands before and after it.
            if (at > 0 && !kept[at - 1].text.empty())
            {
                std::string& before = kept[at - 1].text;
                if (before.back() != '\n' && before.back() != '\r')
                    before += '\n';
                if (before.size() < 2 || before.compare(before.size() - 2, 2, "\n\n") != 0)
                    if (before.size() < 4 || before.compare(before.size() - 4, 4, "\r\n\r\n") != 0)
                        section.text.insert(0, "\n");
            }
            if (at < kept.size())
                section.text += "\n";
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::move(section));
        }
        m_sections = std::move(kept);
    }

    std::string SettingsFile::bytes() const
    {
        std::string out;
        for (const Section& section : m_sections)
        {
            if (section.text.empty())
                continue;
            // A last line without its line end gets one before another section follows.
            if (!out.empty() && out.back() != '\n' && out.back() != '\r')
                out += '\n';
            out += section.text;
        }
        return out;
    }

    std::string SettingsFile::line(const std::string& path, const std::string& text)
    {
        return escapeKey(path) + "=" + encodeValue(text);
    }
} // namespace Veltrano
