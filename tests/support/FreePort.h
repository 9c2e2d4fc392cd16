// Free loopback ports for tests: a port that a bind probe on 127.0.0.1 found free, below the range the system
// takes the local ports of outgoing connections from. Another process may still take the port before the test
// binds it, so a test that binds retries once on a bind failure (withFreePort).
#pragma once

#include <cstdint>
#include <utility>

namespace Veltrano::Testing
{
    enum class PortKind
    {
        Tcp,
        Udp
    };

    // A port that was free on 127.0.0.1 a moment ago; aborts the test program when none can be had.
    uint16_t freePort(PortKind kind = PortKind::Tcp);
    // A port of [first, last] that a bind probe found free on 127.0.0.1, starting at a random place in the
    // range; aborts when none is.
    uint16_t freePortInRange(uint16_t first, uint16_t last, PortKind kind = PortKind::Tcp);

    // Calls `attempt(port)` with a free port and, when its result tests false (the bind failed), once more
    // with another one. Returns the last result.
    template <typename Attempt>
    auto withFreePort(Attempt&& attempt, PortKind kind = PortKind::Tcp)
    {
        auto result = attempt(freePort(kind));
        if (!result)
            result = attempt(freePort(kind));
        return result;
    }
}
