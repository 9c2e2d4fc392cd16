/*
 * Plays a WebSocket or plain TCP client whose bytes a test controls exactly. The constructor makes
 * the connection and sets the timeouts; upgrade() then does the handshake, after which the frame
 * methods build their bytes and pass them to send(). m_connected guards sending and draining, so
 * after a failed connect or a reset these do nothing and sends report false.
 */
#include "RawSocketPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace Veltrano::Testing
{
    RawSocketPeer::RawSocketPeer(int port, const char* from) : m_port(port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        if (from)
        {
            // The port stays 0, so the system picks the source port and only the address is fixed.
            sockaddr_in own{};
            own.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &own.sin_addr) != 1 ||
                ::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
                return;
        }
        // Set before connecting, because on Linux the send timeout bounds a blocking connect as
        // well.
        timeval limit{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    RawSocketPeer::~RawSocketPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool RawSocketPeer::send(const std::string& bytes)
    {
        size_t at = 0;
        while (m_connected && at < bytes.size())
        {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return m_connected;
    }

    bool RawSocketPeer::upgrade()
    {
        if (!send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
            return false;
        std::string head;
        char c = 0;
        // Byte by byte, so that frames the server sends right after its head are left for later
        // reads. The size limit ends the loop when no blank line comes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096)
        {
            if (::recv(m_fd, &c, 1, 0) != 1)
                return false;
            head += c;
        }
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }

    bool RawSocketPeer::sendUnmasked(const std::string& text)
    {
        // 0x81 marks a final text frame, and the second byte is the length with the mask bit
        // clear: "hi" goes out as 81 02 68 69.
        return send(std::string{char(0x81), char(text.size())} + text);
    }

    bool RawSocketPeer::sendMasked(const std::string& text)
    {
        std::string frame{char(0x81)};
        if (text.size() < 126)
            frame += char(0x80 | text.size());
        else
        {
            // A length field of 126 announces two more length bytes, high byte first. A text of
            // 300 bytes gives FE 01 2C.
            frame += char(0x80 | 126);
            frame += char((text.size() >> 8) & 0xff);
            frame += char(text.size() & 0xff);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        // The four mask bytes repeat over the payload; the server undoes this with the same XOR.
        for (size_t i = 0; i < text.size(); ++i)
            frame += char(text[i] ^ mask[i % 4]);
        return send(frame);
    }

    void RawSocketPeer::drain()
    {
        char buffer[1024];
        while (m_connected && ::recv(m_fd, buffer, sizeof buffer, 0) > 0)
        {
        }
    }

    void RawSocketPeer::reset()
    {
        if (m_fd < 0)
            return;
        linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(m_fd);
        // Keeps the destructor from closing the descriptor again and makes a second reset() do
        // nothing.
        m_fd = -1;
        m_connected = false;
    }
}
