#include "Stream/plugin/StreamPlugin.h"

#include "Host/gui/app/SettingsDialog.h"
#include "Host/gui/app/ViewInteractionSettings.h"
#include "Host/plugin/PluginAutoRegistrationGuard.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/plugin/StreamDataAnnotationFactory.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include <memory>
#include <string>

namespace Veltrano
{
    namespace
    {
        const char* const kPluginId = "Veltrano.Stream";

        // Load-time objects, built in this order when the library is loaded and destroyed in reverse order
        // when it is unloaded. The guard comes last: once it exists the host knows the plug-in id.
        // The copies of the OpenIGTLink message-type and device-kind names go between these two, once the
        // bridge exists.
        const ViewInteractionSettings g_viewInteractionSettings;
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
        SettingsDialog::addCustomSettings<StreamSettings>();

        auto algorithms = std::make_unique<StreamAlgorithmFactory>();
        auto controllers = std::make_unique<StreamAlgorithmControllerFactory>();
        auto annotations = std::make_unique<StreamDataAnnotationFactory>();
        registerFactories(std::move(algorithms), std::move(controllers), std::move(annotations));

        // The video-file playback wrapper and the OpenIGTLink device blueprints go here, in this order, once
        // their subsystems exist. No step looks at another's outcome.

        // A second init keeps the first "OpenPNP" entry; the refusal is silent.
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
