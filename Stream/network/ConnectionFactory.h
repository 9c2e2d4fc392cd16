// Makes connections by protocol name: one process-wide registry per payload type (std::string or
// ByteBuffer), filled with the five transports' entries on first use and open to entries of other plug-ins.
// Threads: every operation may be called from any thread. The registry is guarded by a mutex, but a
// blueprint's callables are copied out and run without it, so a creator blocking for its connection
// time-out never holds up other callers, and a registration made meanwhile applies to later calls only.
#pragma once

#include "Stream/network/ConnectionBlueprint.h"

#include "Host/core/ByteBuffer.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Veltrano::Network
{
    template <typename T>
    class ConnectionFactory
    {
    public:
        // The factory of this payload type, made on first use (thread-safe) and destroyed at process exit.
        static ConnectionFactory& instance();

        ConnectionFactory(const ConnectionFactory&) = delete;
        ConnectionFactory& operator=(const ConnectionFactory&) = delete;

        // Stores the entry under its name. An entry of that name is replaced (it keeps its place in the list),
        // with a level-3 line. Always true.
        bool registerBlueprint(ConnectionBlueprint<T>&& blueprint);
        // The registered names, in the order they were first registered: the five transports come first, as
        // "Websocket Client", "Websocket Server", "TCP Socket Client", "TCP Socket Server", "UDP Socket".
        std::vector<std::string> supportedConnections() const;
        // The protocol's settings with their defaults; empty for a name that is not registered.
        std::optional<Properties> connectionProperties(const std::string& name) const;
        // Makes a connection of that protocol from the settings; null for a name that is not registered (nothing
        // is logged then) or settings the creator refuses. Blocks for up to the protocol's connection time-out;
        // a transport constructor's exception passes to the caller unchanged.
        std::unique_ptr<TypedConnectionBase<T>> createConnection(const std::string& name,
                                                                 const Properties& properties) const;

    private:
        ConnectionFactory();

        std::optional<ConnectionBlueprint<T>> find(const std::string& name) const;

        mutable std::mutex m_mutex;
        std::unordered_map<std::string, ConnectionBlueprint<T>> m_blueprints;  // guarded by m_mutex
        std::vector<std::string> m_names;  // guarded by m_mutex; first-registration order
    };

    extern template class ConnectionFactory<std::string>;
    extern template class ConnectionFactory<ByteBuffer>;
}
