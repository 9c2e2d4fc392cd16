// The host stand-in's parts that plug-ins use at load and start-up: menu-name parsing, type names, path
// parameters, the global settings store (its file read back by Python's INI reader), the plug-in manager,
// the settings dialog's schema, and the main window with its data model and generic algorithm panel.
#include "Host/testing/RunCommand.h"
#include "Host/algorithm/AlgorithmUtils.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Configurable.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/core/Platform.h"
#include "Host/data/Data.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/plugin/PluginAutoRegistrationGuard.h"
#include "Host/plugin/PluginBase.h"
#include "Host/plugin/PluginManager.h"

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // Nesting inside an unnamed namespace gives the demangler a name with several levels to
        // spell out.
        struct OuterType
        {
            struct Inner
            {
            };
        };

        // Records the order in which the window's parts go.
        std::vector<std::string> g_destroyed;

        // Data that reports its own destruction under its label, so a test can see when the data
        // model lets go of each result.
        class RecordingData : public Data
        {
        public:
            // The base is initialised first and gets a copy of the name; only then is the name
            // moved into m_label. Moving it in the base initialiser would leave the label empty.
            explicit RecordingData(std::string name) : Data(name), m_label(std::move(name)) {}
            ~RecordingData() override { g_destroyed.push_back("data " + m_label); }

        private:
            std::string m_label;
        };

        // An algorithm whose results are numbered by the compute run that made them, and which can
        // be told to fail instead.
        class ProducingAlgorithm : public Algorithm
        {
        public:
            explicit ProducingAlgorithm(bool throws = false) : m_throws(throws) {}
            ~ProducingAlgorithm() override { g_destroyed.push_back("algorithm"); }
            void compute() override
            {
                // The count goes up before the throw, so a failed run is counted as well, but only
                // a run that gets past the throw sets the status.
                ++computed;
                if (m_throws)
                    throw std::runtime_error("no result");
                setStatus(Success);
            }
            OwningDataList takeOutput() override
            {
                OwningDataList out;
                // Each call makes a new object named after the latest run, so the second compute
                // yields "result 2". Ownership passes to the caller with the list.
                out.add(std::make_unique<RecordingData>("result " + std::to_string(computed)));
                return out;
            }
            int computed = 0;

        private:
            bool m_throws;
        };

        // Behaves exactly like the generic panel through the inherited constructors and only adds
        // a record of its destruction.
        class RecordingPanel : public DefaultAlgorithmController
        {
        public:
            using DefaultAlgorithmController::DefaultAlgorithmController;
            ~RecordingPanel() override { g_destroyed.push_back("controller"); }
        };

        // Passing this ties both parameters to the holder, which lets GlobalSettings read and
        // write them as one group. The defaults 1 and "x" differ from the stored test values, so
        // an unchanged holder is easy to recognise.
        class SettingsHolder : public Configurable
        {
        public:
            Parameter<int> count{"count", 1, this};
            Parameter<std::string> text{"text", "x", this};
        };

        class TestPage : public Configurable
        {
        public:
            Parameter<int> value{"value", 7, this};
            void configuration(Properties* record) const override
            {
                // The base call writes the value parameter into the record; without it the page
                // would have a label but no value in the schema.
                Configurable::configuration(record);
                if (record)
                    record->setAttribute("label", "Test Page");
            }
        };

        // Runs Python on a short program; returns its exit code and output.
        std::pair<int, std::string> python(const std::string& program)
        {
            // The program is wrapped in single quotes, so it must not contain any itself. That is
            // why the caller uses double quotes for its Python strings.
            return Testing::runCommand(std::string(VELTRANO_PYTHON) + " -c '" + program + "'");
        }
    } // namespace

    TEST(AlgorithmUtilsTest, TheShortNameIsTheTrimmedTextAfterTheLastSemicolon)
    {
        // Only the last semicolon counts: "IO;Streaming;Video File Stream" gives "Video File
        // Stream". Without a semicolon the whole text is trimmed, and a name ending in one gives
        // an empty result.
        const std::pair<const char*, const char*> rows[] = {
            {"Stream;Stream Controls", "Stream Controls"},
            {"Streaming; Fake PolyData Stream", "Fake PolyData Stream"},
            {"IO;Streaming;Video File Stream", "Video File Stream"},
            {"Record Stream", "Record Stream"},
            {"  padded \t", "padded"},
            {"ends with;", ""},
            {";", ""},
            {"", ""},
        };
        for (const auto& [name, shortName] : rows)
            EXPECT_EQ(AlgorithmUtils::parseAlgorithmName(name), shortName) << name;
    }

    TEST(PlatformTest, DemanglesQualifiedTypeNames)
    {
        EXPECT_EQ(Platform::demangleTypeName(typeid(OuterType::Inner)),
                  std::optional<std::string>("Veltrano::(anonymous namespace)::OuterType::Inner"));
        EXPECT_EQ(Platform::demangleTypeName(typeid(int)), std::optional<std::string>("int"));
        // The settings name of a class is its demangled type name, so moving or renaming a
        // settings class changes the name its page is filed under.
        EXPECT_EQ(GlobalSettings::settingsName<SettingsHolder>(), "Veltrano::(anonymous namespace)::SettingsHolder");
    }

    TEST(PathParameterTest, ReadsFormerNamesWithAWarningAndWritesItsOptionalDefault)
    {
        Configurable owner;
        Parameter<Filesystem::Path> path("directory", Filesystem::Path("/default"), &owner);
        // Former names are tried in the order they are added here, not in the order the record
        // lists them. The record below sets olderDirectory first, yet oldDirectory wins.
        path.addAlternativeName("oldDirectory");
        path.addAlternativeName("olderDirectory");
        int changes = 0;
        auto connection = path.signalValueChanged.connect([&] { ++changes; });

        LogCapture log;
        Properties record;
        record.setParam("olderDirectory", std::string("/older"));
        record.setParam("oldDirectory", std::string("/old"));
        // The record has no "directory" entry, so the former names are consulted. The value
        // changes once, giving one signal and one warning.
        path.configure(record);
        EXPECT_EQ(path.value().string(), "/old");
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(log.count(3, "Core.Parameter",
                            "Using deprecated parameter name 'oldDirectory'. Please use: 'directory' instead."),
                  1);
        EXPECT_EQ(log.records().size(), 1u) << "only the first former name present is tried";

        path.configure(Properties()); // no name at all: unchanged
        EXPECT_EQ(path.value().string(), "/old");
        // Setting the value it already has must stay silent. The count of 1 below also covers the
        // empty record configured just before.
        path.setValue(Filesystem::Path("/old"));
        EXPECT_EQ(changes, 1) << "no signal without a change";

        Properties written;
        // The hint and label are set before configuration is called because they are written into
        // the record at that moment.
        path.setTypeHint(3);
        path.setLabel("Directory");
        path.configuration(written);
        ASSERT_TRUE(written.defaultValue("directory").has_value());
        EXPECT_EQ(written.paramType("directory"), 3);
        EXPECT_EQ(written.paramAttributes("directory").at("label"), "Directory");

        // Removing the default takes it out of the written record and also turns setToDefault into
        // a call that changes nothing.
        path.setDefault(std::nullopt);
        Properties withoutDefault;
        path.configuration(withoutDefault);
        EXPECT_FALSE(withoutDefault.defaultValue("directory").has_value());
        path.setToDefault();
        EXPECT_EQ(path.value().string(), "/old") << "without a default the value stays";
    }

    TEST(GlobalSettingsTest, StoresWholeGroupsThatLoadBackAndThatAnIniReaderReads)
    {
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        // The store's location is shared by the whole process. It is moved only after the
        // directory proved valid, so a failed check cannot leave it changed for later tests.
        GlobalSettings::setLocation(directory.path().toStdString());

        SettingsHolder missing;
        GlobalSettings::load("TestGroup", &missing); // nothing stored: unchanged
        EXPECT_EQ(missing.count.value(), 1);

        SettingsHolder stored;
        stored.count.setValue(42);
        // The equals sign and the semicolon have a meaning of their own in INI files, so this text
        // shows that values survive storing and loading even when they contain such characters.
        stored.text.setValue("a = b; c");
        GlobalSettings::store("TestGroup", &stored);

        // A fresh holder starts with 1 and "x", so 42 and the text can only have come from the
        // file.
        SettingsHolder loaded;
        GlobalSettings::load("TestGroup", &loaded);
        EXPECT_EQ(loaded.count.value(), 42);
        EXPECT_EQ(loaded.text.value(), "a = b; c");

        const std::string file = GlobalSettings::settingsFilePath();
        EXPECT_EQ(file, directory.path().toStdString() + "/VeltranoHost.ini");
        // Turning interpolation off makes the reader take percent signs literally. The path goes
        // into a double-quoted Python string inside the single-quoted program.
        auto [status, output] = python("import configparser; c = configparser.ConfigParser(interpolation=None); "
                                       "c.read(\"" +
                                       file + "\"); print(c[\"TestGroup\"][\"count\"])");
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "42\n");

        // The location is changed again before the temporary directory is deleted at the end of
        // the scope.
        GlobalSettings::setLocation("");
    }

    TEST(PluginManagerTest, GuardsRegisterWhileTheyLiveAndInstancesAreLookedUpById)
    {
        PluginManager& manager = PluginManager::get();
        // The id is static so that the lambda can use it without a capture. Only a lambda without
        // captures converts to the plain function pointer that is compared below.
        static const char* id = "Test.GuardedPlugin";
        auto idFunction = []() -> const char* { return id; };
        {
            PluginAutoRegistrationGuard first(idFunction);
            EXPECT_TRUE(manager.isRegistered(id));
            const auto registrations = manager.registrations();
            const auto own =
                std::find_if(registrations.begin(), registrations.end(), [](const auto& r) { return r.first == id; });
            ASSERT_NE(own, registrations.end());
            // The inner cast turns the lambda into its function pointer, and the outer one makes
            // that comparable with the address kept in the registration.
            EXPECT_EQ(own->second, reinterpret_cast<const void*>(static_cast<const char* (*)()>(idFunction)))
                << "the registration names the id function, which tells the library it came from";
            {
                // This guard registers the same id and ends at once. Its end must take back only
                // its own registration, since the first guard is still alive.
                PluginAutoRegistrationGuard second(idFunction);
            }
            EXPECT_TRUE(manager.isRegistered(id)) << "registered twice, ended once";
        }
        EXPECT_FALSE(manager.isRegistered(id));

        // Registration and instance are kept apart: the id is no longer registered here, yet an
        // instance can still be set and found under it.
        EXPECT_EQ(manager.pluginInstance(id), nullptr);
        struct Plugin : PluginBase
        {
            std::string author() const override { return "a"; }
            std::string description() const override { return "d"; }
            int init() override { return 0; }
        } plugin;
        manager.setPluginInstance(id, &plugin);
        EXPECT_EQ(manager.pluginInstance(id), &plugin);
        // The plug-in lives on the stack, so the manager must forget its address before the test
        // returns or it would hold a dangling pointer.
        manager.setPluginInstance(id, nullptr);
        EXPECT_EQ(manager.pluginInstance(id), nullptr);
    }

    TEST(SettingsDialogTest, AddsAPageOncePerSettingsClass)
    {
        QTemporaryDir directory;
        // A new temporary directory holds no stored settings, so the 7 expected below is the
        // parameter's own default.
        GlobalSettings::setLocation(directory.path().toStdString());
        const std::string name = GlobalSettings::settingsName<TestPage>();
        SettingsDialog::addCustomSettings<TestPage>();
        // The second call must find the page already present by its class name and add nothing.
        SettingsDialog::addCustomSettings<TestPage>();
        int blocks = 0;
        // The schema is static and may hold pages from elsewhere, so only blocks with this name
        // are counted; each match adds 1.
        for (const Properties* block : SettingsDialog::m_customSettingsSchema.subProperties())
            blocks += block->name() == name;
        EXPECT_EQ(blocks, 1);
        const Properties* block = SettingsDialog::m_customSettingsSchema.subProperties(name);
        ASSERT_NE(block, nullptr);
        // The label comes from the TestPage override, and the value below from the base
        // configuration it calls.
        EXPECT_EQ(block->attribute("label"), std::optional<std::string>("Test Page"));
        int value = 0;
        EXPECT_TRUE(block->param("value", value));
        EXPECT_EQ(value, 7);
        SettingsDialog::addCustomSettings(nullptr); // ignored
        GlobalSettings::setLocation("");
    }

    TEST(MainWindowTest, TheGenericPanelComputesOnlyWhenItsButtonIsPressed)
    {
        // The record is global and other tests' objects append to it too, so it is cleared first.
        g_destroyed.clear();
        // Declared outside the inner scope because the window still emits removal signals while it
        // is being destroyed, and the connected lambdas write to this vector.
        std::vector<std::string> events;
        {
            MainWindowBase window;
            QObject::connect(&window.dataModel(), &DataModel::dataAdded,
                             [&](Data* d) { events.push_back("added " + d->name()); });
            // The signal comes while the data still exists, so its name can be read safely.
            QObject::connect(&window.dataModel(), &DataModel::dataAboutToBeRemoved,
                             [&](Data* d) { events.push_back("removing " + d->name()); });

            // The window takes ownership and returns a base pointer. The cast is valid because the
            // object was created with this type in the same statement.
            auto* algorithm =
                static_cast<ProducingAlgorithm*>(window.addAlgorithm(std::make_unique<ProducingAlgorithm>()));
            auto* panel = static_cast<RecordingPanel*>(
                window.addController(std::make_unique<RecordingPanel>(algorithm, "", true, false)));
            EXPECT_EQ(panel->mainWindow(), &window);
            EXPECT_TRUE(panel->firstFlag());
            EXPECT_FALSE(panel->secondFlag());
            // The button does not exist until init has run, so code that needs it must call init
            // first.
            EXPECT_EQ(panel->computeButton(), nullptr);
            panel->init();
            ASSERT_NE(panel->computeButton(), nullptr);
            EXPECT_EQ(algorithm->computed, 0) << "init builds the panel and computes nothing";
            // The window is never shown, so isVisible would be false in any case. isHidden tells
            // whether the button itself was hidden.
            EXPECT_FALSE(panel->computeButton()->isHidden());

            // click calls the connected slot directly, so the result is there on return without an
            // event loop.
            panel->computeButton()->click();
            EXPECT_EQ(algorithm->computed, 1);
            // This computes without going through the button and adds the second result to the
            // data model.
            panel->pressCompute();
            EXPECT_EQ(window.dataModel().items().size(), 2u);
            panel->hideComputeButton();
            EXPECT_TRUE(panel->computeButton()->isHidden());
            EXPECT_TRUE(panel->isComputeButtonHidden());
        }
        // The window's destruction removes the results newest first, each with its own signal.
        EXPECT_EQ(events, (std::vector<std::string>{"added result 1", "added result 2", "removing result 2",
                                                    "removing result 1"}));
        EXPECT_EQ(g_destroyed, (std::vector<std::string>{"controller", "algorithm", "data result 2", "data result 1"}))
            << "the controllers go first, then the algorithms, then the data model";
    }

    TEST(MainWindowTest, AThrowingComputeBehindTheButtonIsLoggedNotThrown)
    {
        MainWindowBase window;
        Algorithm* algorithm = window.addAlgorithm(std::make_unique<ProducingAlgorithm>(true));
        auto* panel = static_cast<DefaultAlgorithmController*>(
            window.addController(std::make_unique<DefaultAlgorithmController>(algorithm, "Title", false, true)));
        // init runs before the capture begins, so the capture covers only what the click and the
        // later call log.
        panel->init();
        LogCapture log;
        // Qt does not support exceptions passing through its signal delivery, so the panel has to
        // catch the error and log it here.
        panel->computeButton()->click();
        EXPECT_EQ(log.count(4, "DefaultAlgorithmController", "Compute failed: no result"), 1);
        EXPECT_THROW(panel->pressCompute(), std::runtime_error) << "the host's own call sees the exception";
        // compute threw in both runs, so no output reached the data model.
        EXPECT_TRUE(window.dataModel().items().empty());
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget is made. It also removes its own options
    // from argc and argv before the test framework reads the rest.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
