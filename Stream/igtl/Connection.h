// One TCP link to an OpenIGTLink peer, as a client that connects or as a server that waits for one client.
// It is a Stream (opening the stream opens the link, closing it closes the link; the stream reaches Open
// whether or not a link was made: the link's own state is state()) and an OutputConnection for out-streams.
// Threads: the stream worker opens and closes; an accept thread waits for a client (server mode); a receiver
// thread reads every message, dispatches it on signalMessageReceived and reports a lost link. Any thread may
// send: sendMessage serialises whole messages on the socket, and a peer that stops reading holds a sender for
// at most one second: that ends the link as lost (in server mode with reconnection, a new client is awaited).
// Destroy a connection only from a thread that is none of its own (not from a slot of its signals).
#pragma once

#include "Stream/core/OutputConnection.h"
#include "Stream/core/PeerLink.h"
#include "Stream/core/Signal.h"
#include "Stream/core/Stream.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace igtl
{
    class MessageBase;
}

namespace Veltrano::Threading
{
    class StoppableThread;
}

namespace Veltrano::IGTL::Wire
{
    struct Piece;
    class Listener;
}

namespace Veltrano::IGTL
{
    // One received message, handed to the slots of Connection::signalMessageReceived.
    struct ParsedMessage
    {
        // The unpacked message, of the class registered for its type. Not owned; valid only during the emission.
        igtl::MessageBase* message;
        // The header's device name split at ':': the first piece, and the second (the first again when there is
        // only one; further pieces are dropped). Both empty for a name without any piece ("" or ":").
        std::string deviceName;
        std::string subName;
        // System-clock time taken after the body was read. Refers to a local of the dispatch: copy it to keep it.
        const std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>& arrivalTime;
        // The header's time stamp in milliseconds.
        double timestampMs;
    };

    class Connection : public Stream, public OutputConnection, public PeerLink
    {
    public:
        // The link's state, apart from the stream's. 2 is never used.
        enum State : int32_t
        {
            Disconnected = 0,
            Connected = 1,
            WaitingForClient = 3,
        };

        // Opens nothing. `host` and `port`: where to connect (client) or the port to listen on (server, on every
        // IPv4 address). `crcCheck`: refuse bodies whose CRC does not match. `reconnect` (server only): wait for a
        // new client after a lost one.
        Connection(const std::string& name, const std::string& host, int port, bool isServer, bool crcCheck,
                   bool reconnect);
        // Closes the stream and waits for it, which closes the link and joins every thread of the connection.
        ~Connection() override;

        Data::Kind kind() const override;

        // Makes the link (client; a host that does not answer is given up after 3 s) or listens on the port and
        // starts waiting for a client (server); logs every outcome. Answers whether a link is up or a wait
        // started: false for a client that reached no server and a server that cannot listen, whose reasons
        // linkFailure() then answers.
        bool openConnection() override;
        // Stops the accept and receiver threads, closes the socket; afterwards no thread of this connection
        // listens or reads until the next openConnection. Always answers true.
        bool closeConnection() override;
        bool isConnected() const override;
        // True for the data kinds 1, 2, 5 (image stream), 9 (tracking stream) and 13 (poly-data stream).
        bool isCompatible(Data::Kind kind) const override;

        // Packs the message on the calling thread and writes it whole, serialised with every other sender.
        // False when the link is not up or the write failed; 11 failures in a row end the link as lost. A write
        // the peer takes no byte of for a second ends the link as lost at once (logged with the peer's address);
        // a sender waiting that long behind another one drops its message, as a failure.
        bool sendMessage(igtl::MessageBase& message);
        // Writes one message that the caller laid out and checked (header with its CRC, then the body) from
        // these pieces, in order, without joining them first; serialised and counted as sendMessage.
        bool sendPieces(const Wire::Piece* pieces, size_t count);

        State state() const { return static_cast<State>(m_state.load()); }

        // Why the last openConnection made no link and started no wait ("could not connect to the server
        // (127.0.0.1:18944: Connection refused)", "cannot listen on port 18944: Address already in use"), or
        // why a server that reconnects could not listen again once its client left ("after its client left,
        // cannot listen on port 18944: Address already in use").
        std::string linkFailure() const override;

        // How many (message type, device name) pairs a connection remembers: a peer that makes up a new name
        // for every message must not grow memory (or the device chooser) without bound.
        static constexpr size_t kMaxConnectedDevices = 1024;

        // The (message type, device name) pairs seen on this connection, the types it skips included: the first
        // kMaxConnectedDevices of them. Messages of pairs past that are dispatched all the same.
        std::set<std::pair<std::string, std::string>> getConnectedDevices();
        // The (type, device name) pairs of the bound devices; not consulted when messages are dispatched.
        void addFilter(const std::string& type, const std::string& deviceName);
        void removeFilter(const std::string& type, const std::string& deviceName);
        std::vector<std::pair<std::string, std::string>> filters() const;

        // Every received message of a registered type, on the receiver thread. Thread-safe: a slot cut on
        // another thread is cut once a running dispatch has ended, and never runs again.
        SignalImpl<true, const ParsedMessage&> signalMessageReceived;
        // The server side accepted a client; on the accept thread.
        SignalImpl<false> signalClientConnected;
        // The link ended because it was lost (not by a close); on the receiver thread, before a reconnection.
        SignalImpl<false> signalConnectionLost;

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;

    private:
        struct Impl;

        // On failure, `failure` says why (refused, no answer, unknown host).
        bool connectToServer(std::string* failure);
        void receiverThread();
        // Waits for one client on `listener` (null: listens on the port first, as a reconnection does).
        void waitForClient(int budgetSeconds, std::shared_ptr<Wire::Listener> listener);
        void onLost();
        // Under m_threadMutex: replaces the thread object and hands the previous one back, to be destroyed
        // (joined) after the lock is released.
        std::unique_ptr<Threading::StoppableThread> startReceiver();
        std::unique_ptr<Threading::StoppableThread> startServer(std::shared_ptr<Wire::Listener> listener = nullptr);
        // Listens on the port; null after the line that says why, with the reason in `failure` when given.
        std::shared_ptr<Wire::Listener> listenOnPort(std::string* failure);
        void setLinkFailure(const std::string& failure);
        // Shuts the socket down, then closes it once no sender writes on it.
        void releaseSocket();

        std::atomic<int32_t> m_state{Disconnected};
        std::unique_ptr<Impl> m_impl;
        // Guards both thread objects and m_closing. A thread object is only moved out under it and destroyed
        // (joined) after it is released, never on its own thread.
        std::mutex m_threadMutex;
        std::unique_ptr<Threading::StoppableThread> m_receiverThread;
        std::unique_ptr<Threading::StoppableThread> m_serverThread;
        // Set by closeConnection, cleared by openConnection: the reconnect handler and the accept thread start
        // nothing while it is set.
        bool m_closing = false;
        mutable std::mutex m_filterMutex;
        std::vector<std::pair<std::string, std::string>> m_filters;
        std::mutex m_devicesMutex;
        std::set<std::pair<std::string, std::string>> m_connectedDevices;
        // Under m_devicesMutex: a pair past the bound was seen (and said so, once per connection).
        bool m_connectedDevicesFull = false;
        mutable std::mutex m_failureMutex;
        std::string m_linkFailure;  // guarded by m_failureMutex
        std::atomic<int32_t> m_sendFailures{0};
        std::atomic<bool> m_connectionLost{false};
        const std::string m_host;
        const int m_port;
        const bool m_isServer;
        const bool m_crcCheck;
        const bool m_reconnect;
    };
}
