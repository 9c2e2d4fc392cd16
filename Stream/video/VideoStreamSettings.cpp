/*
 * Defines the setting interfaces' virtual destructors out of line; as each class's key function,
 * they anchor its vtable here under the Itanium C++ ABI.
 */
#include "Stream/video/VideoStreamSettings.h"

namespace Veltrano::VideoStreamSettings
{
    VideoStreamSettingsBase::~VideoStreamSettingsBase() = default;
    VideoCameraSettingDouble::~VideoCameraSettingDouble() = default;
    Framerate::~Framerate() = default;
    Gain::~Gain() = default;
    Exposure::~Exposure() = default;
    RegionOfInterest::~RegionOfInterest() = default;
} // namespace Veltrano::VideoStreamSettings
