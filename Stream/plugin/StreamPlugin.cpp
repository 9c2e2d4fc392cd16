#include "Stream/plugin/StreamPlugin.h"

#include "Host/gui/app/SelectionWidget.h"
#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/app/ViewInteractionSettings.h"
#include "Host/plugin/PluginAutoRegistrationGuard.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/igtl/DeviceBlueprints.h"
#include "Stream/igtl/DeviceFactory.h"
#include "Stream/igtl/Names.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/plugin/StreamDataAnnotationFactory.h"
#include "Stream/video/FfmpegLog.h"
#include "Stream/video/OpenPnpCapture.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"
#include "Stream/video/VideoFileStreamPlaybackWrapper.h"

#include <memory>
#include <string>

namespace Veltrano
{
    namespace
    {
        const char* const kPluginId = "Veltrano.Stream";

        // Load-time objects, built in this order when the library is loaded and destroyed in reverse order
        // when it is unloaded. The guard comes last: once it exists the host knows the plug-in id.
        const ViewInteractionSettings g_viewInteractionSettings;
        // This unit's copies of the OpenIGTLink message-type and device-kind names.
        const std::string g_igtlTypeNames[] = {IGTL::TypeUnknown,     IGTL::TypeImage,  IGTL::TypeTransform,
                                               IGTL::TypeTrackingData, IGTL::TypeTrackingVlo, IGTL::TypeStatus,
                                               IGTL::TypeSensor,       IGTL::TypePolyData};
        const std::string g_igtlDeviceNames[] = {
            IGTL::DeviceInputImageStream,     IGTL::DeviceOutputImageStream,    IGTL::DeviceInputImageData,
            IGTL::DeviceOutputImageData,      IGTL::DeviceInputTrackingStream,  IGTL::DeviceOutputTrackingStream,
            IGTL::DeviceInputPolyDataStream,  IGTL::DeviceOutputPolyDataStream, IGTL::DeviceInputMeshData,
            IGTL::DeviceOutputMeshData,       IGTL::DeviceInputPointCloudData,  IGTL::DeviceOutputPointCloudData};
        const PluginAutoRegistrationGuard g_registrationGuard(&StreamPlugin::id);
    } // namespace

    StreamPlugin::~StreamPlugin() = default;

    std::string StreamPlugin::author() const
    {
        return "Veltrano Stream plug-in developers";
    }

    std::string StreamPlugin::description() const
    {
        return "Plugin for real-time streaming of image, tracking, or custom data and network communication";
    }

    const char* StreamPlugin::id()
    {
        return kPluginId;
    }

    int StreamPlugin::init()
    {
        // Before any codec opens: FFmpeg's lines then reach a merged output whole, beside the host's.
        FfmpegLog::writeWholeLines();
        SettingsDialog::addCustomSettings<StreamSettings>();

        auto algorithms = std::make_unique<StreamAlgorithmFactory>();
        auto controllers = std::make_unique<StreamAlgorithmControllerFactory>();
        auto annotations = std::make_unique<StreamDataAnnotationFactory>();
        registerFactories(std::move(algorithms), std::move(controllers), std::move(annotations));

        // The selection widget's list owns the wrapper from here on. No step looks at another's outcome.
        SelectionWidget::registerPlaybackWrapper(std::make_unique<VideoFileStreamPlaybackWrapper>());

        // The OpenIGTLink device kinds: image, tracking, then poly-data, each list in its order.
        IGTL::DeviceFactory& devices = IGTL::DeviceFactory::getInstance();
        for (auto* list : {&IGTL::imageStreamBlueprints, &IGTL::trackingStreamBlueprints, &IGTL::polyDataBlueprints})
            for (IGTL::DeviceBlueprint& blueprint : list())
                devices.registerBlueprint(std::move(blueprint));

        // Looks for openpnp-capture now, so that the line saying whether it was found comes with the start-up
        // rather than with the first camera listing. A second init keeps the first "OpenPNP" entry; the
        // refusal is silent.
        OpenPnpCapture::instance();
        VideoCameraIoFactory::get()->registerBackend(
            "OpenPNP", [] { return VideoCameraStreamOpenPnp::enumerateDevices(); },
            [](const std::string& path) -> std::unique_ptr<VideoCameraStream> {
                return std::make_unique<VideoCameraStreamOpenPnp>(path);
            });
        return 0;
    }
} // namespace Veltrano

extern "C"
{
    Veltrano::PluginBase* veltranoCreatePlugin()
    {
        return new Veltrano::StreamPlugin();
    }

    const char* veltranoPluginId()
    {
        return Veltrano::StreamPlugin::id();
    }
}
