// The process-wide registry of device kinds. Filled on the GUI thread at start-up and only read afterwards,
// so it takes no lock. Every query that calls into a blueprint calls a copy of it; unknown kind names answer
// empty results, false or Device::Unknown.
#pragma once

#include "Host/config/Properties.h"
#include "Stream/igtl/DeviceBlueprint.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Veltrano::IGTL
{
    class DeviceFactory
    {
    public:
        static DeviceFactory& getInstance();

        // Lists the name (again, if it is there already) and stores the blueprint, replacing one of the same
        // name. Answers whether the name was registered before.
        bool registerBlueprint(DeviceBlueprint&& blueprint);

        std::optional<DeviceBlueprint> getBlueprint(const std::string& kind) const;
        // Every registered name in registration order, repeats included.
        std::vector<std::string> supportedIgtlDevices() const;
        // The names, in list order, whose kind has this direction.
        std::vector<std::string> supportedIgtlDevices(Device::IO io) const;
        std::optional<Properties> deviceCreationProperties(const std::string& kind) const;
        // Null unless the kind supports the message type.
        std::unique_ptr<Device> createDevice(const std::string& kind, Connection* connection,
                                             const std::string& igtlType, const std::string& deviceName,
                                             const Properties& properties) const;
        std::vector<std::string> supportedIgtlTypes(const std::string& kind) const;
        bool isCompatible(const std::string& kind, Data* data) const;
        Device::IO ioConfiguration(const std::string& kind) const;

    private:
        DeviceFactory() = default;

        std::unordered_map<std::string, DeviceBlueprint> m_blueprints;
        std::vector<std::string> m_names;
    };
}
