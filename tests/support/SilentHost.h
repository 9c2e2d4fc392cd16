// A host that never answers a connect, as a firewalled one: a listener on 127.0.0.1 with a backlog of 0 that
// never accepts, its accept queue filled by connections of its own, so the kernel drops every further SYN.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace Veltrano::Testing
{
    class SilentHost
    {
    public:
        struct PortRange
        {
            uint16_t first;
            uint16_t last;
        };

        // Fills the accept queue within `fillBound`; full() tells whether it did. Listens on a port the system
        // chooses, or on a free one of `ports` for callers that take only some ports.
        explicit SilentHost(std::chrono::milliseconds fillBound, std::optional<PortRange> ports = std::nullopt);
        ~SilentHost();
        SilentHost(const SilentHost&) = delete;
        SilentHost& operator=(const SilentHost&) = delete;

        // Whether the kernel drops further connection requests: only then does a connect go unanswered.
        bool full() const;
        // 0 when no listener could be had.
        int port() const { return m_port; }

    private:
        bool listenOn(uint16_t port);
        size_t queued() const;

        int m_listener = -1;
        int m_port = 0;
        std::vector<int> m_fillers;
    };
}
