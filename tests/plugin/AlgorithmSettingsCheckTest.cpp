// Every algorithm the plug-in and the host register, found at run time rather than named, against the check
// the job language's --set runs (Configurable::refusal, on a record built of KEY=VALUE texts): each numeric
// setting declares both ends of its range, each refuses a value just below and just above it, NaN, infinity and
// text with one line that names it and what it takes, each takes both ends and its current value, each choice
// refuses what is none of its keys, and a key the algorithm does not have is refused by name. Where the
// algorithm holds the setting itself, what its own configure() makes of a refused value still lies within the
// declared range (its own check agrees).
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/config/SettingsFile.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/LogCapture.h"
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
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/sources/ConstantDeviceWidget.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/sources/OscillatingDeviceWidget.h"
#include "Stream/sources/SweepDeviceWidget.h"
#include "Stream/video/VideoFileStream.h"
#include "tests/video/support/TestCamera.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The data lists a user would select for the algorithms: nothing, each kind of stream (one with a
        // modality), a stream with an out-stream, an OpenIGTLink connection alone and with a stream, an image set.
        struct Inputs
        {
            FakeImageStream image;
            FakeImageStream ultrasound;
            IGTL::Connection connection;
            IGTL::IgtlImageOutStream outStream;
            FakeTrackingStream tracking;
            FakePolyDataStream polyData;
            VideoFileStream videoFile;
            std::unique_ptr<Testing::TestCameraStream> camera;
            SharedImageSet images;

            Inputs()
                : image(64, 48, 1, 1)
                , ultrasound(64, 48, 1, 1)
                , connection("Settings check", "127.0.0.1", 0, true, true, false)
                , outStream(connection, "Image")
                , tracking("tracker")
            {
                ultrasound.m_modality = Data::MODALITY_ULTRASOUND;
                Testing::Device device;
                device.name = "Scripted camera";
                device.uniqueId = "settings-check-0";
                device.formats = {Testing::makeFormat(0, 64, 48, 30)};
                camera = std::make_unique<Testing::TestCameraStream>(device);
                camera->setFormat(0);
                images.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 8, 8)));
            }

            std::vector<DataList> lists()
            {
                const std::vector<std::vector<Data*>> items{{},
                                                             {&image},
                                                             {&tracking},
                                                             {&polyData},
                                                             {&image, &tracking},
                                                             {&videoFile},
                                                             {camera.get()},
                                                             {&images},
                                                             {&ultrasound},
                                                             {&image, &outStream},
                                                             {&connection},
                                                             {&connection, &image}};
                std::vector<DataList> out;
                for (const std::vector<Data*>& list : items)
                {
                    out.emplace_back();
                    for (Data* item : list)
                        out.back().add(item);
                }
                return out;
            }
        };

        struct Registered
        {
            std::string id;
            std::function<std::unique_ptr<Algorithm>()> create;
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

        class AlgorithmSettingsCheck : public ::testing::Test
        {
        protected:
            static void SetUpTestSuite()
            {
                s_settings = new QTemporaryDir();
                GlobalSettings::setLocation(s_settings->path().toStdString());
                s_plugin = veltranoCreatePlugin();
                ASSERT_EQ(s_plugin->init(), 0);
                registerStandInProcessing();
                s_inputs = new Inputs();
            }

            static void TearDownTestSuite()
            {
                delete s_inputs;
                GlobalSettings::setLocation("");
                delete s_settings;
            }

            // Every registered algorithm with a creator for the first data list it accepts; the ids of those
            // that accept none go to `unfit`.
            static std::vector<Registered> registered(std::vector<std::string>& unfit)
            {
                std::vector<Registered> out;
                std::vector<DataList> lists = s_inputs->lists();
                for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
                    for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
                    {
                        const DataList* fit = nullptr;
                        for (const DataList& list : lists)
                            if (d.compatibilityTest && d.compatibilityTest(list))
                            {
                                fit = &list;
                                break;
                            }
                        if (!fit)
                        {
                            unfit.push_back(d.id);
                            continue;
                        }
                        out.push_back({d.id, [creator = d.creator, list = *fit] { return creator(list); }});
                    }
                return out;
            }

            static QTemporaryDir* s_settings;
            static PluginBase* s_plugin;
            static Inputs* s_inputs;
        };

        QTemporaryDir* AlgorithmSettingsCheck::s_settings = nullptr;
        PluginBase* AlgorithmSettingsCheck::s_plugin = nullptr;
        Inputs* AlgorithmSettingsCheck::s_inputs = nullptr;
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

    TEST_F(AlgorithmSettingsCheck, EveryNumericSettingRefusesWhatLiesOutsideItsDeclarationByName)
    {
        std::vector<std::string> unfit;
        const std::vector<Registered> algorithms = registered(unfit);
        size_t rows = 0;
        size_t vectors = 0;
        for (const Registered& r : algorithms)
        {
            SCOPED_TRACE(r.id);
            std::unique_ptr<Algorithm> algorithm = r.create();
            ASSERT_NE(algorithm, nullptr);
            const std::optional<std::string> unknown = algorithm->refusal(setting("nosuchkey", "3"));
            ASSERT_TRUE(unknown.has_value()) << "a key the algorithm does not have";
            EXPECT_NE(unknown->find("\"nosuchkey\""), std::string::npos) << *unknown;
            EXPECT_EQ(unknown->find('\n'), std::string::npos) << *unknown;

            std::vector<std::string> choices;
            const std::vector<Numeric> numeric = numericSettingsOf(*algorithm, &choices);
            for (const std::string& key : choices)
                for (const std::string value : {"text", "-12345", "nan"})
                {
                    ++rows;
                    const std::optional<std::string> line = algorithm->refusal(setting(key, value));
                    ASSERT_TRUE(line.has_value()) << key << "=" << value << " taken";
                    EXPECT_NE(line->find("\"" + key + "\" takes one of: "), std::string::npos) << *line;
                }
            for (const Numeric& n : numeric)
            {
                if (!n.min || !n.max)
                    continue; // the declaration test names it
                for (const std::string& value : refusedValues(n))
                {
                    SCOPED_TRACE(n.key + "=" + value);
                    ++rows;
                    const std::optional<std::string> line = algorithm->refusal(setting(n.key, value));
                    ASSERT_TRUE(line.has_value()) << "taken";
                    EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
                    EXPECT_NE(line->find("\"" + n.key + "\" takes " + takesWords(n) + ", not \"" + value + "\""),
                              std::string::npos)
                        << *line;
                }
                if (n.size > 1)
                    ++vectors;
                for (const std::string& value : takenValues(n))
                    EXPECT_EQ(algorithm->refusal(setting(n.key, value)), std::nullopt)
                        << n.key << "=" << value << " is within the range and must be taken";
            }
        }
        // A guard against an enumeration that found nothing to check.
        EXPECT_GE(rows, 100u);
        EXPECT_GE(vectors, 3u) << "the vector settings (spacings, sizes) were found";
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

    // The settings file judges a stored value by the same declaration: what --set takes loads as it is, what it
    // refuses does not (a number outside the range loads as the nearest end, anything else leaves the setting as
    // it was).
    TEST_F(AlgorithmSettingsCheck, TheSettingsFileTakesWhatTheCheckTakes)
    {
        const auto numbers = [](const std::string& text) {
            std::vector<double> out;
            std::istringstream in(text);
            for (double d = 0; in >> d;)
                out.push_back(d);
            if (!in.eof())
                out.push_back(std::nan("")); // text after the numbers: no value a setting holds
            return out;
        };
        const std::string file = s_settings->filePath("VeltranoHost.ini").toStdString();
        std::vector<std::string> unfit;
        size_t rows = 0;
        LogCapture quiet(5);
        for (const Registered& r : registered(unfit))
        {
            std::unique_ptr<Algorithm> probe = r.create();
            ASSERT_NE(probe, nullptr) << r.id;
            Properties written;
            probe->configuration(&written);
            for (const Numeric& n : numericSettingsOf(*probe))
            {
                if (!n.min || !n.max || !written.hasParam(n.key))
                    continue;
                // A setting that is a request rather than a value held (a camera format the device chooses) is
                // left out: configure() itself does not keep what it is given.
                {
                    std::unique_ptr<Algorithm> algorithm = r.create();
                    const std::string largest = takenValues(n)[1];
                    const Properties record = setting(n.key, largest);
                    algorithm->configure(&record);
                    Properties after;
                    algorithm->configuration(&after);
                    std::string text;
                    if (!after.param(n.key, text) || numbers(text) != numbers(largest))
                        continue;
                }
                std::vector<std::pair<std::string, bool>> cases;
                for (const std::string& value : refusedValues(n))
                    cases.emplace_back(value, false);
                for (const std::string& value : takenValues(n))
                    cases.emplace_back(value, true);
                for (const auto& [value, taken] : cases)
                {
                    SCOPED_TRACE(r.id + ": " + n.key + "=" + value);
                    ++rows;
                    ASSERT_EQ(!probe->refusal(setting(n.key, value)), taken) << "--set judges otherwise";
                    SettingsFile settings;
                    settings.apply("Check", {{n.key, value}});
                    {
                        std::ofstream out(file, std::ios::binary | std::ios::trunc);
                        out << settings.bytes();
                    }
                    std::unique_ptr<Algorithm> algorithm = r.create();
                    GlobalSettings::load("Check", algorithm.get());
                    Properties after;
                    algorithm->configuration(&after);
                    std::string text;
                    ASSERT_TRUE(after.param(n.key, text));
                    const std::vector<double> held = numbers(text);
                    EXPECT_EQ(held == numbers(value), taken) << "loaded as " << text;
                    for (double d : held)
                        EXPECT_TRUE(d >= *n.min && d <= *n.max) << "loaded as " << text;
                }
            }
        }
        std::remove(file.c_str());
        EXPECT_GE(rows, 100u);
    }

    // A panel's control that edits a setting (its "setting" property names the key) judges a value as --set judges
    // it, and so does the generic settings panel's row of the same key: over every registered algorithm's panel
    // (built, not initialised, as the job language builds it to check a --ui value) and the simulated tracking
    // source's device editors, each control × the values outside and at the ends of its range, no number, text,
    // blanks and the current value get the same verdict from the three, and a refusal the same line.
    TEST_F(AlgorithmSettingsCheck, APanelsControlAndTheGenericPanelJudgeAValueAsSetDoes)
    {
        std::vector<std::string> unfit;
        const std::vector<Registered> algorithms = registered(unfit);
        size_t rows = 0;
        std::vector<std::string> keys;
        for (const Registered& r : algorithms)
        {
            SCOPED_TRACE(r.id);
            std::unique_ptr<Algorithm> algorithm = r.create();
            ASSERT_NE(algorithm, nullptr);
            std::unique_ptr<AlgorithmController> panel;
            for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
                if (!panel)
                    panel.reset(factory->create(algorithm.get()));
            std::vector<std::unique_ptr<QWidget>> editors;
            std::vector<const QObject*> controls;
            if (auto* root = dynamic_cast<QObject*>(panel.get()))
                for (const QObject* child : root->findChildren<QObject*>())
                    if (!SettingBox::key(*child).empty())
                        controls.push_back(child);
            if (r.id == "Stream.CreateStreamIoFakeTracking")
            {
                editors.push_back(std::make_unique<OscillatingDeviceWidget>(&s_inputs->tracking));
                editors.push_back(std::make_unique<SweepDeviceWidget>(&s_inputs->tracking));
                editors.push_back(std::make_unique<ConstantDeviceWidget>(&s_inputs->tracking));
                for (const auto& editor : editors)
                    for (const QObject* child : editor->findChildren<QObject*>())
                        if (!SettingBox::key(*child).empty())
                            controls.push_back(child);
            }
            const std::vector<Numeric> numeric = numericSettingsOf(*algorithm);
            Properties declared;
            algorithm->declaration(&declared);
            for (const QObject* control : controls)
            {
                const std::string key = SettingBox::key(*control);
                SCOPED_TRACE(key);
                // A generic panel's row of what the panel shows of its stream (a camera's settings), not of the
                // algorithm: judged by the panel's own editor.
                const Properties* holder = &declared;
                for (size_t start = 0, slash = key.find('/'); holder && slash != std::string::npos;
                     start = slash + 1, slash = key.find('/', start))
                    holder = holder->subProperties(key.substr(start, slash - start));
                if (!holder || !holder->hasParam(key.substr(key.rfind('/') + 1)))
                    continue;
                keys.push_back(r.id + " " + key);
                std::vector<std::string> values{"text", "", "0x10"};
                const auto n = std::find_if(numeric.begin(), numeric.end(), [&](const Numeric& m) { return m.key == key; });
                if (n != numeric.end())
                {
                    ASSERT_TRUE(n->min && n->max);
                    for (const std::string& v : refusedValues(*n))
                        values.push_back(v);
                    for (const std::string& v : takenValues(*n))
                        values.push_back(v);
                    values.push_back(" " + n->current);
                    values.push_back(n->current + " ");
                    values.push_back(ValueCheck::numberText((*n->min + *n->max) / 2 + 0.05));
                }
                else
                    values.insert(values.end(), {"true", "false", " true"});
                for (const std::string& value : values)
                {
                    SCOPED_TRACE("\"" + value + "\"");
                    ++rows;
                    const Properties given = setting(key, value);
                    const std::optional<std::string> set = algorithm->refusal(given);
                    Properties schema;
                    algorithm->declarationFor(given, &schema);
                    const std::optional<std::string> ui = SettingBox::refusal(*control, value, schema, given);
                    EXPECT_EQ(ui.has_value(), set.has_value()) << "--set: " << set.value_or("taken")
                                                               << "; --ui: " << ui.value_or("taken");
                    if (set && ui)
                    {
                        EXPECT_EQ(*ui, *set);
                    }
                    // The generic panel's row of the key, typed into as a user types.
                    if (n == numeric.end())
                        continue;
                    PropertiesWidget generic;
                    generic.updateControls(schema);
                    QLineEdit* row = nullptr;
                    for (QLineEdit* edit : generic.findChildren<QLineEdit*>())
                        if (SettingBox::key(*edit) == key)
                            row = edit;
                    ASSERT_NE(row, nullptr) << "the generic panel has no row for the key";
                    row->setText(QString::fromStdString(value));
                    Q_EMIT row->editingFinished();
                    const std::string line = generic.refusal();
                    EXPECT_EQ(!line.empty(), set.has_value()) << "generic panel: " << (line.empty() ? "taken" : line);
                    if (set && !line.empty())
                    {
                        EXPECT_NE(line.find(*set), std::string::npos) << line;
                    }
                }
            }
        }
        // A guard against an enumeration that found no panel control.
        const std::vector<std::string> expected{"Stream.CreateStreamIoFakeImage numImages",
                                                "Stream.CreateStreamIoFakeImage fps",
                                                "Stream.CreateStreamIoFakeTracking fps",
                                                "Stream.CreateStreamIoFakeTracking Devices/SweepDevice/baseAngle",
                                                "Stream.LiveStreamingAlgorithm VideoPort",
                                                "Stream.StreamAlgorithmExecutor queueSize",
                                                "Stream.TrackingStreamVisualization trackingBufferSize"};
        for (const std::string& key : expected)
            EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
        EXPECT_GE(rows, 200u);
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
