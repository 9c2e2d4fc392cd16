// WebSocket server over one payload type: std::string writes text messages, ByteBuffer binary ones; both
// read whatever type a client sends, one complete message per emission (an empty message is not emitted).
// It listens on one numeric address and port, serves any number of clients on a configured number of I/O
// threads and broadcasts every sendMessage to the clients it lists.
//
// Clients are announced on signalClientConnectionChanged, on an I/O thread with no server lock held:
// (true, address, port, refusal flag) once a TCP connection is accepted, before its opening handshake (a
// slot that sets *flag = true makes the server drop that client unannounced; the pointer is valid only
// during the emission). From that announcement on the client receives broadcasts (they wait for its
// handshake), but connectedClients() counts it only once the slots let it in. (false, address, port,
// null) comes exactly once when a listed client goes, whatever ends it, or when the server is destroyed;
// the client is unlisted first, so connectedClients() in that slot no longer counts it. Slots may call
// sendMessage, connectedClients and stop of the same server; they must not destroy it. A slot exception is
// logged and swallowed.
// stop() is soft (sessions stop reading after their pending read; accepting goes on); the I/O threads end
// and are joined only in the destructor, which must not run on one of them.
#pragma once

#include "Stream/network/ConnectionBlueprint.h"
#include "Stream/network/ServerConnectionBase.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Network
{
    template <typename T>
    class WebsocketServer : public ServerConnectionBase<T>
    {
    public:
        // `host` must be a numeric IPv4 or IPv6 address ("0.0.0.0" or "::" listen on every interface);
        // anything else, a host name or "" included, raises boost::system::system_error with the
        // invalid-argument code and no server exists. `port` 0 lets the system choose. `threads` is the number
        // of I/O threads run() starts; it must be at least 1. A failing socket set-up (say the port is in use)
        // is logged, and then isReadyToRun() answers false and run() refuses.
        WebsocketServer(const std::string& host, int port, int threads);
        ~WebsocketServer() override;

        // Broadcast: a copy to every listed client in accept order (the last one gets the message itself).
        // A client whose opening handshake is still under way gets it once the handshake is done.
        void sendMessage(T message) override;
        // Starts accepting and the I/O threads. False, with one log line and nothing started, when the
        // set-up failed or fewer than 1 thread was asked for.
        bool run() override;
        // Asks every listed session to stop reading after its pending read; pauses the caller 500 ms. False
        // when the session list changed meanwhile.
        bool stop() override;
        bool isRunning() const override;
        size_t connectedClients() const override;
        // The host text as given, ":" and the port as given.
        std::string address() const override;
        // True exactly when the listening socket was set up.
        bool isReadyToRun() const;

        // The factory entry "Websocket Server": "host" (""), "hostPort" (0), "threads" (1). Its creator runs
        // the server when the set-up succeeded, so a server that could not listen comes back not running; the
        // default host "" raises as the constructor does; a port that is not 0 to 65535 gives null.
        static ConnectionBlueprint<T> blueprint();

        // connected, the client's address text, its port, the refusal flag (null unless connected is true).
        SignalImpl<true, bool, std::string, int, bool*> signalClientConnectionChanged;

    private:
        class Listener;
        // What the server lists of a session; Session is the session on its socket's executor.
        class ServerSession;
        template <typename Executor>
        class Session;

        // Announces a client, catching and logging what a slot throws.
        void announce(bool connected, const std::string& host, int port, bool* refused);
        // Removes the session from the list; whether it was listed.
        bool unlist(const ServerSession* session);

        // In accept order. Guarded by m_sessionsMutex, which is never held while a signal is emitted.
        std::vector<std::shared_ptr<ServerSession>> m_sessions;
        mutable std::mutex m_sessionsMutex;
        std::shared_ptr<Listener> m_listener;
        std::string m_host;
        int m_port;
    };

    extern template class WebsocketServer<std::string>;
    extern template class WebsocketServer<ByteBuffer>;
}
