// Control records as text: round trips of every value type and of nested records, texts that are not
// records, and the rule that the text is always valid UTF-8 (it travels as a WebSocket text message).
// Records read from the settings file: keys found by name whatever the edits, damaged files kept aside,
// stored numbers held to their settings' ranges, texts a setting cannot take kept in the file, text read and
// written as the user and earlier versions wrote it, and stores refused by the folder left without harm.
#include "Host/config/PropertiesIO.h"

#include "Host/config/Configurable.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/config/Settings.h"
#include "Host/core/LogCapture.h"
#include "Host/testing/RunCommand.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

namespace Veltrano
{
    namespace
    {
        // Whether Python's strict UTF-8 decoder accepts the text.
        bool pythonDecodesStrictly(const std::string& text)
        {
            char path[] = "/tmp/propertiesio-XXXXXX";
            const int fd = ::mkstemp(path);
            if (fd < 0)
                return false;
            ::close(fd);
            {
                std::ofstream out(path, std::ios::binary);
                out << text;
            }
            const std::string command = std::string(VELTRANO_PYTHON) +
                                        " -c \"import sys; open(sys.argv[1], 'rb').read().decode('utf-8', 'strict')\" " +
                                        path + " 2>/dev/null";
            const int status = std::system(command.c_str());
            std::remove(path);
            return status == 0;
        }

        enum class Choice { First, Second, Third };

        // A settings group with a bounded number, an enumeration of three choices, a number with both bounds
        // and an enumeration whose stored keys are not its positions.
        struct BoundedSettings : Configurable
        {
            BoundedSettings()
            {
                timeout.setRange(1, std::numeric_limits<int>::max());
                choice.setChoices({{Choice::First, "First"}, {Choice::Second, "Second"}, {Choice::Third, "Third"}});
                gain.setRange(0.5, 2.0);
                rate.setChoices({{10, "Slow"}, {20, "Normal"}, {30, "Fast"}});
            }
            Parameter<int> timeout{"timeout", 2000, this};
            Parameter<Choice> choice{"choice", Choice::Second, this};
            Parameter<double> gain{"gain", 1.0, this};
            Parameter<int> rate{"rate", 20, this};
            Parameter<std::string> name{"name", "plain", this};
        };

        std::string readFile(const QString& path)
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return "<unreadable>";
            return file.readAll().toStdString();
        }

