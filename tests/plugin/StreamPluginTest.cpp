// The plug-in object and its entry symbols as the host sees them: ids, texts, the descriptor, and what init()
// installs: the settings page (once per process), the three factories, the playback wrapper and the camera
// back end.
#include "Stream/plugin/StreamPlugin.h"

#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/gui/app/SelectionWidget.h"
#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/plugin/PluginManager.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/plugin/StreamDataAnnotationFactory.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"
#include "Stream/video/VideoFileStreamPlaybackWrapper.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

// Looks at the plug-in from outside, first through its exported C symbols and then through what
// init() leaves in the host's registries. Those registries and the settings schema are shared by
// the whole process and outlive a test, so the init test records some sizes beforehand and
// compares growth. It then runs init() again on the same object to tell apart what is added each
// time from what is added once. The fixture points the global settings at a temporary directory
// for the length of each test.
extern "C" const char* veltranoPluginDescriptor;

namespace Veltrano
{
    namespace
    {
        class StreamPluginTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs
                // with settings in an unusable directory.
                ASSERT_TRUE(m_settings.isValid());
                GlobalSettings::setLocation(m_settings.path().toStdString());
            }
            void TearDown() override { GlobalSettings::setLocation(""); }

            // Counts the matching blocks instead of looking one up, because a lookup by name could
            // not show that a page was added twice. Each comparison adds 0 or 1.
            static int blocksNamed(const std::string& name)
            {
                int count = 0;
                for (const Properties* block : SettingsDialog::m_customSettingsSchema.subProperties())
                    count += block->name() == name;
                return count;
            }

