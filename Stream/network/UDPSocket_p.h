// Internal to the UDP socket and its tests: fault injection into the receive path.
#pragma once

#include "Stream/network/UDPSocket.h"

namespace Veltrano::Network::Detail
{
    struct UdpTestAccess
    {
        // The next receive completion is handed this system error value and 0 bytes instead of its own
        // result (the datagram it carried is lost).
        static void failNextReceive(UDPSocket<std::string>& socket, int errorValue);
        static void failNextReceive(UDPSocket<ByteBuffer>& socket, int errorValue);
    };
}
