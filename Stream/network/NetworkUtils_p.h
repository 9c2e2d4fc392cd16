// Internal to the network helpers (and their tests): the step of getPrimaryIPAddress with its target open.
#pragma once

#include <string>

namespace Veltrano::Network
{
    namespace Detail
    {
        // The local address a UDP socket connected to (target, port) is bound to. Sends nothing; raises
        // the I/O library's system error when the connect or the local endpoint read fails.
        std::string localAddressTowards(const std::string& target, unsigned short port);
    }
}
