// The connection factories of both payload types and their first five entries.
#include "Stream/network/ConnectionFactory.h"

#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/UDPSocket.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"

#include "Host/core/Log.h"

namespace Veltrano::Network
{
    template <typename T>
    ConnectionFactory<T>& ConnectionFactory<T>::instance()
    {
        // Being a static in a template's member, this is a separate registry for each payload
        // type.
        static ConnectionFactory factory;
        return factory;
    }

    template <typename T>
    ConnectionFactory<T>::ConnectionFactory()
    {
        m_blueprints.max_load_factor(1.0f);
        // The order of these calls is the order supportedConnections() lists, and the latency
        // algorithm takes the first name as its default protocol. They run while instance() is
        // still initialising its static, so a blueprint() must not call instance() of the same
        // payload type.
        registerBlueprint(WebsocketClient<T>::blueprint());
        registerBlueprint(WebsocketServer<T>::blueprint());
        registerBlueprint(TCPSocketClient<T>::blueprint());
        registerBlueprint(TCPSocketServer<T>::blueprint());
        registerBlueprint(UDPSocket<T>::blueprint());
    }

    template <typename T>
    bool ConnectionFactory<T>::registerBlueprint(ConnectionBlueprint<T>&& blueprint)
    {
        bool replaced = false;
        {
            // The lock covers the map and the name list together, so readers see both changed or
            // neither. It ends before the log line is written.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_blueprints.find(blueprint.name);
            if (it != m_blueprints.end())
            {
                it->second = std::move(blueprint);
                replaced = true;
            }
            else
            {
                m_names.push_back(blueprint.name);
                // The key is a copy because the blueprint is moved in the next statement; moving
                // its name out instead would leave the stored entry without one.
                std::string name = blueprint.name;
                m_blueprints.emplace(std::move(name), std::move(blueprint));
            }
        }
        if (replaced)
            VELTRANO_LOG(3, "", "The connection protocol was already registered, overwriting the previous entry");
        return true;
    }

    template <typename T>
    std::vector<std::string> ConnectionFactory<T>::supportedConnections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy is made while the lock is held, so the caller's list is unaffected by later
        // registrations.
        return m_names;
    }

    template <typename T>
    std::optional<ConnectionBlueprint<T>> ConnectionFactory<T>::find(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_blueprints.find(name);
        if (it == m_blueprints.end())
            return std::nullopt;
        // Returns a copy, callables included, so the caller can go on using it after the lock is
        // gone even if the entry is replaced.
        return it->second;
    }

    template <typename T>
    std::optional<Properties> ConnectionFactory<T>::connectionProperties(const std::string& name) const
    {
        std::optional<ConnectionBlueprint<T>> blueprint = find(name);
        // Calling an empty std::function would throw std::bad_function_call, so an entry without
        // this callable is answered like an unknown name.
        if (!blueprint || !blueprint->connectionProperties)
            return std::nullopt;
        return blueprint->connectionProperties();
    }

    template <typename T>
    std::unique_ptr<TypedConnectionBase<T>> ConnectionFactory<T>::createConnection(const std::string& name,
                                                                                const Properties& properties) const
    {
        std::optional<ConnectionBlueprint<T>> blueprint = find(name);
        if (!blueprint || !blueprint->createConnection)
            return nullptr;
        // The mutex is free again here. It is not recursive, so this also lets a creator use the
        // factory itself without deadlocking.
        return blueprint->createConnection(properties);
    }

    // The member templates are defined in this source file, so a further payload type needs its
    // own instantiation here and a matching extern declaration in the header.
    template class ConnectionFactory<std::string>;
    template class ConnectionFactory<ByteBuffer>;
}
