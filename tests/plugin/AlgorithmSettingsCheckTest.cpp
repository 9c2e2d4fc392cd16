// Every algorithm the plug-in and the host register, found at run time rather than named, against the check of
// typed values: each numeric setting declares both ends of its range; one table of every setting (nested records
// included) × the values it refuses and takes gets one verdict from every entry point for typed values (--set,
// the settings file, a panel's control as --ui asks it, the generic panel), and from --set one line that names
// the setting and what it takes. Where the algorithm holds the setting itself, what its own configure() makes of a
// refused value still lies within the declared range (its own check agrees).
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/config/Settings.h"
#include "Host/config/SettingsFile.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/LogCapture.h"
#include "Host/core/String.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Host/data/DataList.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/registry/StandInProcessing.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"
#include "Stream/gui/StreamControllerBase.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/gui/TrackingStreamDisplayHandler.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"
#include "Stream/gui/TrackingStreamDisplayOptionsWidget.h"
#include "Stream/gui/PolyDataStreamDisplayOptions.h"
#include "Stream/gui/PolyDataStreamDisplayOptionsWidget.h"
#include "Host/data/LazyInstantiatedDataComponent.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/processing/SpacingAttachedImageStream.h"
#include "Stream/processing/SpacingAttachedImageStreamDataController.h"
#include "Stream/sources/ConstantDeviceWidget.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/sources/OscillatingDeviceWidget.h"
#include "Stream/sources/SweepDeviceWidget.h"
#include "Stream/video/VideoFileStream.h"
#include "tests/plugin/PluginSuite.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        struct Registered
        {
            std::string id;
            std::function<std::unique_ptr<Algorithm>()> create;
            bool io = false; // its panel is its output stream's, given data once the run made the stream
        };

        struct Numeric
        {
            std::string key;
            bool whole = false;
            int size = 1; // the elements of a vector
            std::optional<double> min;
            std::optional<double> max;
            std::string current;
        };

        std::optional<double> bound(const Properties& schema, const std::string& key, const char* name)
        {
            const Properties::Attributes attributes = schema.paramAttributes(key);
            const auto it = attributes.find(name);
            double d = 0;
            if (it == attributes.end() || !Properties::fromValue(Properties::Value(it->second), d))
                return std::nullopt;
            return d;
        }

        // The numeric settings of a schema, inside its sub-records too ("descriptor/width"); the choices (with
        // their "values") go to `choices`.
        void numericSettings(const Properties& schema, const std::string& prefix, std::vector<Numeric>& out,
                             std::vector<std::string>& choices)
        {
            for (const std::string& key : schema.params())
            {
                const Properties::Value* value = schema.value(key);
                const int type = schema.paramType(key);
                if (value && (type == 8 || type == 9) && schema.paramAttributes(key).count("values"))
                    choices.push_back(prefix + key);
                if (!value || type == 8 || type == 9)
                    continue;
                const bool whole = std::holds_alternative<int>(*value) || std::holds_alternative<uint64_t>(*value);
                const int size = std::holds_alternative<Eigen::Vector2d>(*value)   ? 2
                                 : std::holds_alternative<Eigen::Vector3d>(*value) ? 3
                                                                                   : 1;
                if (!whole && size == 1 && !std::holds_alternative<double>(*value))
                    continue;
                std::string text;
                Properties::fromValue(*value, text);
                out.push_back({prefix + key, whole, size, bound(schema, key, "min"), bound(schema, key, "max"), text});
            }
            for (const Properties* sub : schema.subProperties())
                if (!sub->attribute(ValueCheck::kUncheckedKeys))
                    numericSettings(*sub, prefix + sub->name() + "/", out, choices);
        }

        std::vector<Numeric> numericSettingsOf(const Algorithm& algorithm, std::vector<std::string>* choices = nullptr)
        {
            Properties schema;
            algorithm.declaration(&schema);
            std::vector<Numeric> out;
            std::vector<std::string> choiceKeys;
            numericSettings(schema, "", out, choiceKeys);
            if (choices)
                *choices = std::move(choiceKeys);
            return out;
        }

        // The text of a value of the setting: `first` for the first element, `rest` for the others of a vector.
        std::string valueText(const Numeric& n, const std::string& first, const std::string& rest)
        {
            std::string text = first;
            for (int i = 1; i < n.size; ++i)
                text += " " + rest;
            return text;
        }

        std::string justBelow(const Numeric& n)
        {
            return valueText(n,
                             n.whole ? ValueCheck::numberText(*n.min - 1)
                                     : ValueCheck::numberText(
                                           std::nextafter(*n.min, -std::numeric_limits<double>::infinity())),
                             ValueCheck::numberText(*n.min));
        }

        std::string justAbove(const Numeric& n)
        {
            return valueText(n,
                             n.whole ? ValueCheck::numberText(*n.max + 1)
                                     : ValueCheck::numberText(
                                           std::nextafter(*n.max, std::numeric_limits<double>::infinity())),
                             ValueCheck::numberText(*n.max));
        }

        // What the setting takes, in the words of the check.
        std::string takesWords(const Numeric& n)
        {
            const std::string range = " from " + ValueCheck::numberText(*n.min) + " to " + ValueCheck::numberText(*n.max);
            if (n.size > 1)
                return std::to_string(n.size) + " numbers separated by blanks, each" + range;
            return (n.whole ? "a whole number" : "a number") + range;
        }

        // The values a setting refuses: just outside either end (for a vector in one element), no number, and for
        // a whole number a fraction; for a vector also too few numbers.
        std::vector<std::string> refusedValues(const Numeric& n)
        {
            std::vector<std::string> refused{justBelow(n), justAbove(n)};
            for (const char* none : {"nan", "inf", "-inf"})
                refused.push_back(n.size > 1 ? valueText(n, ValueCheck::numberText(*n.min), none) : none);
            refused.push_back(valueText(n, "nan", "nan"));
            refused.push_back("text");
            if (n.whole)
                refused.push_back(ValueCheck::numberText(*n.min + 0.5));
            if (n.size > 1)
                refused.push_back(ValueCheck::numberText(*n.min));
            return refused;
        }

        std::vector<std::string> takenValues(const Numeric& n)
        {
            return {valueText(n, ValueCheck::numberText(*n.min), ValueCheck::numberText(*n.min)),
                    valueText(n, ValueCheck::numberText(*n.max), ValueCheck::numberText(*n.max)), n.current};
        }

        // A record of one KEY=VALUE, as --set builds it (a key "A/B/k" lands in the sub-records).
        Properties setting(const std::string& key, const std::string& value)
        {
            Properties record;
            record.setParam(key, value);
            return record;
        }

        class AlgorithmSettingsCheck : public Testing::PluginSuite
        {
        protected:
            // Every registered algorithm with a creator for the first data list it accepts; the ids of those
            // that accept none go to `unfit`.
            static std::vector<Registered> registered(std::vector<std::string>& unfit)
            {
                std::vector<Registered> out;
                std::vector<DataList> lists = s_inputs->lists();
                for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
                    for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
                    {
                        const DataList* fit = Testing::PluginInputs::firstFit(d, lists);
                        if (!fit)
                        {
                            unfit.push_back(d.id);
                            continue;
                        }
                        out.push_back(
                            {d.id, [creator = d.creator, list = *fit] { return creator(list); }, d.isIoAlgorithm});
                    }
                return out;
            }
        };
    } // namespace

    // The check one parameter answers, by its kind and declared range.
    TEST(ParameterCheck, ARefusalNamesTheParameterAndWhatItTakes)
    {
        Parameter<double> rate("fps", 30.0);
        rate.setRange(0, 1000);
        Parameter<int> count("count", 1);
        count.setRange(1, 9);
        Parameter<bool> flag("flag", false);
        Parameter<double> unbounded("gain", 1.0);
        struct Row
        {
            const ParameterBase* parameter;
            const char* text;
            const char* line; // empty: taken
        };
        for (const Row& row : {Row{&rate, "12.5", ""}, {&rate, "0", ""}, {&rate, "1000", ""},
                               {&rate, "nan", "\"fps\" takes a number from 0 to 1000, not \"nan\""},
                               {&rate, "1e9", "\"fps\" takes a number from 0 to 1000, not \"1e9\""},
                               {&rate, "-0.5", "\"fps\" takes a number from 0 to 1000, not \"-0.5\""},
                               {&count, "2.5", "\"count\" takes a whole number from 1 to 9, not \"2.5\""},
                               {&count, "text", "\"count\" takes a whole number from 1 to 9, not \"text\""},
                               {&flag, "true", ""}, {&flag, "yes", "\"flag\" takes true or false, not \"yes\""},
                               {&unbounded, "-1e300", ""},
                               {&unbounded, "inf", "\"gain\" takes a finite number, not \"inf\""}})
        {
            const std::optional<std::string> line = row.parameter->refusal(row.text);
            EXPECT_EQ(line.value_or(""), row.line) << row.parameter->name() << "=" << row.text;
        }
    }

    // A numeric setting without both ends of its range would take whatever a user types.
    TEST_F(AlgorithmSettingsCheck, EveryNumericSettingOfEveryAlgorithmDeclaresItsRange)
    {
        std::vector<std::string> unfit;
        const std::vector<Registered> algorithms = registered(unfit);
        EXPECT_EQ(unfit, std::vector<std::string>()) << "algorithms no data list of the test fits";
        EXPECT_GE(algorithms.size(), 25u);
        std::string missing;
        for (const Registered& r : algorithms)
        {
            std::unique_ptr<Algorithm> algorithm = r.create();
            ASSERT_NE(algorithm, nullptr) << r.id;
            for (const Numeric& n : numericSettingsOf(*algorithm))
                if (!n.min || !n.max)
                    missing += "\n  " + r.id + ": " + n.key + (n.min ? "" : " (no min)") + (n.max ? "" : " (no max)");
        }
        EXPECT_TRUE(missing.empty()) << "numeric settings without a declared range:" << missing;
    }

    // The second line: an algorithm that holds a setting itself keeps it within the declared range whatever its
    // configure() is handed, so that code that configures it directly cannot get past the declaration either.
    // Playback's rates are left out: what its own check takes belongs to the work on its rates.
    TEST_F(AlgorithmSettingsCheck, WhatConfigureMakesOfARefusedValueLiesWithinTheDeclaredRange)
    {
        std::vector<std::string> unfit;
        for (const Registered& r : registered(unfit))
        {
            if (r.id == "Stream.Playback")
                continue;
            std::unique_ptr<Algorithm> probe = r.create();
            ASSERT_NE(probe, nullptr) << r.id;
            for (const Numeric& n : numericSettingsOf(*probe))
            {
                if (!n.min || !n.max)
                    continue;
                for (const std::string& value : refusedValues(n))
                {
                    SCOPED_TRACE(r.id + ": " + n.key + "=" + value);
                    std::unique_ptr<Algorithm> algorithm = r.create();
                    Properties before;
                    algorithm->configuration(&before);
                    // A setting the algorithm only passes on (to the stream its compute makes) is checked there.
                    if (!before.hasParam(n.key))
                        continue;
                    const Properties record = setting(n.key, value);
                    algorithm->configure(&record);
                    Properties after;
                    algorithm->configuration(&after);
                    std::string text;
                    ASSERT_TRUE(after.param(n.key, text));
                    std::istringstream numbers(text);
                    int count = 0;
                    for (double d = 0; numbers >> d; ++count)
                        EXPECT_TRUE(d >= *n.min && d <= *n.max) << "configure() made it " << text;
                    EXPECT_EQ(count, n.size) << text;
                }
            }
        }
    }

    namespace
    {
        // Something configured through typed values: a registered algorithm, or a record of the host's settings
        // that the settings file holds.
        struct Subject
        {
            std::string id;
            std::function<std::unique_ptr<Configurable>()> create;
        };

        // What a setting is, as the table asks about it.
        enum class Kind
        {
            Number,
            Choice,
            Flag,
            Text,
            Unknown, // a key the algorithm does not have
        };

        // One setting of one algorithm: what else the record gives for it to exist (the algorithm an executor
        // runs), its key and kind, the range of a number and the keys of a choice.
        struct TableSetting
        {
            const Subject* subject = nullptr;
            std::vector<std::pair<std::string, std::string>> context;
            Kind kind = Kind::Number;
            Numeric number; // its key and current value, whatever the kind
            std::vector<std::string> choices;
            bool dependent = false; // it, or what it depends on, names what the record's sub-record takes

            const std::string& key() const { return number.key; }

            std::string name() const
            {
                std::string text = subject->id;
                for (const auto& [key, value] : context)
                    text += " " + key + "=" + value;
                return text + " " + key();
            }

            // The record --set builds of the value: what the setting depends on, then the value.
            Properties record(const std::string& value) const
            {
                Properties out;
                for (const auto& [key, text] : context)
                    out.setParam(key, text);
                out.setParam(key(), value);
                return out;
            }
        };

        // A value of the table: what every entry point must make of it, or none where the table asks only that
        // they agree (blanks around a value, a fraction that a box would round).
        struct TableCase
        {
            std::string value;
            std::optional<bool> taken;
        };

        // The settings of a schema by kind, inside its sub-records too ("descriptor/width"), except those whose
        // keys belong to something it cannot list.
        void settingsOf(const Properties& schema, const std::string& prefix, const TableSetting& base,
                        std::vector<TableSetting>& out)
        {
            for (const std::string& key : schema.params())
            {
                const Properties::Value* value = schema.value(key);
                if (!value)
                    continue;
                TableSetting s = base;
                s.number.key = prefix + key;
                Properties::fromValue(*value, s.number.current);
                const int type = schema.paramType(key);
                const Properties::Attributes attributes = schema.paramAttributes(key);
                if ((type == 8 || type == 9) && attributes.count("values"))
                {
                    s.kind = Kind::Choice;
                    const std::vector<std::string> labels = String::splitTrimmed(attributes.at("values"), ",");
                    if (attributes.count("keys"))
                        s.choices = String::splitTrimmed(attributes.at("keys"), ",");
                    if (s.choices.size() != labels.size())
                    {
                        s.choices.clear();
                        for (size_t i = 0; i < labels.size(); ++i)
                            s.choices.push_back(type == 8 ? std::to_string(i) : labels[i]);
                    }
                    out.push_back(s);
                    continue;
                }
                if (std::holds_alternative<std::string>(*value))
                {
                    s.kind = Kind::Text;
                    out.push_back(s);
                    continue;
                }
                if (type == 8 || type == 9)
                    continue;
                if (std::holds_alternative<bool>(*value))
                {
                    s.kind = Kind::Flag;
                    out.push_back(s);
                    continue;
                }
                s.number.whole = std::holds_alternative<int>(*value) || std::holds_alternative<uint64_t>(*value);
                s.number.size = std::holds_alternative<Eigen::Vector2d>(*value)   ? 2
                                : std::holds_alternative<Eigen::Vector3d>(*value) ? 3
                                                                                  : 1;
                if (!s.number.whole && s.number.size == 1 && !std::holds_alternative<double>(*value))
                    continue;
                s.number.min = bound(schema, key, "min");
                s.number.max = bound(schema, key, "max");
                out.push_back(s);
            }
            for (const Properties* sub : schema.subProperties())
                if (!sub->attribute(ValueCheck::kUncheckedKeys))
                    settingsOf(*sub, prefix + sub->name() + "/", base, out);
        }

        // Settings whose sub-record another value of the same record declares: the executor's record of the
        // algorithm it runs, the latency tool's connection settings of its protocol. That value is a choice of
        // the values its declaration gives once handed one it does not know (which it refuses); each of them gives
        // its sub-record's settings.
        struct Dependent
        {
            const char* key;
            const char* record;
        };
        constexpr Dependent kDependents[] = {{"algorithmName", "algorithmConfig"},
                                             {"connectionProtocol", "Connection Properties"}};

        // The table's settings of an algorithm: its own, a key it does not have, and those of the records that
        // another of its values declares.
        std::vector<TableSetting> tableSettingsOf(const Subject& r, const Configurable& object)
        {
            std::vector<TableSetting> out;
            TableSetting base;
            base.subject = &r;
            Properties schema;
            object.declaration(&schema);
            settingsOf(schema, "", base, out);
            TableSetting unknown = base;
            unknown.kind = Kind::Unknown;
            unknown.number.key = "nosuchkey";
            out.push_back(unknown);
            for (const Dependent& d : kDependents)
            {
                const auto own = std::find_if(out.begin(), out.end(),
                                              [&](const TableSetting& s) { return s.key() == d.key && s.context.empty(); });
                if (own == out.end())
                    continue;
                Properties unknownValue;
                unknownValue.setParam(d.key, std::string("Base.NoSuchAlgorithm"));
                Properties declared;
                object.declarationFor(unknownValue, &declared);
                std::vector<TableSetting> choices;
                settingsOf(declared, "", base, choices);
                const auto it = std::find_if(choices.begin(), choices.end(), [&](const TableSetting& s) {
                    return s.key() == d.key && s.kind == Kind::Choice;
                });
                if (it == choices.end())
                    continue;
                it->number.current = own->number.current;
                it->dependent = true;
                *own = *it;
                for (const std::string& value : it->choices)
                {
                    TableSetting dependent = base;
                    dependent.context = {{d.key, value}};
                    dependent.dependent = true;
                    Properties given;
                    given.setParam(d.key, value);
                    Properties declaredFor;
                    object.declarationFor(given, &declaredFor);
                    if (const Properties* sub = declaredFor.subProperties(d.record))
                        if (!sub->attribute(ValueCheck::kUncheckedKeys))
                            settingsOf(*sub, std::string(d.record) + "/", dependent, out);
                    TableSetting unknownKey = dependent;
                    unknownKey.kind = Kind::Unknown;
                    unknownKey.number.key = std::string(d.record) + "/nosuchkey";
                    out.push_back(unknownKey);
                }
            }
            return out;
        }

        // The values of the table for the setting. Blanks go around a value it takes other than its current one,
        // so that a refused value, which leaves the setting as it was, cannot look taken.
        std::vector<TableCase> tableCases(const TableSetting& s)
        {
            std::vector<TableCase> out{{"text", false}, {"", false}};
            switch (s.kind)
            {
            case Kind::Unknown:
                return {{"3", false}};
            case Kind::Text:
                out = {{"text", true}, {"", {}}, {"0x10", true}, {"true", true}};
                break;
            case Kind::Flag:
                out.insert(out.end(), {{"true", true}, {"false", true}, {"yes", false}});
                break;
            case Kind::Choice:
                out.insert(out.end(), {{"-12345", false}, {"nan", false}});
                for (const std::string& key : s.choices)
                    out.push_back({key, true});
                break;
            case Kind::Number:
                out.push_back({"0x10", false});
                for (const std::string& value : refusedValues(s.number))
                    out.push_back({value, false});
                for (const std::string& value : takenValues(s.number))
                    out.push_back({value, true});
                // A fraction a box of fewer decimals would round.
                out.push_back({ValueCheck::numberText((*s.number.min + *s.number.max) / 2 + 0.05), {}});
                break;
            }
            // What the setting holds it takes (an executor's name before one is chosen is empty).
            for (TableCase& c : out)
                if (c.value == s.number.current)
                    c.taken = true;
            std::string other;
            for (const TableCase& c : out)
                if (c.taken.value_or(false) && c.value != s.number.current)
                    other = c.value;
            if (!other.empty())
                out.insert(out.end(), {{" " + other, {}}, {other + " ", {}}, {" " + other + " ", {}}});
            return out;
        }

        // The numbers of a text, NaN for anything after them that is none.
        std::vector<double> numbersOf(const std::string& text)
        {
            std::vector<double> out;
            std::istringstream in(text);
            for (double d = 0; in >> d;)
                out.push_back(d);
            if (!in.eof())
                out.push_back(std::nan(""));
            return out;
        }

        // Whether the setting holds, in `record`, the value `written` gives.
        bool holdsAsWritten(const TableSetting& s, const Properties& record, const std::string& written)
        {
            std::string held;
            if (!record.param(s.key(), held))
                return false;
            if (held == written)
                return true;
            if (s.kind == Kind::Number)
                return numbersOf(held) == numbersOf(written);
            bool heldFlag = false;
            bool writtenFlag = false;
            if (s.kind == Kind::Flag)
                return Properties::fromValue(Properties::Value(held), heldFlag) &&
                       Properties::fromValue(Properties::Value(written), writtenFlag) && heldFlag == writtenFlag;
            int64_t heldKey = 0;
            int64_t writtenKey = 0;
            return Properties::fromValue(Properties::Value(held), heldKey) &&
                   Properties::fromValue(Properties::Value(written), writtenKey) && heldKey == writtenKey;
        }
    } // namespace

    // One table: every setting of every registered algorithm and of the host's own settings records (top level,
    // sub-records, vectors, and the records another value of the same record declares, such as the executor's
    // record of each algorithm it can run)
    // × values outside, at and inside its range, no number, text, nothing and blanks around a value, each judged
    // by every entry point for typed values: --set (the record's refusal), the settings file (a value it takes
    // loads as written, any other does not, and a number held stays within its range), the algorithm's panel's
    // control of the key as --ui asks it, and the generic panel's row of the key. Every entry point gives the
    // same verdict, and a refusal the same line.
    TEST_F(AlgorithmSettingsCheck, EveryEntryPointJudgesEverySettingAlike)
    {
        std::vector<std::string> unfit;
        std::vector<Subject> subjects;
        for (const Registered& r : registered(unfit))
            subjects.push_back({r.id, [create = r.create] { return std::unique_ptr<Configurable>(create()); }});
        // The latency tool is no registered algorithm: the host offers it as a tool of its own.
        subjects.push_back(
            {"ConnectionLatency", [] { return std::make_unique<Network::ConnectionLatencyMeasuringAlgorithm>(); }});
        subjects.push_back({"Settings", [] { return std::make_unique<Settings>(); }});
        subjects.push_back({"StreamSettings", [] { return std::make_unique<StreamSettings>(); }});
        const std::string file = s_settings->filePath("VeltranoHost.ini").toStdString();
        LogCapture quiet(5);
        size_t rows = 0;
        size_t vectors = 0;
        size_t judged[3] = {}; // the rows that --ui, the generic panel and the settings file judged
        std::vector<std::string> fileRows; // settings the settings file column judged
        std::vector<std::string> uiKeys;   // settings a panel's control judged
        std::vector<std::string> nested;   // settings of a record another value declares
        for (const Subject& r : subjects)
        {
            std::unique_ptr<Configurable> object = r.create();
            ASSERT_NE(object, nullptr) << r.id;
            // The panel as the job language builds it to check a --ui value (not initialised), and for the
            // simulated tracking source its device editors.
            std::unique_ptr<AlgorithmController> panel;
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
                if (auto* a = dynamic_cast<Algorithm*>(object.get()); a && !panel)
                    panel.reset(factory->create(a));
            std::vector<std::unique_ptr<QWidget>> editors;
            if (r.id == "Stream.CreateStreamIoFakeTracking")
            {
                editors.push_back(std::make_unique<OscillatingDeviceWidget>(&s_inputs->tracking));
                editors.push_back(std::make_unique<SweepDeviceWidget>(&s_inputs->tracking));
                editors.push_back(std::make_unique<ConstantDeviceWidget>(&s_inputs->tracking));
            }
            std::vector<const QObject*> controls;
            std::vector<const QObject*> roots;
            if (auto* root = dynamic_cast<QObject*>(panel.get()))
                roots.push_back(root);
            for (const auto& editor : editors)
                roots.push_back(editor.get());
            // A radio button chooses its setting rather than typing a value into it: it takes true alone.
            for (const QObject* root : roots)
                for (const QObject* child : root->findChildren<QObject*>())
                    if (!SettingBox::key(*child).empty() && !qobject_cast<const QRadioButton*>(child))
                        controls.push_back(child);

            const std::vector<TableSetting> settings = tableSettingsOf(r, *object);
            for (const TableSetting& s : settings)
            {
                if (s.kind == Kind::Number && (!s.number.min || !s.number.max))
                {
                    ADD_FAILURE() << s.name() << " declares no range: it would take whatever a user types";
                    continue;
                }
                if (!s.context.empty())
                    nested.push_back(s.name());
                if (s.number.size > 1)
                    ++vectors;
                // The settings file judges a setting that configure() keeps as it is given; not one that is only
                // passed on (to the stream a compute makes) nor a request (a camera format the device chooses).
                std::unique_ptr<Configurable> loaded;
                if (s.kind != Kind::Unknown)
                {
                    std::string probe;
                    for (const TableCase& c : tableCases(s))
                        if (c.taken.value_or(false) && c.value != s.number.current)
                            probe = c.value;
                    std::unique_ptr<Configurable> probed = r.create();
                    const Properties record = s.record(probe);
                    probed->configure(&record);
                    Properties after;
                    probed->configuration(&after);
                    if (!probe.empty() && holdsAsWritten(s, after, probe))
                    {
                        loaded = r.create();
                        fileRows.push_back(s.name());
                    }
                }
                std::vector<const QObject*> own;
                for (const QObject* control : controls)
                    if (SettingBox::key(*control) == s.key())
                        own.push_back(control);
                if (!own.empty())
                    uiKeys.push_back(r.id + " " + s.key());

                for (const TableCase& c : tableCases(s))
                {
                    SCOPED_TRACE(s.name() + "=\"" + c.value + "\"");
                    ++rows;
                    const Properties given = s.record(c.value);
                    // --set
                    const std::optional<std::string> set = object->refusal(given);
                    if (c.taken)
                    {
                        ASSERT_EQ(!set, *c.taken) << "--set: " << set.value_or("taken");
                    }
                    const bool taken = !set;
                    if (set)
                    {
                        EXPECT_EQ(set->find('\n'), std::string::npos) << *set;
                        EXPECT_NE(set->find("\"" + s.key() + "\""), std::string::npos) << *set;
                        if (s.kind == Kind::Number)
                        {
                            EXPECT_NE(set->find("\"" + s.key() + "\" takes " + takesWords(s.number) + ", not \"" +
                                                c.value + "\""),
                                      std::string::npos)
                                << *set;
                        }
                        if (s.kind == Kind::Choice)
                        {
                            EXPECT_NE(set->find("\"" + s.key() + "\" takes one of: "), std::string::npos) << *set;
                        }
                    }
                    Properties schema;
                    object->declarationFor(given, &schema);
                    // --ui, into each control of the panel that edits the setting
                    judged[0] += own.empty() ? 0 : 1;
                    for (const QObject* control : own)
                    {
                        // A box that shows its setting scaled (per cent, MiB) is typed into in its own unit, and
                        // one that edits an element of a vector takes that element: its verdict is --set's for the
                        // value the setting gets, unless the box cannot show it.
                        const bool scaled = control->property(SettingBox::kScaleProperty).isValid() ||
                                            SettingBox::component(*control) >= 0;
                        const std::optional<std::string> expected =
                            scaled ? object->refusal(s.record(SettingBox::declaredValue(*control, c.value))) : set;
                        const std::optional<std::string> ui = SettingBox::refusal(*control, c.value, schema, given);
                        if (scaled && ui && !expected && ui->find("cannot show") != std::string::npos)
                            continue;
                        EXPECT_EQ(!ui, !expected) << "--set: " << expected.value_or("taken") << "; --ui into "
                                                  << control->objectName().toStdString() << ": "
                                                  << ui.value_or("taken");
                        if (expected && ui)
                        {
                            EXPECT_EQ(*ui, *expected);
                        }
                    }
                    // The generic panel's row of the key, typed into as a user types; a number's row is there
                    // whenever a panel has a control for it.
                    if (s.kind != Kind::Unknown)
                    {
                        PropertiesWidget generic;
                        generic.updateControls(schema);
                        QLineEdit* row = nullptr;
                        for (QLineEdit* edit : generic.findChildren<QLineEdit*>())
                            if (SettingBox::key(*edit) == s.key())
                                row = edit;
                        if (s.kind == Kind::Number && !own.empty())
                        {
                            ASSERT_NE(row, nullptr) << "the generic panel has no row for the key";
                        }
                        if (row)
                        {
                            ++judged[1];
                            row->setText(QString::fromStdString(c.value));
                            Q_EMIT row->editingFinished();
                            const std::string line = generic.refusal();
                            EXPECT_EQ(line.empty(), taken) << "--set: " << set.value_or("taken")
                                                           << "; generic panel: " << (line.empty() ? "taken" : line);
                            if (set && !line.empty())
                            {
                                EXPECT_NE(line.find(*set), std::string::npos) << line;
                            }
                        }
                    }
                    // The settings file, loaded into one instance of the algorithm for the setting; a fresh one
                    // where what an earlier load set (the algorithm an executor runs) decides what is judged.
                    if (loaded)
                    {
                        if (s.dependent)
                            loaded = r.create();
                        ++judged[2];
                        std::vector<SettingsFile::Change> changes;
                        for (const auto& [key, value] : s.context)
                            changes.push_back({key, value});
                        changes.push_back({s.key(), c.value});
                        SettingsFile settingsFile;
                        settingsFile.apply("Check", changes);
                        {
                            std::ofstream out(file, std::ios::binary | std::ios::trunc);
                            out << settingsFile.bytes();
                        }
                        GlobalSettings::load("Check", loaded.get());
                        Properties after;
                        loaded->configuration(&after);
                        std::string held;
                        const bool holds = after.param(s.key(), held);
                        EXPECT_EQ(holdsAsWritten(s, after, c.value), taken)
                            << "--set: " << set.value_or("taken") << "; the settings file loaded it as "
                            << (holds ? held : "nothing");
                        if (s.kind == Kind::Number && holds)
                        {
                            for (double d : numbersOf(held))
                                EXPECT_TRUE(d >= *s.number.min && d <= *s.number.max) << "loaded as " << held;
                        }
                        // The same value as a user types it into the file, blanks unquoted ("key= 5"): all after
                        // the "=" is the value.
                        const bool plain = c.value.find_first_of("\"\\;,@%") == std::string::npos &&
                                           s.key().find('/') == std::string::npos && s.context.empty();
                        if (plain)
                        {
                            {
                                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                                out << "[Check]\n" << s.key() << "=" << c.value << "\n";
                            }
                            std::unique_ptr<Configurable> typed = r.create();
                            GlobalSettings::load("Check", typed.get());
                            Properties typedAfter;
                            typed->configuration(&typedAfter);
                            EXPECT_EQ(holdsAsWritten(s, typedAfter, c.value), taken)
                                << "--set: " << set.value_or("taken") << "; the settings file as typed, \""
                                << s.key() << "=" << c.value << "\"";
                        }
                    }
                }
            }
        }
        std::remove(file.c_str());
        RecordProperty("rows", static_cast<int>(rows));
        // A guard against an enumeration that found nothing to check.
        EXPECT_GE(rows, 2000u);
        EXPECT_GE(judged[0], 200u) << "rows a panel's control judged";
        EXPECT_GE(judged[1], 200u) << "rows the generic panel judged";
        EXPECT_GE(judged[2], 1000u) << "rows the settings file judged";
        EXPECT_GE(vectors, 3u) << "the vector settings (spacings, sizes) were found";
        EXPECT_GE(fileRows.size(), 50u);
        const std::vector<std::string> expected{"Stream.CreateStreamIoFakeImage numImages",
                                                "Stream.CreateStreamIoFakeImage fps",
                                                "Stream.CreateStreamIoFakeTracking fps",
                                                "Stream.CreateStreamIoFakeTracking Devices/SweepDevice/baseAngle",
                                                "Stream.LiveStreamingAlgorithm VideoPort",
                                                "Stream.StreamAlgorithmExecutor queueSize",
                                                "Stream.TrackingStreamVisualization trackingBufferSize"};
        for (const std::string& key : expected)
            EXPECT_NE(std::find(uiKeys.begin(), uiKeys.end(), key), uiKeys.end()) << key;
        const auto has = [](const std::vector<std::string>& names, const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        EXPECT_TRUE(has(nested, "Stream.StreamAlgorithmExecutor algorithmName=Base.BasicProcessing algorithmConfig/scale"));
        EXPECT_TRUE(has(fileRows, "Stream.StreamAlgorithmExecutor algorithmName=Base.BasicProcessing algorithmConfig/scale"));
        EXPECT_TRUE(has(fileRows, "Stream.CreateStreamIoFakeTracking Devices/OscillatingDevice/center"));
        EXPECT_TRUE(has(fileRows, "Settings scalarBarRenderMode"));
        EXPECT_TRUE(has(fileRows, "StreamSettings streamInactivityTimeout"));
    }

    namespace
    {
        // A control a user edits a value with (not the line edit inside a spin box or a combo box).
        bool editsAValue(const QObject& object)
        {
            if (qobject_cast<const QAbstractSpinBox*>(&object) || qobject_cast<const QCheckBox*>(&object) ||
                qobject_cast<const QComboBox*>(&object))
                return true;
            if (auto* group = qobject_cast<const QGroupBox*>(&object))
                return group->isCheckable();
            if (qobject_cast<const QLineEdit*>(&object))
                return !qobject_cast<const QAbstractSpinBox*>(object.parent()) &&
                       !qobject_cast<const QComboBox*>(object.parent());
            return false;
        }

        // What a box must take of a setting declared from `low` to `high`, shown `scale` times larger: the
        // declared ends in its unit (for a whole-number box, the whole numbers within, as far as an int holds).
        std::pair<double, double> expectedEnds(const QObject& box, double low, double high, double scale)
        {
            double a = low * scale;
            double b = high * scale;
            if (a > b)
                std::swap(a, b);
            if (qobject_cast<const QSpinBox*>(&box))
            {
                constexpr double lowest = std::numeric_limits<int>::min();
                constexpr double highest = std::numeric_limits<int>::max();
                a = std::clamp(std::ceil(a), lowest, highest);
                b = std::clamp(std::floor(b), lowest, highest);
            }
            return {a, b};
        }
    }

    namespace
    {
        // The one form a rule is stated in: the attributes a parameter's rule writes, and those that describe a
        // setting without ruling its values. Any other attribute is a rule nothing reads (or a second copy).
        const std::set<std::string> kDescribing = {"label", "tooltip", "hidden", "type"};

        // Every attribute of `schema` (sub-records included, as "A/key") that states a rule outside the one form:
        // an attribute the rule does not write, choices without the type hint that makes them choices, keys
        // without choices, a range or scale or decimals that is no number.
        void rulesOutside(const Properties& schema, const std::string& prefix, std::vector<std::string>& out)
        {
            for (const std::string& key : schema.params())
            {
                const Properties::Attributes attributes = schema.paramAttributes(key);
                const int type = schema.paramType(key);
                const bool choices = type == ParamType::Enumeration || type == ParamType::TextChoice;
                for (const auto& [name, text] : attributes)
                {
                    const std::string where = prefix + key + " \"" + name + ": " + text + "\"";
                    if (!ParameterBase::isRuleAttribute(name) && !kDescribing.count(name))
                        out.push_back(where + ": no part of a declaration");
                    else if ((name == "values" || name == "keys") && !choices)
                        out.push_back(where + ": choices without their type hint");
                    else if (name == "keys" && !attributes.count("values"))
                        out.push_back(where + ": keys without choices");
                    else if ((name == "min" || name == "max" || name == "scale" || name == "decimals") &&
                             !ValueCheck::numberAttribute(attributes, name.c_str()))
                        out.push_back(where + ": no number");
                }
            }
            for (const Properties* sub : schema.subProperties())
                rulesOutside(*sub, prefix + sub->name() + "/", out);
        }

        // Judges a panel's controls against the declaration of what they edit: each control that edits a value is
        // bound to its setting, or is one of `free` (by "panel/object name") or begins with one of
        // `freePrefixes`; each bound box's range is what its setting declares, times the scale its setting
        // declares, and it shows at least the decimals declared; each bound chooser offers exactly the declared
        // choices with their labels.
        struct BindingJudge
        {
            std::map<std::string, const char*> free;
            std::vector<std::pair<std::string, const char*>> freePrefixes;
            std::set<std::string> streamPanels;
            std::vector<std::string> unbound;
            std::vector<std::string> wrong;
            std::set<std::string> freeSeen;
            size_t boxes = 0;
            size_t choosers = 0;

            void operator()(const std::string& panel, const QObject& root, const Properties& schema)
            {
                for (const QObject* control : root.findChildren<QObject*>())
                    judge(panel, *control, schema);
            }

            void judge(const std::string& panel, const QObject& control, const Properties& schema)
            {
                if (!editsAValue(control))
                    return;
                const std::string name = panel + "/" + control.objectName().toStdString();
                const std::string key = SettingBox::key(control);
                const bool freePrefix = std::any_of(freePrefixes.begin(), freePrefixes.end(), [&](const auto& p) {
                    return name.compare(0, p.first.size(), p.first) == 0;
                });
                if (key.empty())
                {
                    if (free.count(name))
                        freeSeen.insert(name);
                    else if (!freePrefix)
                        unbound.push_back(name + " (" + control.metaObject()->className() + ")");
                    return;
                }
                if (!SettingBox::declares(schema, key))
                {
                    if (!streamPanels.count(panel))
                        wrong.push_back(name + " names \"" + key + "\", which its declaration does not hold");
                    return;
                }
                std::string leaf = key;
                const Properties* record = &schema;
                for (size_t slash = leaf.find('/'); slash != std::string::npos; slash = leaf.find('/'))
                {
                    record = record->subProperties(leaf.substr(0, slash));
                    leaf = leaf.substr(slash + 1);
                }
                const Properties::Attributes attributes = record->paramAttributes(leaf);
                const double declaredScale = SettingBox::declaredScale(schema, key);
                if (SettingBox::scale(control) != declaredScale)
                    wrong.push_back(name + " shows \"" + key + "\" " + ValueCheck::numberText(SettingBox::scale(control)) +
                                    " times larger where it declares " + ValueCheck::numberText(declaredScale));
                const std::optional<double> low = bound(*record, leaf, "min");
                const std::optional<double> high = bound(*record, leaf, "max");
                double shownLow = 0.0;
                double shownHigh = 0.0;
                if (auto* spin = qobject_cast<const QSpinBox*>(&control))
                    std::tie(shownLow, shownHigh) = std::make_pair(spin->minimum(), spin->maximum());
                else if (auto* box = qobject_cast<const QDoubleSpinBox*>(&control))
                {
                    std::tie(shownLow, shownHigh) = std::make_pair(box->minimum(), box->maximum());
                    if (const std::optional<double> decimals = ValueCheck::numberAttribute(attributes, "decimals"))
                        if (box->decimals() < *decimals)
                            wrong.push_back(name + " shows " + std::to_string(box->decimals()) + " decimals where \"" +
                                            key + "\" declares " + ValueCheck::numberText(*decimals));
                }
                else if (auto* chooser = qobject_cast<const QComboBox*>(&control))
                {
                    // A chooser of declared choices offers those and no others, each item its label standing for
                    // its key.
                    const std::vector<ValueCheck::Choice> declared = ValueCheck::choices(*record, leaf);
                    if (declared.empty())
                        return;
                    ++choosers;
                    std::vector<std::string> offered;
                    std::vector<std::string> wanted;
                    for (int i = 0; i < chooser->count(); ++i)
                        offered.push_back(chooser->itemText(i).toStdString() + "=" +
                                          chooser->itemData(i).toString().toStdString());
                    for (const ValueCheck::Choice& choice : declared)
                        wanted.push_back(choice.label + "=" + choice.key);
                    if (offered != wanted)
                        wrong.push_back(name + " offers other choices or labels than \"" + key + "\" declares");
                    return;
                }
                else
                    return;
                ++boxes;
                if (!low || !high)
                {
                    wrong.push_back(name + ": \"" + key + "\" declares no range");
                    return;
                }
                const auto [wantLow, wantHigh] = expectedEnds(control, *low, *high, declaredScale);
                if (shownLow != wantLow || shownHigh != wantHigh)
                    wrong.push_back(name + " takes " + ValueCheck::numberText(shownLow) + " to " +
                                    ValueCheck::numberText(shownHigh) + " where \"" + key + "\" declares " +
                                    ValueCheck::numberText(wantLow) + " to " + ValueCheck::numberText(wantHigh) +
                                    " in its unit");
            }
        };

        // Closes every modal dialog a panel opens while it is given its data (a file dialog, a device choice), so
        // that the panel is judged as it then stands.
        struct DialogCloser
        {
            QTimer timer;
            DialogCloser()
            {
                QObject::connect(&timer, &QTimer::timeout, [] {
                    if (QWidget* modal = QApplication::activeModalWidget())
                        modal->close();
                });
                timer.start(20);
            }
        };
    }

    // The judge itself: a control whose range, choices, labels, scale or decimals differ from its setting's
    // declaration is found, and so is a rule stated outside the declaration (a raw attribute, choices without
    // their hint).
    TEST(BindingJudge, FindsEveryRuleStatedBesideTheDeclaration)
    {
        LogCapture quiet(5);
        enum class Speed
        {
            Slow,
            Fast
        };
        struct Owner : Configurable
        {
            Owner()
            {
                count.setRange(0, 10);
                fraction.setRange(0.0, 1.0);
                fraction.setShown(100.0, 2);
                speed.setChoices({{Speed::Slow, "Slow"}, {Speed::Fast, "Fast"}});
            }
            Parameter<int> count{"count", 1, this};
            Parameter<double> fraction{"fraction", 0.5, this};
            Parameter<Speed> speed{"speed", Speed::Slow, this};
        } owner;
        Properties schema;
        owner.declaration(&schema);
        struct Row
        {
            const char* what;
            std::function<void(QWidget&)> build; // the panel, its one control bound
            bool fault;
        };
        const Row rows[] = {
            {"a box bound", [&](QWidget& p) { SettingBox::bind(new QSpinBox(&p), schema, "count"); }, false},
            {"a box given its own range",
             [&](QWidget& p) {
                 auto* box = new QSpinBox(&p);
                 SettingBox::bind(box, schema, "count");
                 box->setRange(0, 5);
             },
             true},
            {"a scaled box bound",
             [&](QWidget& p) { SettingBox::bind(new QDoubleSpinBox(&p), schema, "fraction"); }, false},
            {"a box named without the declared scale",
             [&](QWidget& p) {
                 auto* box = new QDoubleSpinBox(&p);
                 SettingBox::bind(box, schema, "fraction");
                 SettingBox::name(box, "fraction");
             },
             true},
            {"a box given fewer decimals",
             [&](QWidget& p) {
                 auto* box = new QDoubleSpinBox(&p);
                 SettingBox::bind(box, schema, "fraction");
                 box->setDecimals(1);
             },
             true},
            {"a chooser bound", [&](QWidget& p) { SettingBox::bind(new QComboBox(&p), schema, "speed"); }, false},
            {"a chooser with labels of its own",
             [&](QWidget& p) {
                 auto* box = new QComboBox(&p);
                 SettingBox::bind(box, schema, "speed");
                 box->setItemText(1, "Quick");
             },
             true},
            {"a chooser with an item of its own",
             [&](QWidget& p) {
                 auto* box = new QComboBox(&p);
                 SettingBox::bind(box, schema, "speed");
                 box->addItem("Faster", "2");
             },
             true},
            {"a box bound to nothing", [&](QWidget& p) { new QSpinBox(&p); }, true},
        };
        for (const Row& row : rows)
        {
            QWidget panel;
            row.build(panel);
            BindingJudge judge;
            judge("Panel", panel, schema);
            EXPECT_EQ(judge.wrong.size() + judge.unbound.size(), row.fault ? 1u : 0u) << row.what;
        }

        std::vector<std::string> outside;
        rulesOutside(schema, "", outside);
        EXPECT_EQ(outside, std::vector<std::string>());
        // The parameter refuses to hold its rule as text beside the typed one.
        EXPECT_FALSE(owner.count.setAttribute("max", "5"));
        EXPECT_FALSE(owner.speed.setAttribute("values", "Slow, Fast, Faster"));
        EXPECT_FALSE(owner.speed.setTypeHint(ParamType::TextChoice));
        Properties again;
        owner.declaration(&again);
        EXPECT_EQ(again, schema);
        // Rules stated outside the declaration's form.
        Properties raw = schema;
        raw.setParamAttribute("count", "constraints", "min: 0, max: 3");
        raw.setParam("backend", std::string("A"));
        raw.setParamAttribute("backend", "values", "A, B");
        raw.subProperties("nested", true)->setParam("level", 1);
        raw.subProperties("nested")->setParamAttribute("level", "keys", "1, 2");
        std::vector<std::string> found;
        rulesOutside(raw, "", found);
        EXPECT_EQ(found.size(), 3u);
    }

    // The binding table: every panel of every registered algorithm (as the job language builds it, then given its
    // data as the host gives it), the simulated tracking source's device editors, the spacing panel and the data
    // components' panels (the tracking and the poly-data display options). Each control that edits a value is
    // bound to its setting, or is one of a few named below that edit none on their own; each bound box's range is
    // what its setting declares, times its declared scale, so that no box is narrower (or wider) than its setting
    // before --ui or a user types into it; each bound chooser offers exactly the choices and labels its setting
    // declares, so that no panel keeps labels of its own. Every declaration states its rules in the one form.
    TEST_F(AlgorithmSettingsCheck, EveryControlThatEditsAValueIsBoundToItsDeclaration)
    {
        LogCapture quiet(5);
        BindingJudge judge;
        // Controls that edit no declared value on their own: "panel class / object name" and why.
        judge.free = {
            {"StreamRecorderController/frameLimitCheckBox", "switches its box's limit between none and the box"},
            {"StreamRecorderController/trackingLimitCheckBox", "switches its box's limit between none and the box"},
            {"StreamRecorderController/memoryLimitCheckBox", "switches its box's limit between none and the box"},
            {"StreamRecorderController/timeLimitCheckBox", "switches its box's limit between none and the box"},
            {"StreamRecorderController/fileSizeLimitCheckBox", "switches its box's limit between none and the box"},
            {"StreamRecorderController/comboBoxTrackingInstrument", "the recorder's instrument, no setting"},
            {"StreamRecorderController/checkBoxAllInstruments", "the recorder's instrument choice, no setting"},
            {"StreamRecorderController/comboBoxTimestampImages", "a flag shown as two labels"},
            {"StreamRecorderController/comboBoxTimestampTracking", "a flag shown as two labels"},
            {"TrackingStreamVisualizationController/checkBoxMaxTrackingBuffer",
             "switches the buffer between unbounded and its box"},
            {"TrackingStreamVisualizationController/widgetComboBox", "the drawn indicator, no setting"},
            {"LiveStreamingAlgorithmController/comboBoxEncoder", "the encoder found on this machine, no setting"},
            {"LiveStreamingAlgorithmController/comboBoxPreset", "the preset's labels (a number with a range)"},
            {"ImageTemplateMatchingController/showCheckBox", "shows the regions in the view, no setting"},
            {"ImageTemplateMatchingController/autoMatchCheckBox", "the algorithm's matching mode, no setting"},
        };
        // Controls that show something else than a setting: the pose of the selected instrument.
        judge.freePrefixes = {
            {"TrackingStreamVisualizationController/m", "the selected instrument's pose matrix"},
            {"TrackingStreamProperties/", "the selected instrument's own data (its matrices, flags and time offset)"},
        };
        // Panels whose controls edit their stream's settings, judged by the stream's declaration once the run has
        // its stream (the algorithm declares none of them).
        judge.streamPanels = {"VideoCameraStreamPropertiesInspectorController"};
        std::vector<std::string> outside;

        std::vector<std::string> unfit;
        size_t panels = 0;
        size_t initialised = 0;
        for (const Registered& r : registered(unfit))
        {
            std::unique_ptr<Algorithm> algorithm = r.create();
            ASSERT_NE(algorithm, nullptr) << r.id;
            Properties schema;
            algorithm->declarationFor(Properties(), &schema);
            rulesOutside(schema, r.id + " ", outside);
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            {
                const std::unique_ptr<AlgorithmController> panel(factory->create(algorithm.get()));
                auto* root = dynamic_cast<QObject*>(panel.get());
                if (!root)
                    continue;
                ++panels;
                // The generic panel's rows are its own table's (PropertiesWidget names each). Judged as built, and
                // again once given its data as the host gives it (what a panel sets up there must hold too).
                const std::string name = root->metaObject()->className();
                const std::string shown = name.substr(name.rfind(':') + 1);
                judge(shown, *root, schema);
                // A stream's panel is given its stream by the host once the run made it (the job's steps judge it);
                // the others are given their data here.
                if (!r.io && !dynamic_cast<StreamControllerBase*>(panel.get()))
                {
                    DialogCloser closer;
                    panel->init();
                    Properties given;
                    algorithm->declarationFor(Properties(), &given);
                    judge(shown, *root, given);
                    ++initialised;
                }
                break;
            }
        }
        // Panels a job reaches otherwise: the device editors, the spacing panel, the display options.
        std::vector<std::unique_ptr<QWidget>> editors;
        editors.push_back(std::make_unique<OscillatingDeviceWidget>(&s_inputs->tracking));
        editors.push_back(std::make_unique<SweepDeviceWidget>(&s_inputs->tracking));
        editors.push_back(std::make_unique<ConstantDeviceWidget>(&s_inputs->tracking));
        Properties devices;
        for (const char* kind : {"OscillatingDevice", "SweepDevice", "ConstantDevice"})
            devices.subProperties("Devices", true)->addSubProperties(FakeTrackingStream::deviceDeclaration(kind));
        for (const auto& editor : editors)
            judge("DeviceWidget", *editor, devices);

        SpacingAttachedImageStream spaced(&s_inputs->image);
        Properties spacing;
        spaced.declaration(&spacing);
        SpacingAttachedImageStreamDataController spacingPanel(&spaced);
        spacingPanel.init();
        judge("SpacingAttachedImageStreamDataController", spacingPanel, spacing);
        for (QRadioButton* mode : spacingPanel.findChildren<QRadioButton*>())
            mode->setChecked(true); // the other pair ("dimensions"), bound in turn
        judge("SpacingAttachedImageStreamDataController", spacingPanel, spacing);

        TrackingStreamDisplayHandler::Records records;
        TrackingStreamDisplayOptionsWidget options(&s_inputs->tracking, records, nullptr, nullptr);
        Properties optionsSchema;
        TrackingStreamDisplayOptions& held = s_inputs->tracking.components().getOrCreate<TrackingStreamDisplayOptions>();
        held.declaration(&optionsSchema);
        Properties drawing;
        held.glOptions().declaration(&drawing);
        // The drawing options' own rows, bound to their keys in the drawing options.
        for (const std::string& key : drawing.params())
            if (const Properties::Value* value = drawing.value(key))
            {
                optionsSchema.setEntry(key, *value);
                optionsSchema.setParamType(key, drawing.paramType(key));
                optionsSchema.setParamAttributes(key, drawing.paramAttributes(key));
            }
        judge("TrackingStreamDisplayOptionsWidget", options, optionsSchema);

        // The poly-data display options, with meshes and point clouds to edit.
        {
            PolyDataStreamDisplayOptions& polyOptions =
                LazyInstantiatedDataComponent::get<PolyDataStreamDisplayOptions>(s_inputs->polyData);
            polyOptions.meshOptions.resize(2);
            polyOptions.pointCloudOptions.resize(2);
            PolyDataStreamDisplayOptionsWidget polyPanel(&s_inputs->polyData, nullptr, nullptr, nullptr);
            Properties mesh;
            polyOptions.meshOptions[0].declaration(&mesh);
            Properties cloud;
            polyOptions.pointCloudOptions[0].declaration(&cloud);
            for (const char* name : {"applyLighting", "renderMode"})
                if (QObject* control = polyPanel.findChild<QObject*>(name))
                    judge.judge("PolyDataStreamDisplayOptionsWidget", *control, mesh);
                else
                    ADD_FAILURE() << name;
            if (QObject* control = polyPanel.findChild<QObject*>("pointSize"))
                judge.judge("PolyDataStreamDisplayOptionsWidget", *control, cloud);
            else
                ADD_FAILURE() << "pointSize";
            rulesOutside(mesh, "PolyDataStreamMeshDisplayOptions ", outside);
            rulesOutside(cloud, "PolyDataStreamPointCloudDisplayOptions ", outside);
        }
        // The settings pages and the data components' own declarations.
        rulesOutside(optionsSchema, "TrackingStreamDisplayOptions ", outside);
        {
            StreamSettings page;
            Properties pageSchema;
            page.declaration(&pageSchema);
            rulesOutside(pageSchema, "StreamSettings ", outside);
            Settings settings;
            Properties settingsSchema;
            settings.declaration(&settingsSchema);
            rulesOutside(settingsSchema, "Settings ", outside);
        }
        rulesOutside(devices, "", outside);
        rulesOutside(spacing, "SpacingAttachedImageStream ", outside);

        EXPECT_GE(panels, 10u);
        EXPECT_GE(initialised, 5u) << "panels judged after they were given their data";
        EXPECT_GE(judge.boxes, 40u) << "the bound boxes judged";
        EXPECT_GE(judge.choosers, 10u) << "the bound choosers judged";
        EXPECT_EQ(judge.unbound, std::vector<std::string>()) << "controls that edit a value without being bound to it";
        EXPECT_EQ(judge.wrong, std::vector<std::string>())
            << "bound controls whose range, choices, labels, scale or decimals are not their setting's";
        EXPECT_EQ(outside, std::vector<std::string>()) << "rules stated outside a declaration's one form";
        for (const auto& [name, why] : judge.free)
            EXPECT_TRUE(judge.freeSeen.count(name)) << name << " (" << why << ") is no longer there: drop it";
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
