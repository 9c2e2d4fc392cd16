// Without the capture library the "OpenPNP" back end lists no camera and opens none, saying so once; the
// plug-in's start-up registers it all the same, and a second start-up keeps the first entry.
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include "Host/core/LogCapture.h"
#include "Host/plugin/PluginManager.h"
#include "Stream/plugin/StreamPlugin.h"

#include <QApplication>
#include <QTemporaryDir>

#include "Host/config/GlobalSettings.h"

#include <gtest/gtest.h>

#include <memory>

namespace Veltrano
{
    namespace
    {
        const std::string kLine = "openpnp-capture is not available; the OpenPNP back end lists no cameras";
    }

    TEST(OpenPnpAbsentTest, NoCamerasOneLineAndARegistrationThatStays)
    {
        LogCapture log;
        EXPECT_TRUE(VideoCameraStreamOpenPnp::enumerateDevices().empty());
        EXPECT_TRUE(VideoCameraStreamOpenPnp::enumerateDevices().empty());
        EXPECT_EQ(log.count(2, "", kLine), 1) << "said once";

        QTemporaryDir settings;
        ASSERT_TRUE(settings.isValid());
        GlobalSettings::setLocation(settings.path().toStdString());

        EXPECT_TRUE(VideoCameraIoFactory::get()->backends(false).empty());
        StreamPlugin plugin;
        EXPECT_EQ(plugin.init(), 0);
        VideoCameraIoFactory* registry = VideoCameraIoFactory::get();
        EXPECT_EQ(registry->backends(false), std::vector<std::string>{"OpenPNP"});
        EXPECT_TRUE(registry->backends(true).empty()) << "a back end without devices is left out";
        EXPECT_TRUE(registry->devices("OpenPNP").empty());

        std::unique_ptr<VideoCameraStream> stream = registry->openDevice("OpenPNP", "x");
        ASSERT_NE(stream, nullptr) << "the opening function never gives null";
        ASSERT_NE(dynamic_cast<VideoCameraStreamOpenPnp*>(stream.get()), nullptr);
        EXPECT_EQ(stream->name(), "OpenPNP Video Camera");
        EXPECT_FALSE(stream->setFormat(0));
        EXPECT_FALSE(stream->openAsync().get());
        EXPECT_EQ(stream->currentState(), Stream::Closed);
        stream.reset();

        // A second start-up keeps the first entry: a back end put in its place first is not replaced.
        StreamPlugin second;
        EXPECT_EQ(second.init(), 0);
        EXPECT_EQ(registry->backends(false), std::vector<std::string>{"OpenPNP"});
        EXPECT_EQ(log.count(2, "", kLine), 1);
        GlobalSettings::setLocation("");
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
