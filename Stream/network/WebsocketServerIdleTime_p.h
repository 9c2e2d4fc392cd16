// Internal to the WebSocket server: how long a session may go without a read before its client is pinged
// (half of it) and then timed out (the rest with no byte). Five minutes, the networking library's suggested
// server value; only tests shorten it, to see the rule work within their bounds.
#pragma once

#include <chrono>

namespace Veltrano::Network::Detail
{
    std::chrono::milliseconds websocketServerIdleTime();
    // Applies to clients accepted from now on; answers the time it replaces.
    std::chrono::milliseconds setWebsocketServerIdleTime(std::chrono::milliseconds idleTime);
}
