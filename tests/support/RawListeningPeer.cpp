/*
 * Runs a scripted TCP server for tests. The constructor binds, listens and starts a thread in
 * acceptLoop, which wraps each accepted socket in a Link and runs the caller's function on it
 * before taking the next one. A Link works on the descriptor without owning it; the loop closes it
 * afterwards. An upgrade goes from readHead through headerValue to websocketAccept, which joins
 * sha1 and base64. A pipe carries the stop from the destructor to the thread, and a port of 0
 * marks a server that could not listen.
 */
#include "RawListeningPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace Veltrano::Testing
{
    namespace
    {
        // Bounds readHead for a client that keeps sending but never ends its head with a blank
        // line.
        constexpr size_t kMaxHead = 8192;

        // Bits shifted out at the top come back at the bottom: 0x80000001 rotated by 1 gives
        // 0x00000003. `bits` must lie in 1..31, since a shift by 32 is undefined; the calls here
        // use 1, 5 and 30.
        uint32_t rotated(uint32_t value, int bits)
        {
            return (value << bits) | (value >> (32 - bits));
        }

        // The SHA-1 digest of `text`: the WebSocket accept key is built from it, and no library of the tests
        // offers one.
        std::array<uint8_t, 20> sha1(const std::string& text)
        {
            uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
            std::string message = text;
            // Taken from `text`, not from `message`, because the length that goes into the padding
            // must not count the padding itself.
            const uint64_t bits = uint64_t(text.size()) * 8;
            message.push_back(char(0x80));
            // Leaves exactly 8 bytes of the last block for the length. A text of 60 bytes is 61
            // with the 0x80 byte, so zeros run on to 120 and the length makes it 128: two blocks.
            while (message.size() % 64 != 56)
                message.push_back('\0');
            // Highest byte first: for 60 bytes, 480 bits, the last two bytes are 0x01 and 0xE0.
            for (int i = 7; i >= 0; --i)
                message.push_back(char((bits >> (i * 8)) & 0xFF));
            for (size_t block = 0; block < message.size(); block += 64)
            {
                uint32_t w[80];
                // Words are read big-endian whatever the host's order. The step through uint8_t
                // keeps a byte of 0x80 or more from being sign-extended over the other bytes of
                // its word.
                for (int i = 0; i < 16; ++i)
                    w[i] = uint32_t(uint8_t(message[block + 4 * i])) << 24 |
                           uint32_t(uint8_t(message[block + 4 * i + 1])) << 16 |
                           uint32_t(uint8_t(message[block + 4 * i + 2])) << 8 | uint32_t(uint8_t(message[block + 4 * i + 3]));
                for (int i = 16; i < 80; ++i)
                    w[i] = rotated(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
                uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
                for (int i = 0; i < 80; ++i)
                {
                    uint32_t f, k;
                    if (i < 20)
                        f = (b & c) | (~b & d), k = 0x5A827999;
                    else if (i < 40)
                        f = b ^ c ^ d, k = 0x6ED9EBA1;
                    else if (i < 60)
                        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
                    else
                        f = b ^ c ^ d, k = 0xCA62C1D6;
                    // Computed before the shift below, as it needs the old value of all five
                    // variables. The shift then runs from `e` back to `a`, so that each value is
                    // copied before it is overwritten.
                    const uint32_t next = rotated(a, 5) + f + e + k + w[i];
                    e = d;
                    d = c;
                    c = rotated(b, 30);
                    b = a;
                    a = next;
                }
                // Adds the block's result to the state it started from, which chains each block to
                // the ones before it. Unsigned overflow wraps, as the algorithm requires.
                h[0] += a;
                h[1] += b;
                h[2] += c;
                h[3] += d;
                h[4] += e;
            }
            std::array<uint8_t, 20> digest{};
            // Each word gives four bytes, highest first: byte 5 is h[1] >> 16, the second byte of
            // the second word.
            for (int i = 0; i < 20; ++i)
                digest[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
            return digest;
        }

        // Turns each 3 bytes into 4 digits and fills a short last group with '='. The 20 bytes of
        // a digest make six full groups and one of 2 bytes, so 28 characters with a single '=' at
        // the end.
        std::string base64(const uint8_t* bytes, size_t count)
        {
            static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string text;
            for (size_t i = 0; i < count; i += 3)
            {
                const uint32_t group = uint32_t(bytes[i]) << 16 | (i + 1 < count ? uint32_t(bytes[i + 1]) << 8 : 0) |
                                       (i + 2 < count ? uint32_t(bytes[i + 2]) : 0);
                text.push_back(kDigits[(group >> 18) & 63]);
                text.push_back(kDigits[(group >> 12) & 63]);
                text.push_back(i + 1 < count ? kDigits[(group >> 6) & 63] : '=');
                text.push_back(i + 2 < count ? kDigits[group & 63] : '=');
            }
            return text;
        }

        // The value of a header in a request head, its name matched without regard to case.
        std::string headerValue(const std::string& head, const std::string& name)
        {
            size_t at = 0;
            while ((at = head.find("\r\n", at)) != std::string::npos)
            {
                // Steps past a line break before comparing, so the request line is never taken for
                // a header. The colon must follow the name directly, which keeps a longer name
                // with the same start from matching.
                at += 2;
                if (head.size() - at > name.size() && ::strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
                    head[at + name.size()] == ':')
                {
                    size_t begin = head.find_first_not_of(' ', at + name.size() + 1);
                    const size_t end = head.find("\r\n", at);
                    if (begin == std::string::npos || end == std::string::npos || begin > end)
                        return {};
                    return head.substr(begin, end - begin);
                }
            }
            return {};
        }
    }

    bool RawListeningPeer::Link::send(const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size())
        {
            // One call may take only part of the bytes, so the loop goes on from `at`. Without
            // MSG_NOSIGNAL, a client that has gone would raise SIGPIPE and end the test process
            // instead of failing the call.
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    std::string RawListeningPeer::Link::receive(std::chrono::milliseconds bound)
    {
        pollfd entry{m_fd, POLLIN, 0};
        int ready;
        // A signal that interrupts the wait is not an answer, so the poll is repeated.
        do
            ready = ::poll(&entry, 1, int(bound.count()));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    // Reads one byte at a time so that nothing after the blank line is consumed: frames sent right
    // behind the request stay in the socket for receive(). A close, an error or a read that times
    // out discards the part already read.
    std::string RawListeningPeer::Link::readHead()
    {
        std::string head;
        char c = 0;
        while (head.size() < kMaxHead)
        {
            if (::recv(m_fd, &c, 1, 0) != 1)
                return {};
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                return head;
        }
        return {};
    }

    bool RawListeningPeer::Link::acceptUpgrade(const std::string& head)
    {
        const std::string key = headerValue(head, "Sec-WebSocket-Key");
        if (key.empty())
            return false;
        return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    websocketAccept(key) + "\r\n\r\n");
    }

    bool RawListeningPeer::Link::awaitClose(std::chrono::milliseconds bound)
    {
        // A fixed deadline, so a client that keeps sending cannot extend the wait: each round
        // polls only for the time left.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        char buffer[4096];
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd entry{m_fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            // Data is thrown away. A failed read, such as after a reset by the client, counts as
            // closed just like an orderly end.
            if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }

    void RawListeningPeer::Link::reset()
    {
        // Lingering for 0 s makes the final close drop unsent data and reset the connection. The
        // descriptor is only shut down here, because acceptLoop still closes it; closing it twice
        // could hit an unrelated descriptor that got the same number.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::shutdown(m_fd, SHUT_RDWR);
    }

    std::string RawListeningPeer::websocketAccept(const std::string& key)
    {
        const std::array<uint8_t, 20> digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        return base64(digest.data(), digest.size());
    }

    // Each failure returns with m_port still 0 and no thread running; the destructor closes
    // whatever was opened.
    RawListeningPeer::RawListeningPeer(const char* address, int port, Serve serve) : m_serve(std::move(serve))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t length = sizeof own;
        if (::inet_pton(AF_INET, address, &own.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(m_fd, 64) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &length) != 0)
            return;
        // Read back from the socket, since a requested port of 0 is replaced by the system's
        // choice. The thread starts last, when the descriptors it polls are ready.
        m_port = ntohs(own.sin_port);
        m_thread = std::thread([this] { acceptLoop(); });
    }

    RawListeningPeer::~RawListeningPeer()
    {
        if (m_thread.joinable())
        {
            // One byte makes the pipe readable and ends the endless poll in acceptLoop. The
            // descriptors are closed only after the join, so the thread never polls a closed one.
            const char stop = 1;
            (void)!::write(m_wake[1], &stop, 1);
            m_thread.join();
        }
        for (const int fd : {m_fd, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
    }

    void RawListeningPeer::acceptLoop()
    {
        for (;;)
        {
            pollfd entries[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            const int ready = ::poll(entries, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // Checked before accepting, so connections still waiting in the backlog are not served
            // once the stop has come.
            if (ready < 0 || entries[1].revents != 0)
                return;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Bounds each blocking recv and send on the connection, so a silent client cannot hold
            // the loop, and with it the destructor, inside one call for good.
            timeval limit{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            Link link(fd);
            // The count rises before the function runs, so accepted() already includes the
            // connection being served, while the function gets the old value as its number.
            m_serve(link, m_accepted++);
            ::close(fd);
        }
    }
}
