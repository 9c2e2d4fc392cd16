#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace Veltrano::Testing
{
    namespace
    {
        // The lowest port the system gives the outgoing connections of every process on the machine.
        int ephemeralLow()
        {
            int low = 0;
            if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
            {
                if (std::fscanf(range, "%d", &low) != 1)
                    low = 0;
                std::fclose(range);
            }
            return low > 1024 ? low : 32768;
        }
    }

    uint16_t freePort(PortKind kind)
    {
        // Below the range of outgoing connections: the tests beside this one connect thousands of times a second,
        // and any of those connections could take a port chosen there before the test binds it.
        const int last = std::min(ephemeralLow(), 50001) - 1;
        const int first = std::max(1024, last - 12000);
        return freePortInRange(static_cast<uint16_t>(first), static_cast<uint16_t>(last), kind);
    }

    uint16_t freePortInRange(uint16_t first, uint16_t last, PortKind kind)
    {
        std::random_device seed;
        std::mt19937 random(seed());
        const uint32_t span = static_cast<uint32_t>(last) - first + 1;
        const uint32_t start = std::uniform_int_distribution<uint32_t>(0, span - 1)(random);
        for (uint32_t i = 0; i < span; ++i)
        {
            const auto port = static_cast<uint16_t>(first + (start + i) % span);
            const int fd = ::socket(AF_INET, kind == PortKind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
            if (fd < 0)
                break;
            // A TCP port whose last connections are still closing binds as the servers bind it; a UDP socket
            // with the flag would share the port with another one that set it.
            if (kind == PortKind::Tcp)
            {
                const int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            ::close(fd);
            if (bound)
                return port;
        }
        std::fprintf(stderr, "freePortInRange: no free port in %u..%u on 127.0.0.1\n", first, last);
        std::abort();
    }
}
