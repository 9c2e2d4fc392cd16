// The data devices' shared part.
#include "Stream/igtl/DataDevice.h"

#include <utility>

namespace Veltrano::IGTL
{
    // Hands everything but the flag to the Device base; since it takes the connection by
    // reference, the pointer passed on is never null.
    DataDevice::DataDevice(Connection& connection, std::string deviceName, std::string igtlType,
                           std::vector<std::string> supportedTypes, bool flag)
        : Device(&connection, std::move(deviceName), std::move(igtlType), std::move(supportedTypes)), m_flag(flag)
    {
    }

    DataDevice::~DataDevice() = default;
}
