// One kind of device: its name, the properties a user fills in before creation, its creating function, its
// direction, the message types it handles and the data an output device of the kind can send. A plain
// record of function objects, copied and moved freely.
#pragma once

#include "Host/config/Properties.h"
#include "Stream/igtl/Device.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;
}

namespace Veltrano::IGTL
{
    class Connection;

    struct DeviceBlueprint
    {
        std::string name;
        // Called with the kind's name.
        std::function<Properties(const std::string&)> deviceCreationProperties;
        // (connection, message type, device name, the filled-in properties).
        std::function<std::unique_ptr<Device>(Connection*, const std::string&, const std::string&,
                                              const Properties&)>
            createDevice;
        std::function<std::vector<std::string>()> supportedIgtlTypes;
        std::function<Device::IO()> ioConfiguration;
        std::function<bool(Data*)> isCompatible;
    };
}
