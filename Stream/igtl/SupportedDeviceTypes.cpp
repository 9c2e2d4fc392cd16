// Forwards to the device factory.
#include "Stream/igtl/SupportedDeviceTypes.h"

#include "Stream/igtl/DeviceFactory.h"

namespace Veltrano::IGTL
{
    // Asks the shared device factory afresh on each call and keeps no list here.
    std::vector<std::string> SupportedDeviceTypes::listSupported()
    {
        return DeviceFactory::getInstance().supportedIgtlDevices();
    }
}
