/*
 * Keeps a mutex-guarded list of shared connection handles that signals add to and remove from, and
 * empties it in one go when the receiver disconnects or dies.
 */
#include "Host/signal/SignalReceiver.h"

#include "Host/signal/SignalConnection.h"

#include <algorithm>

namespace Veltrano
{
    SignalReceiver::~SignalReceiver()
    {
        disconnectAll();
    }

    void SignalReceiver::addConnection(std::shared_ptr<SignalConnection> connection) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(std::move(connection));
    }

    void SignalReceiver::removeConnection(SignalConnection* connection) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_connections.begin(), m_connections.end(),
                               [connection](const auto& c) { return c.get() == connection; });
        // Not finding the handle is normal: disconnectAll has already emptied the list when its
        // cuts lead back here.
        if (it != m_connections.end())
            m_connections.erase(it);
    }

    void SignalReceiver::disconnectAll()
    {
        // These shared references keep each handle alive until its cut has returned.
        std::vector<std::shared_ptr<SignalConnection>> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The swap leaves the member list empty, so a second or concurrent call does not cut
            // the same handles again.
            connections.swap(m_connections);
        }
        // Outside our lock: each cut takes its signal's lock, which comes before ours.
        for (const auto& connection : connections)
            connection->disconnect();
    }

    size_t SignalReceiver::numConnections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.size();
    }
}