        private:
            // GoogleTest builds a new fixture for each test, so each gets its own directory. It is
            // deleted with the fixture, after TearDown() has moved the settings location away from
            // it.
            QTemporaryDir m_settings;
        };
    } // namespace

    TEST_F(StreamPluginTest, EntrySymbolsAndTexts)
    {
        EXPECT_STREQ(veltranoPluginId(), "Veltrano.Stream");
        // The line above compares the text; EXPECT_EQ on two C strings compares their addresses.
        EXPECT_EQ(veltranoPluginId(), StreamPlugin::id()) << "one string with static storage";
        // Must be fatal: building a std::string from a null pointer on the next line would be
        // undefined.
        ASSERT_NE(veltranoPluginDescriptor, nullptr);
        const std::string descriptor = veltranoPluginDescriptor;
        EXPECT_EQ(descriptor, "__VELTRANO_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=");
        // The magic string takes 35 characters and the three fields, each with its leading bar,
        // take 18, 12 and 15, which makes 80.
        EXPECT_EQ(descriptor.size(), 80u);

        // The entry function hands over a raw pointer that the caller owns; the unique_ptr deletes
        // it through PluginBase.
        std::unique_ptr<PluginBase> plugin(veltranoCreatePlugin());
        ASSERT_NE(dynamic_cast<StreamPlugin*>(plugin.get()), nullptr);
        EXPECT_EQ(plugin->author(), "Veltrano Stream plug-in developers");
        EXPECT_EQ(plugin->description(),
                  "Plugin for real-time streaming of image, tracking, or custom data and network communication");
        EXPECT_TRUE(plugin->dependencies().empty());
        EXPECT_TRUE(PluginManager::get().isRegistered("Veltrano.Stream")) << "the load-time guard registered it";
    }

    // Both inits run in one test: the settings schema is process-wide, and the second init must find the
    // first one's page.
    TEST_F(StreamPluginTest, InitInstallsThePageOnceAndTheFactoriesEachTime)
    {
        const size_t algorithmFactoriesBefore = FactoryRegistry::get().algorithmFactories().size();
        const size_t wrappersBefore = SelectionWidget::playbackWrappers().size();
        StreamPlugin plugin;
        // Holds only while nothing else in this process has called init(), so another test that
        // does so would break this one.
        ASSERT_EQ(blocksNamed("Veltrano::StreamSettings"), 0);
        EXPECT_EQ(plugin.init(), 0);
        EXPECT_EQ(blocksNamed("Veltrano::StreamSettings"), 1);

        const std::vector<AlgorithmFactory*> algorithms = FactoryRegistry::get().algorithmFactories();
        ASSERT_EQ(algorithms.size(), algorithmFactoriesBefore + 1);
        // Relies on the registry appending, so that the newest factory is the last one.
        EXPECT_EQ(algorithms.back()->name(), "Stream");
        const std::vector<AlgorithmControllerFactory*> controllers =
            FactoryRegistry::get().getAlgorithmControllerFactories();
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(controllers.empty());
        EXPECT_EQ(controllers.back()->name(), "Stream");
        const std::vector<DataAnnotationFactory*> annotations = FactoryRegistry::get().dataAnnotationFactories();
        ASSERT_FALSE(annotations.empty());
        EXPECT_NE(dynamic_cast<StreamDataAnnotationFactory*>(annotations.back()), nullptr);

        // One playback wrapper per init, for video file streams.
        ASSERT_EQ(SelectionWidget::playbackWrappers().size(), wrappersBefore + 1);
        EXPECT_NE(dynamic_cast<VideoFileStreamPlaybackWrapper*>(SelectionWidget::playbackWrappers().back()), nullptr);

        // The camera back end, registered last; a second init keeps the first entry.
        VideoCameraIoFactory* cameras = VideoCameraIoFactory::get();
        // Compares the complete list, so any other back end registered in this process would fail
        // the test too.
        EXPECT_EQ(cameras->backends(false), std::vector<std::string>{"OpenPNP"});
        // Making the camera object does not need an existing device: an unknown path still yields
        // one, and only its type is checked.
        std::unique_ptr<VideoCameraStream> camera = cameras->openDevice("OpenPNP", "no such camera");
        ASSERT_NE(camera, nullptr);
        EXPECT_NE(dynamic_cast<VideoCameraStreamOpenPnp*>(camera.get()), nullptr);
        // Destroys the camera here, so that none is alive when init() runs again.
        camera.reset();

        EXPECT_EQ(plugin.init(), 0);
        EXPECT_EQ(blocksNamed("Veltrano::StreamSettings"), 1) << "a second init adds no second page";
        EXPECT_EQ(cameras->backends(false), std::vector<std::string>{"OpenPNP"});
        // Unlike the page and the back end, the wrapper is added again, so two inits give the
        // earlier count plus 2.
        EXPECT_EQ(SelectionWidget::playbackWrappers().size(), wrappersBefore + 2);

        // The page as the settings dialog shows it.
        const Properties* block = SettingsDialog::m_customSettingsSchema.subProperties("Veltrano::StreamSettings");
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->attribute("label"), std::optional<std::string>("Stream"));
        // The order of the settings counts as well. A new setting has to be added to this list,
        // and to the rows below to have its details checked.
        EXPECT_EQ(block->params(), (std::vector<std::string>{"defaultStreamRecorderPath", "streamInactivityTimeout",
                                                             "trackingStreamHistory", "trackingStreamIndicator",
                                                             "trackingStreamVisualizationMatrixConvetion"}));

        // The expected state of one setting. The current value and the default are kept apart
        // because they differ for the recording directory.
        struct Row
        {
            const char* key;
            std::string value;
            std::string defaultValue;
            // The three settings with a "values" list expect 8, the other two 0.
            int type;
            Properties::Attributes attributes;
        };
        const Row rows[] = {
            {"defaultStreamRecorderPath",
             "/var/tmp/VeltranoRecordings",
             "",
             0,
             {{"label", "Default Stream Recording Directory"}, {"type", "OpenDirectory"}}},
            {"streamInactivityTimeout",
             "2000",
             "2000",
             0,
             {{"label", "Stream inactivity timeout [ms]"},
              {"tooltip", "Timeout after which a stream is considered inactive"},
              {"min", "100"},
              {"max", "600000"}}},
            {"trackingStreamHistory",
             "1",
             "1",
             8,
             {{"label", "Tracking Stream History in 3D View"}, {"values", "None, Limited, Unlimited"}}},
            {"trackingStreamIndicator",
             "2",
             "2",
             8,
             {{"label", "Tracking Stream Pose Indicator in 3D View"},
              {"values", "None, Camera Cone, Coordinate System"}}},
            {"trackingStreamVisualizationMatrixConvetion",
             "3",
             "3",
             8,
             {{"label", "Tracking Stream Matrix Convention in 3D View"},
              {"values", "Raw Matrix, Calibration Only, Registration Only, Calibration and Registration"}}},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.key);
            std::string value;
            // A fatal failure leaves the whole test, so the rows after it go unchecked; the trace
            // names the key that failed.
            ASSERT_TRUE(block->param(row.key, value));
            EXPECT_EQ(value, row.value);
            const std::optional<Properties::Value> def = block->defaultValue(row.key);
            ASSERT_TRUE(def.has_value());
            // The default comes as a typed value. Storing it in a scratch record and reading it
            // back as a string lets it be compared as text, like the current value.
            Properties holder;
            holder.setValue("d", *def);
            std::string defText;
            ASSERT_TRUE(holder.param("d", defText));
            EXPECT_EQ(defText, row.defaultValue);
            EXPECT_EQ(block->paramType(row.key), row.type);
            // Compares all the attributes at once, so an extra one fails just as a missing one
            // does.
            EXPECT_EQ(block->paramAttributes(row.key), row.attributes);
        }
    }
} // namespace Veltrano
