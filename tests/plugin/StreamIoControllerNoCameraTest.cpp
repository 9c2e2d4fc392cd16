// The camera IO controller where the plug-in's start-up registered only "OpenPNP" and no camera is attached
// (nor the capture library present): two info lines, then nothing. A program of its own, since the camera
// registry only grows.
#include "Stream/plugin/StreamIoController.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/GlobalSettings.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/video/VideoCameraIoFactory.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    TEST(StreamIoControllerNoCameraTest, OnlyOpenPnpWithoutCamerasLogsAndStops)
    {
        // Declared first and so destroyed last, after the window and the plug-in that may use the
        // settings.
        QTemporaryDir settings;
        ASSERT_TRUE(settings.isValid());
        GlobalSettings::setLocation(settings.path().toStdString());
        StreamPlugin plugin;
        // The settings location is set before this call, so start-up works with the temporary
        // directory. The registry lookups below depend on what start-up registers.
        ASSERT_EQ(plugin.init(), 0);
        // Precondition for the log texts checked below, which name this back end and count exactly
        // one.
        ASSERT_EQ(VideoCameraIoFactory::get()->backends(false), std::vector<std::string>{"OpenPNP"});

        // Created and given its controller as the host does it.
        const AlgorithmFactory::Descriptor descriptor =
            FactoryRegistry::get().algorithmDescriptor("Stream.VideoStreamIoDevice", false);
        ASSERT_TRUE(descriptor.creator);
        ASSERT_TRUE(descriptor.compatibilityTest(DataList())) << "a registered back end, even without cameras";
        MainWindowBase window;
        Algorithm* algorithm = window.addAlgorithm(descriptor.creator(DataList()));
        ASSERT_NE(algorithm, nullptr);
        AlgorithmController* made = nullptr;
        // The first factory that returns a controller wins. The cast after the loop then fails the
        // test if that controller is of another class.
        for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            if ((made = factory->create(algorithm)))
                break;
        auto* controller = dynamic_cast<StreamIoController*>(made);
        ASSERT_NE(controller, nullptr);
        // Ownership passes to the window here; controller remains a plain pointer, valid only
        // while the window keeps it.
        window.addController(std::unique_ptr<AlgorithmController>(made));
        controller->init();

        // Set up after init and just before run, so the checks below are about run alone.
        LogCapture log;
        QtHelpers::resetDialogs();
        controller->run();
        // The expected text ends with a blank after the back end's name.
        EXPECT_EQ(log.count(2, "Stream.StreamIoController", "Available backends: OpenPNP "), 1);
        EXPECT_EQ(log.count(2, "Stream.StreamIoController", "No cameras found on 1 registered backends."), 1);
        EXPECT_EQ(log.countContaining("Using backend"), 0);
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
        EXPECT_EQ(algorithm->status(), 1) << "not computed";
        EXPECT_TRUE(window.closeRequests().empty()) << "the controller stays open";
        EXPECT_TRUE(window.dataModel().items().empty());
        EXPECT_TRUE(window.recentFiles().empty());
        EXPECT_TRUE(QtHelpers::dialogRecords().empty());
        // The location is changed while the temporary directory still exists; its destructor
        // removes it when the test returns.
        GlobalSettings::setLocation("");
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget, and here it outlives all tests.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
