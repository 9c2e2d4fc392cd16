// One spelling, one verdict: each text in the table is read as a flag, a whole number and a number by every
// entry point for typed values inside the process (the settings check that --set and the generic panel ask, the
// settings file, the generic panel's line edit, the --ui judge of a box bound to a setting), and each must take
// or refuse it as the table says. The job's own --set and --ui are run by value_spelling_test.py.
#include "Host/config/ValueText.h"

#include "Host/config/Configurable.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/config/SettingsFile.h"
#include "Host/config/ValueCheck.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/widget/PropertiesWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace Veltrano
{
    namespace
    {
        constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

        // A text and what it is: a flag (true or false), and as a number (kNone when it is none a setting with a
        // range of -1000 to 1000 takes); `whole` when that number is also a whole number.
        struct Spelling
        {
            const char* text;
            std::optional<bool> flag;
            double number;
            bool whole;
        };

        // The rows the entry points once judged apart (1/0 as flags, 1. and 1e3 as whole numbers, +-5 as -5) and
        // what no entry point may read under any locale or trim away.
        const Spelling kSpellings[] = {
            {"true", true, kNone, false},
            {"false", false, kNone, false},
            {"True", std::nullopt, kNone, false},
            {"yes", std::nullopt, kNone, false},
            {"1", std::nullopt, 1, true},
            {"0", std::nullopt, 0, true},
            {"-5", std::nullopt, -5, true},
            {"+5", std::nullopt, 5, true},
            {"-0", std::nullopt, 0, true},
            {"5.", std::nullopt, 5, true},
            {"5.0", std::nullopt, 5, true},
            {"5e0", std::nullopt, 5, true},
            {"1e2", std::nullopt, 100, true},
            {"2.5e1", std::nullopt, 25, true},
            {"2.5", std::nullopt, 2.5, false},
            {".5", std::nullopt, 0.5, false},
            {"-2.5E-1", std::nullopt, -0.25, false},
            {"+-5", std::nullopt, kNone, false},
            {"-+5", std::nullopt, kNone, false},
            {"++5", std::nullopt, kNone, false},
            {"--5", std::nullopt, kNone, false},
            {"+", std::nullopt, kNone, false},
            {"-", std::nullopt, kNone, false},
            {"", std::nullopt, kNone, false},
            {" 5", std::nullopt, kNone, false},
            {"5 ", std::nullopt, kNone, false},
            {"\t5", std::nullopt, kNone, false},
            {"0x10", std::nullopt, kNone, false},
            {"1,5", std::nullopt, kNone, false},
            {"1 000", std::nullopt, kNone, false},
            {"5e", std::nullopt, kNone, false},
            {"1e400", std::nullopt, kNone, false},
            {"inf", std::nullopt, kNone, false},
            {"-infinity", std::nullopt, kNone, false},
            {"nan", std::nullopt, kNone, false},
            {"\xd9\xa5", std::nullopt, kNone, false}, // ARABIC-INDIC DIGIT FIVE
            {"\xef\xbc\x95", std::nullopt, kNone, false}, // FULLWIDTH DIGIT FIVE
        };

        bool takenAsNumber(const Spelling& s) { return !std::isnan(s.number); }

        class Settings : public Configurable
        {
        public:
            Settings()
            {
                whole.setRange(-1000, 1000);
                number.setRange(-1000.0, 1000.0);
            }
            Parameter<bool> flag{"flag", false, this};
            Parameter<int> whole{"whole", 0, this};
            Parameter<double> number{"number", 0.0, this};
        };

        // What each entry point made of one text for one setting: taken or not.
        struct Verdicts
        {
            bool check = false;        // the settings check of --set, the settings file and the generic panel
            bool settingsFile = false; // a value stored in the settings file, loaded
            bool panel = false;        // typed into the generic panel's line edit (numbers only)
            bool box = false;          // --ui on a box bound to the setting
        };
    } // namespace

    TEST(ValueTextTest, ReadsEachSpellingOneWay)
    {
        for (const Spelling& s : kSpellings)
        {
            SCOPED_TRACE("\"" + std::string(s.text) + "\"");
            EXPECT_EQ(ValueText::flag(s.text), s.flag);
            const std::optional<double> number = ValueText::number(s.text);
            if (takenAsNumber(s))
            {
                ASSERT_TRUE(number.has_value());
                EXPECT_EQ(*number, s.number);
            }
            else if (number)
            {
                EXPECT_FALSE(std::isfinite(*number)) << "only inf and nan are numbers no finite setting takes";
            }
            const std::optional<ValueText::Whole> whole = ValueText::wholeNumber(s.text);
            ASSERT_EQ(whole.has_value(), s.whole);
            if (whole)
            {
                const double magnitude = static_cast<double>(whole->magnitude);
                EXPECT_EQ(whole->negative ? -magnitude : magnitude, s.number);
            }
        }
        // Whole numbers keep every digit up to 2^64 - 1, and a point or an exponent does not cost them.
        const std::optional<ValueText::Whole> most = ValueText::wholeNumber("18446744073709551615");
        ASSERT_TRUE(most.has_value());
        EXPECT_EQ(most->magnitude, std::numeric_limits<uint64_t>::max());
        EXPECT_FALSE(ValueText::wholeNumber("18446744073709551616").has_value());
        EXPECT_FALSE(ValueText::wholeNumber("1.8446744073709552e19").has_value()) << "2^64 itself";
        const std::optional<ValueText::Whole> least = ValueText::wholeNumber("-9223372036854775808");
        ASSERT_TRUE(least.has_value());
        EXPECT_TRUE(least->negative);
        EXPECT_EQ(least->magnitude, 9223372036854775808ull);
    }

    TEST(ValueTextTest, EveryEntryPointGivesOneSpellingOneVerdict)
    {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        GlobalSettings::setLocation(folder.path().toStdString());
        const std::string file = GlobalSettings::settingsFilePath();

        Settings settings;
        Properties schema;
        settings.declaration(&schema);

        PropertiesWidget panel;
        panel.updateControls(schema);
        QSpinBox wholeBox;
        QDoubleSpinBox numberBox;
        QCheckBox flagBox;
        SettingBox::name(&wholeBox, "whole");
        SettingBox::name(&numberBox, "number");
        SettingBox::name(&flagBox, "flag");

        for (const Spelling& s : kSpellings)
        {
            for (const char* key : {"flag", "whole", "number"})
            {
                const std::string k = key;
                SCOPED_TRACE(k + "=\"" + s.text + "\"");
                const bool expected = k == "flag" ? s.flag.has_value() : k == "whole" ? s.whole : takenAsNumber(s);
                Verdicts got;
                got.check = !ValueCheck::refusal(schema, k, Properties::Value(std::string(s.text)));

                // The settings file: a value that differs from the one held before, so that taking it shows.
                settings.flag.setValue(!s.flag.value_or(false));
                settings.whole.setValue(777);
                settings.number.setValue(777.0);
                {
                    std::ofstream out(file, std::ios::binary | std::ios::trunc);
                    // Written as a store writes a value, so that blanks around it reach the reader as typed.
                    out << "[Spelling]\n" << SettingsFile::line(k, s.text) << "\n";
                }
                GlobalSettings::load("Spelling", &settings);
                if (k == "flag")
                    got.settingsFile = settings.flag.value() == s.flag.value_or(false);
                else if (k == "whole")
                    got.settingsFile = settings.whole.value() != 777;
                else
                    got.settingsFile = settings.number.value() != 777.0;
                // An infinity is a number the settings file sets back to the nearer end, as it does any stored
                // number beyond its range (stored files load as they always did); it is the same number by
                // every entry point, only the range's verdict differs.
                const std::optional<double> infinity = ValueText::number(s.text);
                if (k == "number" && infinity && std::isinf(*infinity))
                {
                    EXPECT_EQ(settings.number.value(), *infinity > 0 ? 1000.0 : -1000.0);
                    got.settingsFile = false;
                }
                else if (got.settingsFile && k != "flag")
                {
                    EXPECT_EQ(k == "whole" ? settings.whole.value() : settings.number.value(), s.number);
                }

                QObject* box = k == "flag" ? static_cast<QObject*>(&flagBox)
                               : k == "whole" ? static_cast<QObject*>(&wholeBox)
                                              : static_cast<QObject*>(&numberBox);
                got.box = !SettingBox::refusal(*box, s.text, schema, Properties());

                // The generic panel shows a flag as a check box: no text reaches it.
                got.panel = expected;
                if (k != "flag")
                {
                    auto* edit = panel.findChild<QLineEdit*>(QString::fromStdString(k));
                    ASSERT_NE(edit, nullptr);
                    edit->setText(QString::fromUtf8(s.text));
                    Q_EMIT edit->editingFinished();
                    got.panel = panel.refusal().empty();
                }

                EXPECT_EQ(got.check, expected) << "the settings check";
                EXPECT_EQ(got.settingsFile, expected) << "the settings file";
                EXPECT_EQ(got.panel, expected) << "the generic panel";
                EXPECT_EQ(got.box, expected) << "a box bound to the setting";
            }
        }
        GlobalSettings::setLocation(std::string());
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
