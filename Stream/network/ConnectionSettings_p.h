// Internal to the transports' factory entries: reading their settings records. A key that is missing keeps
// the caller's default; a key whose value does not fit the type asked for, or lies outside the range the
// settings record declares for it, is refused with one level-4 line in the transport's category naming the key
// and the value, so that no creator ever uses a value the user did not type (70000 as a port must not become
// 4464) or one the record says it does not take.
#pragma once

#include "Host/config/Properties.h"
#include "Stream/network/ConnectionBlueprint.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Veltrano::Network::ConnectionSettings
{
    // A numeric setting of a transport: what it is called in a refusal and the values it takes. Each is declared
    // on the settings record (declare(), for the check of typed values and the panels) and read by the same
    // rule (readPort(), readThreads(), readTimeoutMs()), so that what a creator takes is what the record says.
    struct Range
    {
        const char* what;
        double low;
        double high;
    };
    // A port from 0 to 65535 (0: any free port for a server).
    inline constexpr Range kPort{"a port number", 0, 65535};
    // A server's I/O threads.
    inline constexpr Range kThreads{"a number of I/O threads", 1, 64};
    // A client's time-out.
    inline constexpr Range kTimeoutMs{"a time-out in milliseconds", 0, 60000};

    // Writes the range of `key` as its "min" and "max" attributes.
    void declare(Properties& settings, const std::string& key, const Range& range);

    // A port of kPort (an int, an unsigned or a text of one).
    bool readPort(const Properties& settings, const std::string& key, const char* category, uint16_t& port);
    // A whole number of kThreads.
    bool readThreads(const Properties& settings, const std::string& key, const char* category, int& threads);
    bool readText(const Properties& settings, const std::string& key, const char* category, std::string& value);
    // A time-out of kTimeoutMs, read as a floating-point number and truncated towards zero (NaN does not read).
    bool readTimeoutMs(const Properties& settings, const std::string& key, const char* category, int& timeoutMs);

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
            declare(settings, "hostPort", kPort);
            declare(settings, "threads", kThreads);
            return settings;
        };
        entry.createConnection = [category](const Properties& settings) -> std::unique_ptr<TypedConnectionBase<T>>
        {
            std::string host;
            uint16_t port = 0;
            int threads = 1;
            if (!readText(settings, "host", category, host) || !readPort(settings, "hostPort", category, port) ||
                !readThreads(settings, "threads", category, threads))
                return nullptr;
            auto server = std::make_unique<Server>(host, port, threads);
            if (server->isReadyToRun())
                server->run();
            return server;
        };
        return entry;
    }
} // namespace Veltrano::Network::ConnectionSettings
