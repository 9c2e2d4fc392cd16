// SettingsFile: the text of the host's settings file, an INI file in UTF-8, read and edited one key at a time.
// An edit changes the lines of the keys it changes and no other byte: comments, blank lines, keys and sections
// it does not know, keys and sections written twice, line ends (LF, CRLF), a leading byte-order mark and a
// missing final line end stay as the user wrote them. Values are read as the user wrote them: bytes other than
// escapes are taken as they are (UTF-8, or whatever the editor wrote), and "," and ";" are plain characters; a
// value wholly in double quotes is the text inside them. Escapes ("\\", "\"", "\n", "\t", "\xHHHH" ...), "%XX" in
// names and "@@" before a text starting with "@" are read as the files written by earlier versions hold them,
// so those files read the same. Values this class writes read back as the same bytes whatever they hold. Not
// synchronised; a plain value type.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class SettingsFile
    {
    public:
        // A key of a group: its path inside the group ("Sub/key" for a key of a nested group) and its value as
        // text.
        struct Entry
        {
            std::string path;
            std::string text;
        };

        // A change of a key of a group: its new text, or none to remove the key.
        struct Change
        {
            std::string path;
            std::optional<std::string> text;
        };

        // An empty file.
        SettingsFile() = default;

        // The file the bytes hold; empty when they are no settings text, with the reason (naming the line) in
        // `fault`: control bytes other than tabs and line ends, a section header without "]", or a line that is
        // neither blank, a comment ("; ..." or "# ..."), a section header nor "key=value". A leading UTF-8
        // byte-order mark is no part of the text; bytes() gives it back.
        static std::optional<SettingsFile> parse(const std::string& bytes, std::string* fault = nullptr);

        // Whether a section of the group (or of a group nested in it) exists.
        bool hasGroup(const std::string& group) const;
        // The keys of the group and of the groups nested in it, in file order; a key written twice appears twice
        // (the last one is the value that counts).
        std::vector<Entry> entries(const std::string& group) const;

        // Applies the changes to the group's keys and to no other line. A changed key's line (the last of a key
        // written twice, the one read) takes the new value and keeps its key, spacing and line end as written. A
        // removed key loses every line of it in the group. A key the group lacks goes at the end of the first
        // section of the innermost group of its path that has one ("[G\Sub]" for "Sub/key", else "[G]"), else
        // into a new section "[group]" at the end of the file. New lines end as the line before them does (as the
        // last line end of the file where that has none), and the file keeps or lacks its final line end as before.
        void apply(const std::string& group, const std::vector<Change>& changes);

        // The file's bytes.
        std::string bytes() const;

        // The line "key=value" that reads back as `text` under the path ("Sub/key" for a nested group).
        static std::string line(const std::string& path, const std::string& text);

    private:
        static constexpr size_t npos = static_cast<size_t>(-1);

        // A line of the text: its bytes [begin, end) and its line end [end, next).
        struct Line
        {
            size_t begin = 0;
            size_t end = 0;
            size_t next = 0;
        };
        struct Key
        {
            std::string path; // inside the section
            std::string text;
            size_t line = 0;
        };
        struct Section
        {
            std::string name;     // "" for the keys before the first header and for "[General]"
            size_t header = npos; // its header line; npos for the keys before the first header
            std::vector<Key> keys;
        };

        std::string m_bom;  // a leading byte-order mark, given back as it was
        std::string m_text; // the bytes after it
        std::vector<Line> m_lines;
        std::vector<Section> m_sections;
    };
} // namespace Veltrano
