// Binding, unbinding and the copy and move rules of a device's binding.
#include "Stream/igtl/DeviceImpl.h"

#include "Stream/igtl/ImagePacket_p.h"

#include <utility>

namespace Veltrano::IGTL
{
    DeviceImpl::DeviceImpl(Connection* connection, std::string deviceName, std::string igtlType)
        : m_connection(connection), m_deviceName(std::move(deviceName)), m_igtlType(std::move(igtlType))
    {
        // Sets the filter and the watch only. No message slot exists until addCallback is called.
        bindConnection();
    }

    DeviceImpl::DeviceImpl(const DeviceImpl& other)
        : m_connection(other.m_connection.load()), m_deviceName(other.m_deviceName), m_igtlType(other.m_igtlType)
    {
        // Must come before addCallback, though both need a connection: if the other's is already
        // null, the copy takes the names alone and stays unbound without a handler.
        bindConnection();
        if (other.m_callback)
            addCallback(*other.m_callback);
    }

    DeviceImpl& DeviceImpl::operator=(const DeviceImpl& other)
    {
        // Unbinding clears the connection and the handler, so a self-assignment would have nothing
        // left to copy from.
        if (this == &other)
            return *this;
        // Has to run while the old names are still in place, because removeFilter is given them.
        // After a change from A to B it would ask for B's filter and leave A's behind.
        unbindConnection();
        m_connection.store(other.m_connection.load());
        m_deviceName = other.m_deviceName;
        m_igtlType = other.m_igtlType;
        bindConnection();
        if (other.m_callback)
            addCallback(*other.m_callback);
        return *this;
    }

    DeviceImpl::DeviceImpl(DeviceImpl&& other) noexcept : m_connection(nullptr)
    {
        takeOver(other);
    }

    DeviceImpl& DeviceImpl::operator=(DeviceImpl&& other) noexcept
    {
        if (this != &other)
        {
            unbindConnection();
            takeOver(other);
        }
        return *this;
    }

    void DeviceImpl::takeOver(DeviceImpl& other)
    {
        // The message slot holds only a copy of the handler and moves with the binding; the state and deletion
        // slots refer to the binding they were made for, so this one makes its own.
        if (other.m_stateConnection)
            other.m_stateConnection->disconnect();
        // Both slots captured the other's address and would go on updating that object instead of
        // this one.
        if (other.m_deletedConnection)
            other.m_deletedConnection->disconnect();
        other.m_stateConnection.reset();
        other.m_deletedConnection.reset();
        m_deviceName = std::move(other.m_deviceName);
        m_igtlType = std::move(other.m_igtlType);
        m_callback = std::move(other.m_callback);
        // A moved-from optional still counts as holding a value, so it is emptied explicitly.
        other.m_callback.reset();
        m_messageConnection = std::move(other.m_messageConnection);
        m_bound.store(other.m_bound.exchange(false));
        // With a null pointer left behind, the other's destructor will not remove the filter,
        // which now serves this binding. The filter itself needs no change, since type and name
        // moved along unchanged.
        Connection* connection = other.m_connection.exchange(nullptr);
        m_connection.store(connection);
        if (connection)
            watchConnection(connection);
    }

    DeviceImpl::~DeviceImpl()
    {
        unbindConnection();
    }

    void DeviceImpl::watchConnection(Connection* connection)
    {
        // Writes only the two atomics, as it runs on the connection's threads. Nothing here reacts
        // to a reopened stream, so the device stays unbound until it is bound anew.
        m_stateConnection = connection->signalStateChanged.connect([this](Stream::StateChange change) {
            if (change.newState == Stream::Closed)
            {
                m_bound.store(false);
                m_connection.store(nullptr);
            }
        });
        m_deletedConnection = connection->signalDeleted.connect([this](const Data*) { onConnectionDeleted(); });
    }

    void DeviceImpl::bindConnection()
    {
        Connection* connection = m_connection.load();
        if (!connection)
            return;
        connection->addFilter(m_igtlType, m_deviceName);
        // Overwrites the state and deletion handles without cutting old ones, so bind only a
        // binding that has none, as the constructors and the copy assignment do.
        watchConnection(connection);
        m_bound.store(true);
    }

    bool DeviceImpl::addCallback(Callback callback)
    {
        Connection* connection = m_connection.load();
        if (!connection)
            return false;
        if (m_messageConnection)
            m_messageConnection->disconnect();
        // The slot captures the handler and not `this`, which lets takeOver hand it to another
        // binding as it is.
        m_messageConnection = connection->signalMessageReceived.connect(
            [handler = callback](const ParsedMessage& message) { handler(message); });
        // Kept beside the slot's own copy so that copying the binding can connect the same handler
        // again.
        m_callback = std::move(callback);
        return true;
    }

    bool DeviceImpl::removeCallback()
    {
        // Only the handler goes; the filter and the watch stay, and a new handler can be added
        // later.
        if (m_messageConnection)
            m_messageConnection->disconnect();
        m_messageConnection.reset();
        m_callback.reset();
        return true;
    }

    void DeviceImpl::unbindConnection()
    {
        // The handles are cut whether or not the connection is still known: a connection whose stream closed
        // may be opened again and would otherwise call slots of a binding that is gone. A handle whose signal
        // was destroyed is already cut and is not touched.
        if (Connection* connection = m_connection.exchange(nullptr))
            connection->removeFilter(m_igtlType, m_deviceName);
        for (auto* handle : {&m_messageConnection, &m_stateConnection, &m_deletedConnection})
        {
            if (*handle)
                (*handle)->disconnect();
            handle->reset();
        }
        // The handler is forgotten as well, so binding again needs a new addCallback.
        m_callback.reset();
        m_bound.store(false);
    }

    void DeviceImpl::onConnectionDeleted()
    {
        m_bound.store(false);
        // With the pointer gone, a later unbindConnection does not call removeFilter on a
        // destroyed object.
        m_connection.store(nullptr);
    }

    Connection* DeviceImpl::connection() const
    {
        // If Closed arrives just before bindConnection sets the flag, the flag stays true, but the
        // pointer is already null and the answer is still null.
        return m_bound.load() ? m_connection.load() : nullptr;
    }

    bool DeviceImpl::sendMessage(igtl::MessageBase& message) const
    {
        // Read once, so the check and the call use the same pointer even if a slot clears the
        // member in between.
        Connection* connection = this->connection();
        return connection ? connection->sendMessage(message) : false;
    }

    bool DeviceImpl::sendImage(const MemImage& image, const Eigen::Matrix4d& pose, uint64_t timestampMs) const
    {
        Connection* connection = this->connection();
        if (!connection)
            return false;
        const std::optional<Wire::ImagePacket> packet = Wire::packImage(image, m_deviceName, pose, timestampMs);
        if (!packet)
            return false;
        // The pieces only point at the packet's headers and pixels, so packet and image must stay
        // alive until sendPieces returns.
        const Wire::Piece pieces[] = {{packet->headers.data(), packet->headers.size()},
                                      {packet->pixels, packet->pixelBytes}};
        return connection->sendPieces(pieces, 2);
    }
}
