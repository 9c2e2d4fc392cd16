// The settings file's INI dialect on its own: every byte string a line is written with reads back as itself;
// changing keys changes their lines and no other byte; damaged text is refused with the line named.
#include "Host/config/SettingsFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        std::string readBack(const std::string& text)
        {
            const auto file = SettingsFile::parse("[G]\n" + SettingsFile::line("Sub/key", text) + "\n");
            if (!file)
                return "<refused>";
            const auto entries = file->entries("G");
            if (entries.size() != 1 || entries[0].path != "Sub/key")
                return "<lost>";
            return entries[0].text;
        }
    } // namespace

    // Random texts over all 256 byte values, weighted towards the characters the dialect treats specially, so
    // that escapes meet digits, quotes meet blanks and "@" leads.
    TEST(SettingsFileTest, EveryTextALineIsWrittenWithReadsBackAsItself)
    {
        static const char specials[] = "\\\"';,=@#[]% \t\r\n\x00" "0123456789abcdefxX";
        const std::string special(specials, sizeof specials - 1);
        std::mt19937 generator(63);
        for (int round = 0; round < 5000; ++round)
        {
            std::string text(generator() % 24, '\0');
            for (char& c : text)
                c = generator() % 2 ? special[generator() % special.size()] : static_cast<char>(generator() & 0xff);
            ASSERT_EQ(readBack(text), text) << SettingsFile::line("Sub/key", text);
        }
    }

    // A store changes the lines of the keys it changes; the rest keeps its bytes: comments, blank lines, CRLF,
    // odd spacing, a last line without its line end, other groups and the groups nested in the changed one.
    TEST(SettingsFileTest, ChangingAGroupKeepsTheBytesOfEverythingElse)
    {
        const std::string head = "; notes\r\n[General]\r\ntop = 1\r\n\r\n";
        const std::string other = "[Other]\nlist=1, 2 ; kept\n  spaced  =  x  \n";
        const std::string group = "[G]\nold=1\n\n[G\\Sub]\ninner=2\n";
        const std::string tail = "[Last]\nx=\"y\"";
        const auto file = SettingsFile::parse(head + group + other + tail);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->entries("G").size(), 2u);
        EXPECT_EQ(file->entries("G")[1].path, "Sub/inner");
        EXPECT_EQ(file->entries("Other")[0].text, "1, 2 ; kept");
        EXPECT_EQ(file->entries("Other")[1].path, "spaced");
        // A value is all after its "=", blanks included: what a setting then makes of it is its own verdict.
        EXPECT_EQ(file->entries("Other")[1].text, "  x  ");
        EXPECT_EQ(file->entries("")[0].text, " 1");

        SettingsFile edited = *file;
        edited.apply("G", {{"old", std::string("3")}, {"Sub/inner", std::string("4")}});
        EXPECT_EQ(edited.bytes(), head + "[G]\nold=3\n\n[G\\Sub]\ninner=4\n" + other + tail);
        edited.apply("Last", {{"x", std::nullopt}});
        EXPECT_EQ(edited.bytes(), head + "[G]\nold=3\n\n[G\\Sub]\ninner=4\n" + other + "[Last]");
        edited.apply("Veltrano::New", {{"k", std::string("v")}});
        EXPECT_EQ(edited.bytes(),
                  head + "[G]\nold=3\n\n[G\\Sub]\ninner=4\n" + other + "[Last]\n\n[Veltrano%3A%3ANew]\nk=v");
        const auto again = SettingsFile::parse(edited.bytes());
        ASSERT_TRUE(again);
        ASSERT_EQ(again->entries("Veltrano::New").size(), 1u);
        EXPECT_EQ(again->entries("Veltrano::New")[0].text, "v");
    }

    // Files as users and their editors write them, each changed by one store: only the changed keys' lines
    // differ afterwards. The rows are the ways an edit used to reach beyond its lines: a byte-order mark, CRLF and
    // lone CR line ends, a missing final line end, keys and sections written twice, comments and unknown keys in
    // the changed group, keys of nested groups.
    TEST(SettingsFileTest, AChangeTouchesOnlyItsLines)
    {
        const std::string bom = "\xef\xbb\xbf";
        struct Row
        {
            const char* name;
            std::string before;
            std::vector<SettingsFile::Change> changes;
            std::string after;
        };
        const auto set = [](const char* path, const char* text) {
            return SettingsFile::Change{path, std::string(text)};
        };
        const auto remove = [](const char* path) { return SettingsFile::Change{path, std::nullopt}; };
        const Row rows[] = {
            {"a byte-order mark stays", bom + "[G]\na=1\n", {set("a", "2")}, bom + "[G]\na=2\n"},
            {"a byte-order mark and CRLF in a new section",
             bom + "[H]\r\nx=1\r\n",
             {set("k", "v")},
             bom + "[H]\r\nx=1\r\n\r\n[G]\r\nk=v\r\n"},
            {"CRLF: a changed line keeps its line end",
             "[G]\r\n; note\r\na=1\r\nb=2\r\n",
             {set("a", "5")},
             "[G]\r\n; note\r\na=5\r\nb=2\r\n"},
            {"CRLF: a new key at the end of its section",
             "[G]\r\na=1\r\n\r\n[H]\r\nx=1\r\n",
             {set("c", "3")},
             "[G]\r\na=1\r\nc=3\r\n\r\n[H]\r\nx=1\r\n"},
            {"lone CR line ends", "[G]\ra=1\r", {set("b", "2")}, "[G]\ra=1\rb=2\r"},
            {"a new line ends as the line before it", "[G]\na=1\r\n[H]\n", {set("b", "2")}, "[G]\na=1\r\nb=2\r\n[H]\n"},
            {"comments, blank lines and unknown keys stay",
             "[G]\n# mine\n\nunknown=1\na=1\n\n; end\n",
             {set("a", "2")},
             "[G]\n# mine\n\nunknown=1\na=2\n\n; end\n"},
            {"a key written twice: the line read changes",
             "[G]\na=1\nb=0\na=2\n",
             {set("a", "3")},
             "[G]\na=1\nb=0\na=3\n"},
            {"a section written twice: each key changes where it stands, a new one goes to the first",
             "[G]\na=1\n\n[H]\nx=1\n\n[G]\nb=2\n",
             {set("b", "5"), set("c", "7")},
             "[G]\na=1\nc=7\n\n[H]\nx=1\n\n[G]\nb=5\n"},
            {"the key's spelling and spacing stay", "[G]\n  a  =  1  \n", {set("a", "2")}, "[G]\n  a  =2\n"},
            {"no final line end: a changed last line", "[G]\na=1", {set("a", "2")}, "[G]\na=2"},
            {"no final line end: a new key", "[G]\na=1", {set("b", "2")}, "[G]\na=1\nb=2"},
            {"no final line end: a new section", "[H]\nx=1", {set("k", "v")}, "[H]\nx=1\n\n[G]\nk=v"},
            {"no final line end: the last line removed", "[G]\na=1\nb=2", {remove("b")}, "[G]\na=1"},
            {"a removed key loses all its lines", "[G]\na=1\nb=2\na=3\n", {remove("a")}, "[G]\nb=2\n"},
            {"a nested key goes to its own section",
             "[G]\na=1\n\n[G\\Sub]\nx=1\n",
             {set("Sub/x", "5"), set("Sub/y", "2")},
             "[G]\na=1\n\n[G\\Sub]\nx=5\ny=2\n"},
            {"a nested key without a section of its own", "[G]\na=1\n", {set("Sub/y", "2")}, "[G]\na=1\nSub\\y=2\n"},
            {"a section of no keys", "[G]\n\n[H]\n", {set("k", "v")}, "[G]\nk=v\n\n[H]\n"},
            {"an empty file", "", {set("k", "v")}, "[G]\nk=v\n"},
            {"a value that needs quotes", "[G]\na=1\n", {set("a", "x, y")}, "[G]\na=\"x, y\"\n"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            std::optional<SettingsFile> file = SettingsFile::parse(row.before);
            ASSERT_TRUE(file);
            file->apply("G", row.changes);
            EXPECT_EQ(file->bytes(), row.after);
            // What the file now reads is what the changes say.
            const auto again = SettingsFile::parse(file->bytes());
            ASSERT_TRUE(again);
            for (const SettingsFile::Change& change : row.changes)
            {
                std::optional<std::string> read;
                for (const SettingsFile::Entry& entry : again->entries("G"))
                    if (entry.path == change.path)
                        read = entry.text;
                EXPECT_EQ(read, change.text) << change.path;
            }
        }
    }

    // Damage is what no settings file holds; the fault names the line. Text that merely looks unusual reads.
    TEST(SettingsFileTest, DamageIsRefusedWithTheLineNamed)
    {
        const std::pair<std::string, std::string> refused[] = {
            {"[G]\nk=1\nx=\x01\n", "line 3: the control byte 0x01"},
            {std::string("[G]\nk=\0\n", 8), "line 2: the control byte 0x00"},
            {"[G\nk=1\n", "line 1: a section header without ']'"},
            {"[G]\nk=1\njust words\n", "line 3: neither a section header, a comment nor key=value"},
        };
        for (const auto& [bytes, expected] : refused)
        {
            SCOPED_TRACE(expected);
            std::string fault;
            EXPECT_FALSE(SettingsFile::parse(bytes, &fault));
            EXPECT_EQ(fault, expected);
        }
        const char* accepted[] = {
            "", "\n\n", "# comment\n; comment\n", "[G]\n=no key\n", "[G]\nk=\xff\xfe\n", "\xef\xbb\xbf[G]\r\nk=1\r\n"};
        for (const char* bytes : accepted)
        {
            SCOPED_TRACE(bytes);
            EXPECT_TRUE(SettingsFile::parse(bytes));
        }
        // A byte-order mark is no part of the first key.
        const auto marked = SettingsFile::parse("\xef\xbb\xbfk=1\n");
        ASSERT_TRUE(marked);
        ASSERT_EQ(marked->entries("").size(), 1u);
        EXPECT_EQ(marked->entries("")[0].path, "k");
    }
} // namespace Veltrano
