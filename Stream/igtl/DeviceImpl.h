// The binding of one device to a connection: the device's (type, name) filter on the connection, its message
// handler on the connection's message signal, and a watch on the connection's stream state and deletion.
// Once the connection's stream reaches Closed the binding reports no connection and sends nothing (messages
// still reach the handler if the connection is opened again); unbinding or destroying the binding cuts every
// slot it made, waiting for a dispatch that is running, so no slot of it runs afterwards.
// Use one binding from one thread at a time; its state and deletion slots run on the connection's threads.
#pragma once

#include "Stream/igtl/Connection.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Veltrano
{
    class MemImage;
}

namespace Veltrano::IGTL
{
    class DeviceImpl
    {
    public:
        // The handler's answer (whether it used the message) is ignored.
        using Callback = std::function<bool(const ParsedMessage&)>;

        // Binds at once when `connection` is not null.
        DeviceImpl(Connection* connection, std::string deviceName, std::string igtlType);
        // Binds the same connection anew, with a copy of the other's handler.
        DeviceImpl(const DeviceImpl& other);
        // Unbinds first, then binds the other's connection anew with a copy of its handler.
        DeviceImpl& operator=(const DeviceImpl& other);
        // Take over the other's connection, names, handler and state; the other is left unbound.
        DeviceImpl(DeviceImpl&& other) noexcept;
        DeviceImpl& operator=(DeviceImpl&& other) noexcept;
        virtual ~DeviceImpl();

        void bindConnection();
        // Connects the handler to the connection's message signal, cutting the one it replaces. False without a
        // connection.
        bool addCallback(Callback callback);
        bool removeCallback();
        void unbindConnection();
        // The connection object is being destroyed.
        void onConnectionDeleted();

        // The bound connection; null once unbound or once the connection's stream reached Closed.
        Connection* connection() const;
        // False without a connection.
        bool sendMessage(igtl::MessageBase& message) const;
        // One IMAGE message of the image under the device name, with the pose and time stamp, written from the
        // image's own pixels. False when a message cannot describe the image, without a connection, or when the
        // write failed.
        bool sendImage(const MemImage& image, const Eigen::Matrix4d& pose, uint64_t timestampMs) const;

        const std::string& deviceName() const { return m_deviceName; }
        const std::string& igtlType() const { return m_igtlType; }

    private:
        // The state and deletion slots, which refer to this binding.
        void watchConnection(Connection* connection);
        void takeOver(DeviceImpl& other);

        std::atomic<Connection*> m_connection;
        std::shared_ptr<SignalConnection> m_messageConnection;
        std::shared_ptr<SignalConnection> m_stateConnection;
        std::shared_ptr<SignalConnection> m_deletedConnection;
        std::atomic<bool> m_bound{false};
        std::optional<Callback> m_callback;
        std::string m_deviceName;
        std::string m_igtlType;
    };
}
