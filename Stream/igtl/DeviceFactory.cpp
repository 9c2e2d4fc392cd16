// Blueprint look-ups; each call goes to a copy of the blueprint.
#include "Stream/igtl/DeviceFactory.h"

#include <algorithm>

namespace Veltrano::IGTL
{
    DeviceFactory& DeviceFactory::getInstance()
    {
        // A function-local static is built on the first call, and C++ guarantees that concurrent
        // first calls build it once.
        static DeviceFactory instance;
        return instance;
    }

    bool DeviceFactory::registerBlueprint(DeviceBlueprint&& blueprint)
    {
        // Read before the map is touched, since the insertion below would make every name look
        // known.
        const bool known = m_blueprints.count(blueprint.name) > 0;
        m_names.push_back(blueprint.name);
        // The key is a copy of its own, so it does not depend on the blueprint that is moved from
        // in the next statement.
        const std::string name = blueprint.name;
        m_blueprints[name] = std::move(blueprint);
        return known;
    }

    std::optional<DeviceBlueprint> DeviceFactory::getBlueprint(const std::string& kind) const
    {
        const auto found = m_blueprints.find(kind);
        if (found == m_blueprints.end())
            return std::nullopt;
        return found->second;
    }

    std::vector<std::string> DeviceFactory::supportedIgtlDevices() const
    {
        return m_names;
    }

    std::vector<std::string> DeviceFactory::supportedIgtlDevices(Device::IO io) const
    {
        std::vector<std::string> names;
        // Walks the name list and not the map, because an unordered map has no registration order.
        // Registering A, B, A gives A, B, A here if both match, though the map holds two entries.
        for (const std::string& name : m_names)
        {
            const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
            // A kind without an ioConfiguration function is left out even when `io` is
            // Device::Unknown, although ioConfiguration(kind) answers Unknown for it.
            if (blueprint && blueprint->ioConfiguration && blueprint->ioConfiguration() == io)
                names.push_back(name);
        }
        return names;
    }

    std::optional<Properties> DeviceFactory::deviceCreationProperties(const std::string& kind) const
    {
        const std::optional<DeviceBlueprint> blueprint = getBlueprint(kind);
        if (!blueprint || !blueprint->deviceCreationProperties)
            return std::nullopt;
        return blueprint->deviceCreationProperties(kind);
    }

    std::unique_ptr<Device> DeviceFactory::createDevice(const std::string& kind, Connection* connection,
                                                        const std::string& igtlType, const std::string& deviceName,
                                                        const Properties& properties) const
    {
        const std::vector<std::string> types = supportedIgtlTypes(kind);
        // An unknown kind ends here too, as its type list is empty. The match is exact, including
        // case.
        if (std::find(types.begin(), types.end(), igtlType) == types.end())
            return nullptr;
        const std::optional<DeviceBlueprint> blueprint = getBlueprint(kind);
        // Reached by a kind that lists types but has no createDevice function; calling an empty
        // std::function would throw.
        if (!blueprint || !blueprint->createDevice)
            return nullptr;
        return blueprint->createDevice(connection, igtlType, deviceName, properties);
    }

    std::vector<std::string> DeviceFactory::supportedIgtlTypes(const std::string& kind) const
    {
        const std::optional<DeviceBlueprint> blueprint = getBlueprint(kind);
        if (!blueprint || !blueprint->supportedIgtlTypes)
            return {};
        return blueprint->supportedIgtlTypes();
    }

    bool DeviceFactory::isCompatible(const std::string& kind, Data* data) const
    {
        const std::optional<DeviceBlueprint> blueprint = getBlueprint(kind);
        // The checks run left to right, so the function is called only if it exists; `data` is
        // passed on unchecked, null included.
        return blueprint && blueprint->isCompatible && blueprint->isCompatible(data);
    }

    Device::IO DeviceFactory::ioConfiguration(const std::string& kind) const
    {
        const std::optional<DeviceBlueprint> blueprint = getBlueprint(kind);
        if (!blueprint || !blueprint->ioConfiguration)
            return Device::Unknown;
        return blueprint->ioConfiguration();
    }
}
