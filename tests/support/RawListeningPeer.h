// A server written by hand on blocking sockets at any 127.x address: what a hostile server does to its client, byte
// for byte (a connection reset as it is accepted, junk, a WebSocket upgrade answered and then frames no server may
// send, a close in the middle), or a plain server that holds a client until it leaves. One thread of its own
// accepts the connections one at a time and hands each to `serve` with its number (from 0); the connection is
// closed when `serve` returns. Every call on a connection is bounded by 2 s, or by the bound it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace Veltrano::Testing
{
    class RawListeningPeer
    {
    public:
        // One accepted connection.
        class Link
        {
        public:
            explicit Link(int fd) : m_fd(fd) {}
            Link(const Link&) = delete;
            Link& operator=(const Link&) = delete;

            // All of `bytes`; false when the client stopped taking them or is gone.
            bool send(const std::string& bytes);
            // What one read returned: empty when the client closed, or nothing came within `bound`.
            std::string receive(std::chrono::milliseconds bound);
            // A request's head up to its blank line (at most 8 KiB); empty when none came whole.
            std::string readHead();
            // Answers the WebSocket upgrade request `head` (read by readHead) with "101 Switching Protocols" and
            // the accept key its key asks for; false for a head without a key.
            bool acceptUpgrade(const std::string& head);
            // Reads until the client closes or `bound` has passed; whether it closed.
            bool awaitClose(std::chrono::milliseconds bound);
            // Ends the connection with a reset instead of a close.
            void reset();

            int fd() const { return m_fd; }

        private:
            const int m_fd;
        };

        using Serve = std::function<void(Link&, uint64_t number)>;

        // Listens on `address` (a 127.x address) at `port` (0: one the system chooses) and serves each
        // connection it accepts; listening() tells whether it could.
        RawListeningPeer(const char* address, int port, Serve serve);
        // Stops accepting, after the connection being served (if any) has been.
        ~RawListeningPeer();
        RawListeningPeer(const RawListeningPeer&) = delete;
        RawListeningPeer& operator=(const RawListeningPeer&) = delete;

        bool listening() const { return m_port != 0; }
        int port() const { return m_port; }
        // The connections accepted so far.
        uint64_t accepted() const { return m_accepted.load(); }

        // The value of Sec-WebSocket-Accept that answers the key `key`.
        static std::string websocketAccept(const std::string& key);

    private:
        void acceptLoop();

        const Serve m_serve;
        int m_fd = -1;
        int m_port = 0;
        // Written to wake the accept loop for its end.
        int m_wake[2] = {-1, -1};
        std::atomic<uint64_t> m_accepted{0};
        std::thread m_thread;
    };
}
