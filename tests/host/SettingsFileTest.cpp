// The settings file's INI dialect on its own: every byte string a line is written with reads back as itself;
// rewriting one group leaves the bytes of everything else; damaged text is refused with the line named.
#include "Host/config/SettingsFile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

    // A store replaces one group; the rest keeps its bytes: comments, blank lines, CRLF, odd spacing, a last line
    // without its line end, and the groups nested in the replaced one go with it.
    TEST(SettingsFileTest, ReplacingAGroupKeepsTheBytesOfEverythingElse)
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
        EXPECT_EQ(file->entries("Other")[1].text, "x");
        EXPECT_EQ(file->entries("")[0].text, "1");

        SettingsFile edited = *file;
        edited.replaceGroup("G", {"new=3"});
        EXPECT_EQ(edited.bytes(), head + "[G]\nnew=3\n\n" + other + tail);
        edited.replaceGroup("Last", {});
        EXPECT_EQ(edited.bytes(), head + "[G]\nnew=3\n\n" + other);
        edited.replaceGroup("Veltrano::New", {"k=v"});
        EXPECT_EQ(edited.bytes(), head + "[G]\nnew=3\n\n" + other + "\n[Veltrano%3A%3ANew]\nk=v\n");
        const auto again = SettingsFile::parse(edited.bytes());
        ASSERT_TRUE(again);
        ASSERT_EQ(again->entries("Veltrano::New").size(), 1u);
        EXPECT_EQ(again->entries("Veltrano::New")[0].text, "v");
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
        const char* accepted[] = {"", "\n\n", "# comment\n; comment\n", "[G]\n=no key\n", "[G]\nk=\xff\xfe\n"};
        for (const char* bytes : accepted)
        {
            SCOPED_TRACE(bytes);
            EXPECT_TRUE(SettingsFile::parse(bytes));
        }
    }
} // namespace Veltrano
