// The system's end of one OpenIGTLink data channel: one message type and one device name on one connection.
// Concrete devices derive from it next to their stream or data base. Their destructors call resetConnection()
// first, so that no message handler runs while their own members are being destroyed; their handlers only
// convert and emit or post, and never wait for a thread that unbinds a device.
#pragma once

#include "Stream/igtl/DeviceImpl.h"

#include <memory>
#include <string>
#include <vector>

namespace igtl
{
    class MessageBase;
}

namespace Veltrano::IGTL
{
    class Connection;

    class Device
    {
    public:
        // The direction of a device kind. The factory answers Unknown for a kind it does not know.
        enum IO : int
        {
            Input = 0,
            Output = 1,
            Unknown = 3,
        };

        // Binds to the connection at once (when it is not null).
        Device(Connection* connection, std::string deviceName, std::string igtlType,
               std::vector<std::string> supportedTypes);
        // A copy binds anew, with a copy of the other's handler; a move takes the other's binding over.
        Device(const Device& other);
        Device& operator=(const Device& other);
        Device(Device&& other) noexcept;
        Device& operator=(Device&& other) noexcept;
        // Unbinds.
        virtual ~Device();

        // Whether this device handles the message type.
        bool isCompatible(const std::string& igtlType) const;
        // Whether the connection object is still usable (not whether its link is up: Connection::isConnected).
        bool isConnected() const;
        // Unbinds for good: the device then neither receives nor sends.
        void resetConnection();

        const std::vector<std::string>& supportedTypes() const { return m_supportedTypes; }
        const std::string& igtlType() const { return m_igtlType; }
        const std::string& deviceName() const { return m_deviceName; }

    protected:
        std::vector<std::string> m_supportedTypes;
        std::string m_igtlType;
        std::string m_deviceName;
        // As given at construction; the binding knows whether it is still usable.
        Connection* m_connection;
        std::unique_ptr<DeviceImpl> m_impl;
    };
}
