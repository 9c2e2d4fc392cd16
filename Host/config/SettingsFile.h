// SettingsFile: the text of the host's settings file, an INI file in UTF-8, read and rewritten one group at a
// time. Sections other than the rewritten group keep their bytes (comments, spacing, line ends). Values are
// read as the user wrote them: bytes other than escapes are taken as they are (UTF-8, or whatever the editor
// wrote), and "," and ";" are plain characters; a value wholly in double quotes is the text inside them.
// Escapes ("\\", "\"", "\n", "\t", "\xHHHH" ...), "%XX" in names and "@@" before a text starting with "@" are
// read as the files written by earlier versions hold them, so those files read the same. Values this class
// writes read back as the same bytes whatever they hold. Not synchronised; a plain value type.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class SettingsFile
    {
    public:
        // A key of a group: its path inside the group ("Sub/key" for a key of a nested group), its value as text,
        // and its line as the file holds it (without the line end).
        struct Entry
        {
            std::string path;
            std::string text;
            std::string line;
        };

        // An empty file.
        SettingsFile() = default;

        // The file the bytes hold; empty when they are no settings text, with the reason (naming the line) in
        // `fault`: control bytes other than tabs and line ends, a section header without "]", or a line that is
        // neither blank, a comment ("; ..." or "# ..."), a section header nor "key=value".
        static std::optional<SettingsFile> parse(const std::string& bytes, std::string* fault = nullptr);

        // Whether a section of the group (or of a group nested in it) exists.
        bool hasGroup(const std::string& group) const;
        // The keys of the group and of the groups nested in it, in file order; a key written twice appears twice.
        std::vector<Entry> entries(const std::string& group) const;

        // Replaces every section of the group and of the groups nested in it by one section holding the lines
        // (each without its line end), in the place of the first; no lines remove the group.
        void replaceGroup(const std::string& group, const std::vector<std::string>& lines);

        // The file's bytes.
        std::string bytes() const;

        // The line "key=value" that reads back as `text` under the path ("Sub/key" for a nested group).
        static std::string line(const std::string& path, const std::string& text);

    private:
        struct Section
        {
            std::string name; // "" for the keys before the first header and for "[General]"
            std::string text; // the section's bytes, header and line ends included
            std::vector<Entry> entries;
        };

        std::vector<Section> m_sections;
    };
} // namespace Veltrano
