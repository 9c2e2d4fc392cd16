// A device's fields and its binding's lifetime.
#include "Stream/igtl/Device.h"

#include <algorithm>
#include <utility>

namespace Veltrano::IGTL
{
    // Stores a device's names and message types and ties its place on a connection to one owned
    // DeviceImpl: creating that object binds, destroying it unbinds. A copy gets a DeviceImpl of
    // its own, a move hands the existing one over, and a device left without one reports that it
    // is not connected.
    Device::Device(Connection* connection, std::string deviceName, std::string igtlType,
                   std::vector<std::string> supportedTypes)
        : m_supportedTypes(std::move(supportedTypes)),
          m_igtlType(std::move(igtlType)),
          m_deviceName(std::move(deviceName)),
          m_connection(connection),
          m_impl(std::make_unique<DeviceImpl>(connection, m_deviceName, m_igtlType))
    {
    }

    Device::Device(const Device& other)
        : m_supportedTypes(other.m_supportedTypes),
          m_igtlType(other.m_igtlType),
          m_deviceName(other.m_deviceName),
          m_connection(other.m_connection),
          m_impl(other.m_impl ? std::make_unique<DeviceImpl>(*other.m_impl) : nullptr)
    {
    }

    Device& Device::operator=(const Device& other)
    {
        if (this == &other)
            return *this;
        m_supportedTypes = other.m_supportedTypes;
        m_igtlType = other.m_igtlType;
        m_deviceName = other.m_deviceName;
        m_connection = other.m_connection;
        // Both sides may lack a binding after a reset or a move, so it is dropped, assigned in
        // place or newly built.
        if (!other.m_impl)
            m_impl.reset();
        else if (m_impl)
            *m_impl = *other.m_impl;
        else
            m_impl = std::make_unique<DeviceImpl>(*other.m_impl);
        return *this;
    }

    Device::Device(Device&& other) noexcept = default;
    Device& Device::operator=(Device&& other) noexcept = default;
    Device::~Device() = default;

    bool Device::isCompatible(const std::string& igtlType) const
    {
        return std::find(m_supportedTypes.begin(), m_supportedTypes.end(), igtlType) != m_supportedTypes.end();
    }

    bool Device::isConnected() const
    {
        return m_impl && m_impl->connection() != nullptr;
    }

    void Device::resetConnection()
    {
        // m_connection keeps its old pointer, so m_impl alone tells whether the device is bound. A
        // second call does nothing.
        m_impl.reset();
    }
}
