#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace Veltrano::Testing
{
    uint16_t freePort(PortKind kind)
    {
        const int fd = ::socket(AF_INET, kind == PortKind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            std::fprintf(stderr, "freePort: no free port on 127.0.0.1: %s\n", std::strerror(errno));
            std::abort();
        }
        ::close(fd);
        return ntohs(address.sin_port);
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
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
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
