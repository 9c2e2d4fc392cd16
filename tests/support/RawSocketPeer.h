// A client written by hand on a blocking socket to 127.0.0.1 (from any 127.x address): what a hostile peer sends, byte
// for byte (plain requests, junk, WebSocket upgrades and frames no library would send), and an end by close or by
// reset. Every call is bounded by 2 s.
#pragma once

#include <string>

namespace Veltrano::Testing
{
    class RawSocketPeer
    {
    public:
        // Connects at once, from the address `from` (any 127.x address; null: the system's choice);
        // connected() tells whether it did.
        explicit RawSocketPeer(int port, const char* from = nullptr);
        ~RawSocketPeer();
        RawSocketPeer(const RawSocketPeer&) = delete;
        RawSocketPeer& operator=(const RawSocketPeer&) = delete;

        bool connected() const { return m_connected; }

        // All of `bytes`; false when the connection is not there or the peer stopped taking them.
        bool send(const std::string& bytes);
        // The upgrade request and the head of the answer: true for "101 Switching Protocols" (a server that
        // refuses the client closes the socket instead).
        bool upgrade();
        // A text frame as no client may send one: unmasked (payloads under 126 bytes).
        bool sendUnmasked(const std::string& text);
        // A text frame as a client sends it (payloads up to 64 KiB).
        bool sendMasked(const std::string& text);
        // Reads until the server closes (or the 2 s limit): the server has seen all that was sent.
        void drain();
        // Ends the connection with a reset instead of a close.
        void reset();

    private:
        int m_fd = -1;
        const int m_port;
        bool m_connected = false;
    };
}
