// A library file that lacks one of the capture calls ($VELTRANO_OPENPNP_LIBRARY names the fake module built
// without Cap_captureFrame): the plug-in starts, says in one line which file lacks which call, and its
// "OpenPNP" back end behaves as without the library.
#include "Stream/video/OpenPnpCapture.h"

#include "Host/config/GlobalSettings.h"
#include "Host/core/LogCapture.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/video/OpenPnpCaptureLibrary.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    TEST(OpenPnpBrokenLibraryTest, OneLineAndNoCameras)
    {
        const char* path = std::getenv(OpenPnpCaptureLibrary::kPathVariable);
        ASSERT_NE(path, nullptr);
        QTemporaryDir settings;
        ASSERT_TRUE(settings.isValid());
        GlobalSettings::setLocation(settings.path().toStdString());

        LogCapture log;
        StreamPlugin plugin;
        ASSERT_EQ(plugin.init(), 0);
        // What the log says of the library: its lines name it.
        auto aboutTheLibrary = [&log] {
            std::vector<Log::Record> lines;
            for (const Log::Record& r : log.records())
                if (r.message.find("openpnp-capture") != std::string::npos)
                    lines.push_back(r);
            return lines;
        };
        const std::vector<Log::Record> lines = aboutTheLibrary();
        ASSERT_EQ(lines.size(), 1u) << "the start-up says it once";
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].category, "");
        EXPECT_EQ(lines[0].message, "openpnp-capture " + std::string(path) +
                                        " lacks the call Cap_captureFrame; the OpenPNP back end lists no cameras");
        EXPECT_EQ(dynamic_cast<OpenPnpCaptureLibrary*>(OpenPnpCapture::instance().get()), nullptr);

        VideoCameraIoFactory* registry = VideoCameraIoFactory::get();
        EXPECT_EQ(registry->backends(false), std::vector<std::string>{"OpenPNP"});
        EXPECT_TRUE(registry->backends(true).empty());
        std::unique_ptr<VideoCameraStream> stream = registry->openDevice("OpenPNP", "fake-a");
        ASSERT_NE(stream, nullptr);
        EXPECT_FALSE(stream->setFormat(0));
        EXPECT_FALSE(stream->openAsync().get());
        stream.reset();
        EXPECT_EQ(aboutTheLibrary().size(), 1u) << "nothing more said on use";
        GlobalSettings::setLocation("");
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
