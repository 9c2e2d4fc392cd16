// Shared by the latency test's tests: setting an algorithm's connection through its configuration record and
// reading a figure it logged; a text connection stub that records what is sent and lets a test deliver
// messages as an I/O thread would, registered in the text factory as "Loopback Stub"; and recorded variants
// of the five transports ("Recorded <name>") whose creators remember what they made, so a test can watch the
// connection an algorithm owns.
#pragma once

#include "NetworkTestSupport.h"

#include "Stream/network/ConnectionFactory.h"
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"
#include "Stream/network/TypedConnectionBase.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano::Testing
{
    // The connection settings of an algorithm set through its configuration record.
    inline void setSettings(Network::ConnectionLatencyMeasuringAlgorithm& algorithm, const std::string& protocol,
                            const std::vector<std::pair<std::string, Properties::Value>>& values)
    {
        algorithm.p_connectionProtocol.setValue(protocol);
        Properties record;
        algorithm.configuration(&record);
        Properties* settings = record.subProperties("Connection Properties");
        for (const auto& [key, value] : values)
            settings->setValue(key, value);
        algorithm.configure(&record);
    }

    // The CPU time of the whole process so far.
    inline std::chrono::duration<double> processCpuTime()
    {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    // The number after a logged prefix, as the last record with it says.
    inline std::optional<double> loggedNumber(const LogCapture& log, const std::string& prefix)
    {
        std::optional<double> number;
        for (const Log::Record& record : log.records())
            if (record.message.rfind(prefix, 0) == 0)
                number = std::stod(record.message.substr(prefix.size()));
        return number;
    }

    class StubConnection : public Network::TypedConnectionBase<std::string>
    {
    public:
        StubConnection() : Network::TypedConnectionBase<std::string>("StubConnection") {}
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
