/*
 * Builds a local port on which connects hang. The constructor opens the listener through listenOn,
 * then adds non-blocking connections until full() reports that the accept queue is over its
 * backlog, the time is up or the cap is reached. Both full() and queued() read the kernel's own
 * counters through tcpInfo, so no state is kept here that could drift from the real queue. The
 * fillers and the listener stay open until the destructor.
 */
#include "SilentHost.h"

#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Veltrano::Testing
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // A listening socket's TCP_INFO tells its accept queue: the length in tcpi_unacked, the backlog in
        // tcpi_sacked. Zeroes when it cannot be read.
        tcp_info tcpInfo(int listener)
        {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (listener < 0 || ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
                info = tcp_info{};
            return info;
        }
    }

    SilentHost::SilentHost(std::chrono::milliseconds fillBound, std::optional<PortRange> ports)
    {
        // Another process may take a probed port before the bind.
        if (ports)
        {
            // Each attempt probes for a port anew; listenOn sets m_port only on success, which
            // ends the loop.
            for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt)
                listenOn(freePortInRange(ports->first, ports->last));
        }
        else
            listenOn(0);
        if (m_port == 0)
            return;

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        const auto deadline = Clock::now() + fillBound;
        while (!full() && Clock::now() < deadline && m_fillers.size() < 16)
        {
            // Taken before connecting, so the wait below can tell when this filler has entered the
            // queue.
            const size_t before = queued();
            // Non-blocking, because a connect whose SYN is dropped would otherwise hold the
            // constructor beyond its bound.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (filler < 0)
                return;
            m_fillers.push_back(filler);
            (void)!::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // The handshake completes on the kernel's own time: wait until the queue took the filler (or the
            // queue is full and dropped it).
            while (queued() == before && !full() && Clock::now() < deadline)
                ::poll(nullptr, 0, 1);
        }
    }

    SilentHost::~SilentHost()
    {
        for (const int filler : m_fillers)
            ::close(filler);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool SilentHost::full() const
    {
        const tcp_info info = tcpInfo(m_listener);
        // Strictly greater, because Linux lets the queue go one over the backlog: with a backlog
        // of 0, one waiting connection gives 1 > 0. Unreadable counters are both 0 and so count as
        // not full.
        return info.tcpi_unacked > info.tcpi_sacked;
    }

    bool SilentHost::listenOn(uint16_t port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 0) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        {
            m_port = ntohs(address.sin_port);
            return true;
        }
        if (m_listener >= 0)
            ::close(m_listener);
        // Leaves no stale descriptor for the destructor to close a second time, and lets the next
        // attempt start afresh.
        m_listener = -1;
        return false;
    }

    size_t SilentHost::queued() const
    {
        return tcpInfo(m_listener).tcpi_unacked;
    }
}