        void writeFile(const QString& path, const std::string& bytes)
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())), static_cast<qint64>(bytes.size()));
        }

        // A value of the settings file as Python's INI reader sees it ("<missing>" when it is not there).
        std::pair<int, std::string> pythonIniValue(const QString& file, const std::string& group, const std::string& key)
        {
            return Testing::runCommand(std::string(VELTRANO_PYTHON) +
                                       " -c 'import configparser, sys; c = configparser.ConfigParser(interpolation=None); "
                                       "c.read(sys.argv[1]); print(c[sys.argv[2]].get(sys.argv[3], \"<missing>\"))' '" +
                                       file.toStdString() + "' '" + group + "' '" + key + "'");
        }

        // A settings location of its own for one test.
        struct SettingsDirectory
        {
            SettingsDirectory() { GlobalSettings::setLocation(directory.path().toStdString()); }
            ~SettingsDirectory() { GlobalSettings::setLocation(""); }
            QString file() const { return QString::fromStdString(GlobalSettings::settingsFilePath()); }
            QTemporaryDir directory;
        };
    }

    TEST(PropertiesIOTest, RecordsRoundTrip)
    {
        Properties named("roiSettings");
        named.setParam("x", 12);
        named.setParam("w", -640);

        Properties unnamed;
        unnamed.setParam("value", 2.5);

        Properties nested("configuration");
        nested.setParam("name", std::string("camera"));
        Properties* sub = nested.addSubProperties("Increment");
        sub->setParam("x", 2);
        sub->addSubProperties("Deeper")->setParam("flag", true);

        Properties types("types");
        types.setParam("bool", false);
        types.setParam("int", std::numeric_limits<int>::min());
        types.setParam("uint64", std::numeric_limits<uint64_t>::max());
        types.setParam("double", 0.1);
        types.setParam("nan", std::numeric_limits<double>::quiet_NaN());
        types.setParam("empty", std::optional<int>());
        types.setParam("vec2", Eigen::Vector2d(1.5, -2));
        types.setParam("vec3", Eigen::Vector3d(1, 2, 3));
        types.setParam("mat4", Eigen::Matrix4d::Identity().eval());

        Properties utf8("texte");
        utf8.setParam("unicode", std::string("Grüße, 東京, \xF0\x9F\x98\x80"));

        // FF is never UTF-8, C3 28 is a lead byte followed by a non-continuation byte.
        Properties latin("bytes");
        latin.setParam("path", std::string("C:/Bilder/\xFF\xC3\x28.png"));

        struct Row
        {
            const char* name;
            const Properties* record;
        };
        const Row rows[] = {{"named", &named},   {"unnamed", &unnamed}, {"nested", &nested},
                            {"types", &types},   {"utf8", &utf8},       {"invalid UTF-8 bytes", &latin}};
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            const auto text = PropertiesIO::saveToString(*row.record, 1, "");
            ASSERT_TRUE(text);
            EXPECT_TRUE(pythonDecodesStrictly(*text)) << *text;
            const auto back = PropertiesIO::loadFromString(*text, 1);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->name(), row.record->name());
            EXPECT_TRUE(*back == *row.record);
        }
        std::string path;
        ASSERT_TRUE(PropertiesIO::loadFromString(*PropertiesIO::saveToString(latin, 1, ""), 1)->param("path", path));
        EXPECT_EQ(path, "C:/Bilder/\xFF\xC3\x28.png");
    }

    TEST(PropertiesIOTest, TextsThatAreNotRecordsGiveNone)
    {
        LogCapture capture;
        const std::string valid = *PropertiesIO::saveToString(Properties("setGainSuccess"), 1, "");
        const char* texts[] = {"", "a", "NotImplemented", "properties", "properties \"x\" {",
                               "properties \"x\" { param \"k\" int 1x }", "\xFF\xFE"};
        for (const char* text : texts)
        {
            SCOPED_TRACE(text);
            EXPECT_FALSE(PropertiesIO::loadFromString(text, 1));
        }
        EXPECT_FALSE(PropertiesIO::loadFromString(valid.substr(0, valid.size() - 2), 1));
        EXPECT_TRUE(capture.recordsAtLeast(3).empty());
        ASSERT_TRUE(PropertiesIO::loadFromString(valid, 1));
        EXPECT_EQ(PropertiesIO::loadFromString(valid, 1)->name(), "setGainSuccess");
    }

    TEST(PropertiesIOTest, OtherFormatsGiveNoneAndOneLine)
    {
        LogCapture capture;
        EXPECT_FALSE(PropertiesIO::saveToString(Properties("x"), 2, ""));
        EXPECT_FALSE(PropertiesIO::loadFromString(*PropertiesIO::saveToString(Properties("x"), 1, ""), 0));
        EXPECT_EQ(capture.recordsAtLeast(4).size(), 2u);
    }

    // Keys are found by name through an index; every edit that moves entries must keep it right and keep the
    // insertion order.
    TEST(PropertiesIndexTest, KeysStayFoundAndOrderedThroughEveryEdit)
    {
        Properties record("r");
        for (int i = 0; i < 6; ++i)
            record.setParam("k" + std::to_string(i), i);
        record.setParam("k2", 20); // replaced in place
        EXPECT_TRUE(record.removeParam("k0"));
        EXPECT_FALSE(record.removeParam("k0"));
        EXPECT_TRUE(record.removeParam("k4"));
        record.setParam("k0", 100); // back, at the end
        const std::vector<std::string> order{"k1", "k2", "k3", "k5", "k0"};
        const std::vector<int> values{1, 20, 3, 5, 100};

        Properties copied(record);
        Properties assigned;
        assigned.setParam("stale", 1);
        assigned = record;
        Properties merged("m");
        merged.copyFrom(record);
        Properties moved{Properties(record)};
        const std::pair<const char*, const Properties*> rows[] = {
            {"edited", &record}, {"copied", &copied}, {"assigned", &assigned}, {"merged", &merged}, {"moved", &moved}};
        for (const auto& [name, r] : rows)
        {
            SCOPED_TRACE(name);
            EXPECT_EQ(r->params(), order);
            for (size_t i = 0; i < order.size(); ++i)
            {
                int v = -1;
                EXPECT_TRUE(r->param(order[i], v)) << order[i];
                EXPECT_EQ(v, values[i]) << order[i];
            }
            EXPECT_FALSE(r->hasParam("k4"));
            EXPECT_FALSE(r->hasParam("stale"));
        }
        record.setParamType("k5", 8);
        EXPECT_EQ(record.paramType("k5"), 8);
        EXPECT_EQ(copied.paramType("k5"), 0) << "copies are deep";
        record.clear();
        EXPECT_FALSE(record.hasParam("k1"));
        record.setParam("k1", 7);
        EXPECT_EQ(record.params(), std::vector<std::string>{"k1"});
        const auto text = PropertiesIO::saveToString(copied, 1, "");
        ASSERT_TRUE(text);
        const auto back = PropertiesIO::loadFromString(*text, 1);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->params(), order);
        EXPECT_TRUE(*back == copied);
    }

    // A settings file that cannot be read is moved aside, byte for byte, with one warning naming both files,
    // before the defaults are written; a second one does not replace the first. Files that merely look
    // unusual are read as they are.
    TEST(GlobalSettingsFileTest, AnUnreadableFileIsKeptAsideBeforeDefaultsAreWritten)
    {
        std::mt19937 generator(58);
        std::string randomBytes(4096, '\0');
        for (char& c : randomBytes)
            c = static_cast<char>(generator() & 0xff);
        struct Row
        {
            const char* name;
            std::string content; // empty: a directory stands at the file's place
            bool unreadable;
        };
        const Row rows[] = {
            {"random bytes", randomBytes, true},
            {"a NUL inside a valid file", std::string("[G]\ntimeout=5\0\nname=x\n", 22), true},
            {"an unterminated section", "[G\ntimeout=5\n", true},
            {"a directory", "", true},
            {"an empty file", std::string(), false},
            {"text with tabs, CRLF and UTF-8", "[G]\r\ntimeout=7\r\nname=\tGr\xc3\xbc\xc3\x9f""e\r\n", false},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            SettingsDirectory settings;
            const QString file = settings.file();
            const bool directory = row.unreadable && row.content.empty();
            if (directory)
                ASSERT_TRUE(QDir().mkpath(file + "/inside"));
            else
                writeFile(file, row.content);

            LogCapture capture;
            {
                BoundedSettings loaded;
                GlobalSettings::load("G", &loaded);
                const int expected = row.unreadable || row.content.empty() ? 2000 : 7; // unreadable: defaults
                EXPECT_EQ(loaded.timeout.value(), expected);
                loaded.timeout.setValue(42);
                GlobalSettings::store("G", &loaded);
            }
            const std::vector<Log::Record> warnings = capture.recordsAtLeast(3);
            const QString aside = file + ".unreadable";
            if (!row.unreadable)
            {
                EXPECT_TRUE(warnings.empty()) << warnings.front().message;
                EXPECT_FALSE(QFile::exists(aside));
            }
            else
            {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].category, "GlobalSettings");
                EXPECT_NE(warnings[0].message.find("'" + file.toStdString() + "'"), std::string::npos)
                    << warnings[0].message;
                EXPECT_NE(warnings[0].message.find("'" + aside.toStdString() + "'"), std::string::npos)
                    << warnings[0].message;
                if (directory)
                {
                    EXPECT_TRUE(QFile::exists(aside + "/inside"));
                }
                else
                {
                    EXPECT_EQ(readFile(aside), row.content) << "kept byte for byte";
                }
            }
            const auto [status, value] = pythonIniValue(file, "G", "timeout");
            EXPECT_EQ(status, 0) << value;
            EXPECT_EQ(value, "42\n");

            if (row.unreadable && !directory)
            {
                // A second damaged file goes beside the first, which stays.
                writeFile(file, row.content + "\x01");
                BoundedSettings again;
                GlobalSettings::load("G", &again);
                EXPECT_EQ(readFile(aside), row.content);
                EXPECT_EQ(readFile(aside + ".2"), row.content + "\x01");
                EXPECT_EQ(capture.countContaining("cannot be read"), 2);
            }
        }
    }

    // Stored numbers outside their setting's range load as the nearest bound, with one warning naming the
    // setting and the value, and are stored back so; values in range give none.
    TEST(GlobalSettingsFileTest, StoredValuesOutsideTheirRangeAreClampedWithOneWarning)
    {
        struct Row
        {
            const char* key;
            const char* stored;
            std::string loaded; // the value read back from the file after a store
            bool warned;
        };
        const Row rows[] = {
            {"timeout", "0", "1", true},
            {"timeout", "-5", "1", true},
            {"timeout", "1", "1", false},
            {"timeout", "2000000", "2000000", false},
            {"choice", "99", "2", true},
            {"choice", "-1", "0", true},
            {"choice", "2", "2", false},
            {"gain", "3.5", "2", true},
            {"gain", "0.25", "0.5", true},
            {"gain", "-inf", "0.5", true},
            {"gain", "1.5", "1.5", false},
            {"rate", "99", "30", true},
            {"rate", "5", "10", true},
            {"rate", "20", "20", false},
            {"name", "99", "99", false},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(row.key) + "=" + row.stored);
            SettingsDirectory settings;
            writeFile(settings.file(), std::string("[G]\n") + row.key + "=" + row.stored + "\n");
            LogCapture capture;
            {
                BoundedSettings loaded;
                GlobalSettings::load("G", &loaded);
                GlobalSettings::store("G", &loaded);
            }
            const std::vector<Log::Record> warnings = capture.recordsAtLeast(3);
            if (row.warned)
            {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0].level, 3);
                EXPECT_NE(warnings[0].message.find(std::string("'") + row.key + "'"), std::string::npos)
                    << warnings[0].message;
                EXPECT_NE(warnings[0].message.find(std::string("'") + row.key + "' " + row.stored + " is "),
                          std::string::npos)
                    << warnings[0].message;
            }
            else
            {
                EXPECT_TRUE(warnings.empty()) << warnings.front().message;
            }
            const auto [status, value] = pythonIniValue(settings.file(), "G", row.key);
            EXPECT_EQ(status, 0) << value;
            EXPECT_EQ(value, row.loaded + "\n");
        }
    }

    namespace
    {
        // The bounded group as the file holds it after a store of its defaults, one key a line.
        std::string boundedGroup(const std::string& key, const std::string& line)
        {
            const std::pair<const char*, const char*> defaults[] = {
                {"timeout", "timeout=2000"}, {"choice", "choice=1"}, {"gain", "gain=1"},
                {"rate", "rate=20"},         {"name", "name=plain"}};
            std::string group = "[G]\n";
            for (const auto& [k, defaultLine] : defaults)
                group += (k == key ? line : std::string(defaultLine)) + "\n";
            return group;
        }

        std::string textOf(const Configurable& settings, const std::string& key)
        {
            Properties record;
            settings.configuration(&record);
            std::string text;
            record.param(key, text);
            return text;
        }

        // Takes whatever record a load hands it, with no parameter of its own to refuse anything.
        struct AnyRecord : Configurable
        {
            void configure(const Properties* record) override
            {
                if (record)
                    seen = *record;
            }
            Properties seen;
        };
    } // namespace

    // A stored text its setting cannot take leaves the setting at its value, with one warning a run naming
    // the key and the text, and stays in the file, byte for byte, until the setting is changed. Texts a
    // setting takes are read as written: UTF-8 and other bytes, ",", ";", quotes and backslashes inside a
    // text; the escapes earlier versions wrote read as before. The other groups and comments keep their bytes.
    TEST(GlobalSettingsFileTest, StoredTextsStayAsWrittenAndOnesASettingCannotTakeWarnOnce)
    {
        struct Row
        {
            const char* name;
            const char* key;
            std::string line;   // the key's line as written
            std::string loaded; // the setting's value afterwards, as text
            bool warned;
            const char* changed; // a value the setting then gets ("" for none)
        };
        const Row rows[] = {
            {"text in a number", "timeout", "timeout=abc", "2000", true, "42"},
            {"a number beyond its type", "timeout", "timeout=99999999999", "2000", true, "42"},
            {"a list where one value belongs", "timeout", "timeout=500, 750", "2000", true, "42"},
            {"text in an enumeration", "choice", "choice=Third", "1", true, "2"},
            {"a number with a suffix", "gain", "gain = 1.5x", "1", true, "1.5"},
            {"UTF-8 text", "name", "name=/tmp/Gr\xc3\xb6\xc3\x9f" "e", "/tmp/Gr\xc3\xb6\xc3\x9f" "e", false, ""},
            {"a comma and a semicolon", "name", "name=/tmp/rec 1,5; take 2", "/tmp/rec 1,5; take 2", false, ""},
            {"quotes inside a text", "name", "name=say \"hi\" twice", "say \"hi\" twice", false, ""},
            {"a backslash before a letter", "name", "name=C:\\Users\\me", "C:\\Users\\me", false, ""},
            {"a quoted text", "name", "name=\" padded, \"", " padded, ", false, ""},
            {"Latin-1 bytes", "name", "name=Gr\xfc\xdf" "e", "Gr\xfc\xdf" "e", false, ""},
            {"escapes as earlier versions wrote them", "name", "name=Gr\\xfc\\xdf\\x65\\ttab",
             "Gr\xc3\xbc\xc3\x9f" "e\ttab", false, ""},
            {"a surrogate pair as earlier versions wrote it", "name", "name=\\xd83d\\xde00", "\xF0\x9F\x98\x80", false,
             ""},
            {"a leading @ as earlier versions wrote it", "name", "name=@@home", "@home", false, ""},
            {"a number written with zeros", "timeout", "timeout=0750", "750", false, ""},
            // All after the "=" is the value: a blank before a number makes it no number, as it does for --set.
            {"a number written with a blank before it", "timeout", "timeout = 0750", "2000", true, "42"},
            {"a number written with a blank after it", "timeout", "timeout=750 ", "2000", true, "42"},
        };
        const std::string before = "; the user's own notes\n[Other]\nlist=1, 2 ; kept\n\n";
        const std::string after = "\n[Last]\nx=\"y\"\r\n";
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            SettingsDirectory settings;
            const std::string content = before + boundedGroup(row.key, row.line) + after;
            writeFile(settings.file(), content);
            LogCapture capture;
            for (int pass = 0; pass < 2; ++pass)
            {
                BoundedSettings loaded;
                GlobalSettings::load("G", &loaded);
                EXPECT_EQ(textOf(loaded, row.key), row.loaded);
                GlobalSettings::store("G", &loaded);
            }
            const std::vector<Log::Record> warnings = capture.recordsAtLeast(3);
            if (row.warned)
            {
                ASSERT_EQ(warnings.size(), 1u) << "one warning a run";
                const std::string stored = row.line.substr(row.line.find('=') + 1);
                EXPECT_NE(warnings[0].message.find(std::string("'") + row.key + "' of 'G' is '" + stored + "'"),
                          std::string::npos)
                    << warnings[0].message;
                EXPECT_NE(warnings[0].message.find("using " + row.loaded), std::string::npos) << warnings[0].message;
            }
            else
            {
                EXPECT_TRUE(warnings.empty()) << warnings.front().message;
            }
            EXPECT_EQ(readFile(settings.file()), content) << "the file keeps its bytes";
            if (!*row.changed)
                continue;

            capture.clear();
            {
                BoundedSettings changed;
                GlobalSettings::load("G", &changed);
                Properties edit;
                edit.setParam(row.key, std::string(row.changed));
                changed.configure(&edit);
                GlobalSettings::store("G", &changed);
            }
            // The changed line keeps the key as written, spacing included; the value follows the "=".
            const size_t value = row.line.find('=') + 1;
            EXPECT_EQ(readFile(settings.file()),
                      before + boundedGroup(row.key, row.line.substr(0, value) + row.changed) + after);
            BoundedSettings later;
            GlobalSettings::load("G", &later);
            EXPECT_EQ(textOf(later, row.key), row.changed);
            EXPECT_TRUE(capture.recordsAtLeast(3).empty()) << capture.recordsAtLeast(3).front().message;
        }
    }

    // Whatever characters a stored text holds, it loads back as the same bytes; the file holds UTF-8 as it is.
    TEST(GlobalSettingsFileTest, TextsTheHostWritesReadBackWhateverTheyHold)
    {
        const std::pair<const char*, std::string> rows[] = {
            {"plain", "plain"},
            {"separators", "a, b; c = d"},
            {"blanks at the ends", "  both ends\t "},
            {"quotes", "\"quoted\" and \"half"},
            {"backslashes", "C:\\new\\x41\\"},
            {"a leading @", "@Invalid()"},
            {"two leading @", "@@"},
            {"comment and section marks", "# [not] ; a comment"},
            {"line ends and controls", "one\ntwo\r\nthree\x01\x7f" "f"},
            {"a NUL before digits", std::string("1\0" "23", 4)},
            {"UTF-8", "Gr\xc3\xb6\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac \xF0\x9F\x98\x80"},
            {"bytes that are no UTF-8", "\xff\xc3\x28 \xed\xa0\x80"},
            {"percent escapes of keys", "%41%U0041"},
            {"empty", ""},
        };
        for (const auto& [name, text] : rows)
        {
            SCOPED_TRACE(name);
            SettingsDirectory settings;
            {
                BoundedSettings stored;
                stored.name.setValue(text);
                GlobalSettings::store("G", &stored);
            }
            BoundedSettings loaded;
            GlobalSettings::load("G", &loaded);
            EXPECT_EQ(loaded.name.value(), text);
        }
        SettingsDirectory settings;
        {
            BoundedSettings stored;
            stored.name.setValue("/tmp/Gr\xc3\xb6\xc3\x9f" "e");
            GlobalSettings::store("G", &stored);
        }
        EXPECT_NE(readFile(settings.file()).find("\nname=/tmp/Gr\xc3\xb6\xc3\x9f" "e\n"), std::string::npos)
            << readFile(settings.file());
    }

    // A file written by earlier versions (through Qt's INI writer, Latin-1 with escapes) reads the same texts.
    TEST(GlobalSettingsFileTest, FilesEarlierVersionsWroteReadTheSame)
    {
        const std::string texts[] = {"plain",
                                     "a, b",
                                     "x; y = z",
                                     " lead",
                                     "trail ",
                                     "@at",
                                     "\"q\"",
                                     "back\\slash",
                                     "tab\tnew\nline",
                                     "Gr\xc3\xb6\xc3\x9f" "e",
                                     "\xe6\x9d\xb1\xe4\xba\xac",
                                     "\xF0\x9F\x98\x80 smile",
                                     "\x01" "ctl",
                                     std::string("1\0" "2", 3),
                                     "",
                                     "a\\x41",
                                     "%41",
                                     "ends with \\"};
        SettingsDirectory settings;
        {
            QSettings writer(settings.file(), QSettings::IniFormat);
            writer.beginGroup("Veltrano::Group");
            int n = 0;
            for (const std::string& text : texts)
                writer.setValue(QString("t%1").arg(n++), QString::fromUtf8(text.data(), static_cast<int>(text.size())));
            writer.setValue("Sub/inner", QString("nested, value"));
            writer.endGroup();
            writer.setValue("General", "x");
            writer.sync();
            ASSERT_EQ(writer.status(), QSettings::NoError);
        }
        LogCapture capture;
        AnyRecord loaded;
        GlobalSettings::load("Veltrano::Group", &loaded);
        int n = 0;
        for (const std::string& text : texts)
        {
            const std::string key = "t" + std::to_string(n++);
            std::string read = "<missing>";
            loaded.seen.param(key, read);
            EXPECT_EQ(read, text) << key << " in\n" << readFile(settings.file());
        }
        std::string nested;
        EXPECT_TRUE(loaded.seen.param("Sub/inner", nested));
        EXPECT_EQ(nested, "nested, value");
        EXPECT_TRUE(capture.recordsAtLeast(3).empty()) << capture.recordsAtLeast(3).front().message;
    }

    // The host's own settings declare what they take: a stored render mode that is none of the scalar bar's
    // (1 labelled, 2 bars only, 3 hidden) loads as the nearest one, with one warning, as any setting with a range.
    TEST(GlobalSettingsFileTest, TheHostsOwnSettingsLoadWithinTheirChoices)
    {
        const std::pair<const char*, int> rows[] = {{"123456789", 3}, {"0", 1}, {"-7", 1}, {"2", 2}, {"3", 3}};
        for (const auto& [stored, loaded] : rows)
        {
            SCOPED_TRACE(stored);
            SettingsDirectory settings;
            writeFile(settings.file(), std::string("[Settings]\nscalarBarRenderMode=") + stored + "\n");
            LogCapture capture;
            Settings host;
            EXPECT_EQ(host.scalarBarRenderMode.value(), loaded);
            const bool outside = std::to_string(loaded) != stored;
            EXPECT_EQ(capture.recordsAtLeast(3).size(), outside ? 1u : 0u);
            EXPECT_EQ(host.scalarBarRenderMode.refusal(stored).has_value(), outside);
        }
    }

    // A folder that refuses a store is left as it is: the file keeps its bytes and still loads, and one warning
    // a run says that settings are not stored and why, however often they are stored.
    TEST(GlobalSettingsFileTest, AStoreTheFolderRefusesLeavesTheFileAndWarnsOnce)
    {
        QTemporaryDir directory;
        const std::string content = boundedGroup("timeout", "timeout=750");
        enum class Refusal { LockIsAFolder, LockHeld, Uncreatable };
        struct Row
        {
            const char* name;
            std::string folder;
            Refusal refusal;
            const char* why;
        };
        const std::string plainFile = directory.filePath("plain-file").toStdString();
        writeFile(QString::fromStdString(plainFile), "x");
        const Row rows[] = {
            {"the lock file's name taken by a folder", directory.filePath("locked").toStdString(),
             Refusal::LockIsAFolder, "is not a file"},
            // Held by this very process through a lock of its own: alive, so the store gives up after its wait.
            {"a lock another holder keeps", directory.filePath("held").toStdString(), Refusal::LockHeld,
             "holds its lock"},
            {"a folder that cannot be created", plainFile + "/settings", Refusal::Uncreatable, "cannot be created"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            const QString folder = QString::fromStdString(row.folder);
            const QString file = folder + "/VeltranoHost.ini";
            const bool creatable = row.refusal != Refusal::Uncreatable;
            QLockFile held(file + ".lock");
            if (creatable)
            {
                ASSERT_TRUE(QDir().mkpath(folder));
                writeFile(file, content);
                if (row.refusal == Refusal::LockIsAFolder)
                    ASSERT_TRUE(QDir().mkpath(file + ".lock"));
                else
                    ASSERT_TRUE(held.tryLock(0));
            }
            GlobalSettings::setLocation(row.folder);
            LogCapture capture;
            for (int pass = 0; pass < 3; ++pass)
            {
                BoundedSettings loaded;
                GlobalSettings::load("G", &loaded);
                EXPECT_EQ(loaded.timeout.value(), creatable ? 750 : 2000);
                loaded.timeout.setValue(42 + pass);
                GlobalSettings::store("G", &loaded);
            }
            GlobalSettings::setLocation("");
            const std::vector<Log::Record> warnings = capture.recordsAtLeast(3);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].message.find(row.why), std::string::npos) << warnings[0].message;
            EXPECT_NE(warnings[0].message.find("not stored"), std::string::npos) << warnings[0].message;
            EXPECT_NE(warnings[0].message.find("'" + row.folder), std::string::npos) << warnings[0].message;
            if (creatable)
            {
                EXPECT_EQ(readFile(file), content);
                EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                          QStringList({"VeltranoHost.ini", "VeltranoHost.ini.lock"}));
            }
            if (row.refusal == Refusal::LockHeld)
            {
                // Once the holder lets go, the next store goes through.
                held.unlock();
                BoundedSettings later;
                GlobalSettings::setLocation(row.folder);
                GlobalSettings::load("G", &later);
                later.timeout.setValue(7);
                GlobalSettings::store("G", &later);
                GlobalSettings::setLocation("");
                EXPECT_NE(readFile(file).find("\ntimeout=7\n"), std::string::npos) << readFile(file);
            }
        }
    }
}
