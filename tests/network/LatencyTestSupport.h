// Shared by the latency test's tests: a text connection stub that records what is sent and lets a test
// deliver messages as an I/O thread would, registered in the text factory as "Loopback Stub"; and recorded
// variants of the five transports ("Recorded <name>") whose creators remember what they made, so a test can
// watch the connection an algorithm owns.
#pragma once

#include "NetworkTestSupport.h"

#include "Stream/network/ConnectionFactory.h"
#include "Stream/network/TypedConnectionBase.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    class StubConnection : public Network::TypedConnectionBase<std::string>
    {
    public:
        void sendMessage(std::string message) override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent.push_back(std::move(message));
            }
            m_changed.notify_all();
        }

        // Emits the message on signalReceived, on the calling thread.
        void deliver(const std::string& message) { signalReceived.emitSignal(std::make_shared<const std::string>(message)); }

        std::vector<std::string> sent() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sent;
        }

        // Whether the predicate held for the sent messages within the bound.
        bool waitForSent(const std::function<bool(const std::vector<std::string>&)>& predicate,
                         std::chrono::milliseconds bound = kWaitBound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return predicate(m_sent); });
        }

        size_t count(const std::string& message) const
        {
            size_t n = 0;
            for (const std::string& sent : this->sent())
                n += sent == message;
            return n;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::string> m_sent;
    };

    // What the registered test protocols created, newest last.
    class CreatedConnections
    {
    public:
        static CreatedConnections& instance()
        {
            static CreatedConnections created;
            return created;
        }

        void add(Network::TypedConnectionBase<std::string>* connection)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.push_back(connection);
        }

        size_t size() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_connections.size();
        }

        Network::TypedConnectionBase<std::string>* last() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_connections.empty() ? nullptr : m_connections.back();
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<Network::TypedConnectionBase<std::string>*> m_connections;
    };

    // Registers "Loopback Stub" and the recorded transports once per process, before any algorithm is built
    // (an algorithm lists the protocols known at its construction).
    inline void registerTestProtocols()
    {
        static const bool registered = [] {
            auto& factory = Network::ConnectionFactory<std::string>::instance();
            Network::ConnectionBlueprint<std::string> stub;
            stub.name = "Loopback Stub";
            stub.connectionProperties = [] { return Properties(); };
            stub.createConnection = [](const Properties&) -> std::unique_ptr<Network::TypedConnectionBase<std::string>> {
                auto connection = std::make_unique<StubConnection>();
                CreatedConnections::instance().add(connection.get());
                return connection;
            };
            factory.registerBlueprint(std::move(stub));
            for (const std::string& name : factory.supportedConnections())
            {
                if (name == "Loopback Stub")
                    continue;
                Network::ConnectionBlueprint<std::string> recorded;
                recorded.name = "Recorded " + name;
                recorded.connectionProperties = [name] { return *Network::ConnectionFactory<std::string>::instance().connectionProperties(name); };
                recorded.createConnection = [name](const Properties& settings) {
                    auto connection = Network::ConnectionFactory<std::string>::instance().createConnection(name, settings);
                    if (connection)
                        CreatedConnections::instance().add(connection.get());
                    return connection;
                };
                factory.registerBlueprint(std::move(recorded));
            }
            return true;
        }();
        (void)registered;
    }

    inline StubConnection* lastStub()
    {
        return dynamic_cast<StubConnection*>(CreatedConnections::instance().last());
    }
}
