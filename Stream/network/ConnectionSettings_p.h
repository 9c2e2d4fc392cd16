// Internal to the transports' factory entries: reading their settings records. A key that is missing keeps
// the caller's default; a key whose value does not fit the type asked for is refused with one level-4
// line in the transport's category naming the key and the value, so that no creator ever uses a value the
// user did not type (70000 as a port must not become 4464).
#pragma once

#include "Host/config/Properties.h"
#include "Stream/network/ConnectionBlueprint.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Veltrano::Network::ConnectionSettings
{
    // A port from 0 to 65535 (an int, an unsigned or a text of one).
    bool readPort(const Properties& settings, const std::string& key, const char* category, uint16_t& port);
    bool readInt(const Properties& settings, const std::string& key, const char* category, int& value);
    bool readText(const Properties& settings, const std::string& key, const char* category, std::string& value);
    // A time-out in milliseconds, read as a floating-point number and truncated towards zero; it must fit an
    // int (NaN and infinities do not).
    bool readTimeoutMs(const Properties& settings, const std::string& key, const char* category, int& timeoutMs);

    // What the readers take, declared on a transport's settings record for the check of typed values: a port
    // from 0 to 65535 (0: any free port for a server), a server's I/O threads from 1 to 64, a client's time-out
    // from 0 to 60000 ms.
    void declarePort(Properties& settings, const std::string& key);
    void declareThreads(Properties& settings, const std::string& key);
    void declareTimeoutMs(Properties& settings, const std::string& key);

    // The factory entry of a server transport: settings "host", "hostPort" and "threads"; the server is run
    // unless its set-up failed, which its constructor has logged (it then comes back not running).
    template <typename Server, typename T>
    ConnectionBlueprint<T> serverBlueprint(const std::string& name, const char* category)
    {
        ConnectionBlueprint<T> entry;
        entry.name = name;
        entry.connectionProperties = []
        {
            Properties settings;
            settings.setParam("host", std::string());
            settings.setParam("hostPort", 0);
            settings.setParam("threads", 1);
            declarePort(settings, "hostPort");
            declareThreads(settings, "threads");
            return settings;
        };
        entry.createConnection = [category](const Properties& settings) -> std::unique_ptr<TypedConnectionBase<T>>
        {
            std::string host;
            uint16_t port = 0;
            int threads = 1;
            if (!readText(settings, "host", category, host) || !readPort(settings, "hostPort", category, port) ||
                !readInt(settings, "threads", category, threads))
                return nullptr;
            auto server = std::make_unique<Server>(host, port, threads);
            if (server->isReadyToRun())
                server->run();
            return server;
        };
        return entry;
    }
} // namespace Veltrano::Network::ConnectionSettings
