// The link's threads: the accept loop, the receive loop with its dispatch, and the close that stops them.
#include "Stream/igtl/Connection.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/LogSource.h"
#include "Host/core/String.h"
#include "Host/thread/StoppableThread.h"
#include "Stream/core/DeliveryWatch.h"
#include "Stream/igtl/FrameReader_p.h"
#include "Stream/igtl/TypeFactory.h"
#include "Stream/igtl/Wire_p.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

namespace Veltrano::IGTL
{
    namespace
    {
        const char* const kCategory = "IGTL.Connection";
        constexpr std::chrono::milliseconds kPollInterval{100};
        // Consecutive failed sends after which the link counts as lost.
        constexpr int32_t kMaxSendFailures = 11;
    }

    // Every line whose number a peer decides (by what it sends, or by coming and going) goes through the link's
    // one source, whatever its category: all of its kinds together keep the log's bound, and each peer address
    // has its share of it, so one address's flood leaves another's client its lines.
    struct ConnectionLines
    {
        const LogSource link{kCategory, this, "peers"};
        const LogSource images{"OpenIGTLinkImageStream", this, "peers"};
    };

    struct Connection::Impl
    {
        Impl() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
        ~Impl()
        {
            if (wakeFd >= 0)
                ::close(wakeFd);
        }
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        // Wakes the accept thread's wait: set by a close, drained by the next open.
        void wakeAcceptThread()
        {
            const uint64_t one = 1;
            if (wakeFd >= 0)
                (void)!::write(wakeFd, &one, sizeof one);
        }
        void drainWake()
        {
            uint64_t value;
            if (wakeFd >= 0)
                (void)!::read(wakeFd, &value, sizeof value);
        }

        std::shared_ptr<Wire::Socket> currentSocket()
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            return socket;
        }

        // The connected peer; null while not connected. The pointer is guarded by socketMutex; senders and the
        // receiver work on copies, so the socket lives until the last of them is done with it.
        std::mutex socketMutex;
        std::shared_ptr<Wire::Socket> socket;
        // Emitted with true on the receiver thread when the link ended because it was lost. The first slot
        // forwards to signalConnectionLost, so that runs before the reconnect handler.
        SignalImpl<false, bool> signalLost;
        std::shared_ptr<SignalConnection> reconnectConnection;
        const int wakeFd;
        ConnectionLines lines;
    };

    Connection::Connection(const std::string& name, const std::string& host, int port, bool isServer,
                           bool crcCheck, bool reconnect)
        : Stream(name),
          m_impl(std::make_unique<Impl>()),
          m_host(host),
          m_port(port),
          m_isServer(isServer),
          m_crcCheck(crcCheck),
          m_reconnect(reconnect)
    {
        m_impl->signalLost.connect([this](bool) { signalConnectionLost.emitSignal(); });
    }

    Connection::~Connection()
    {
        closeAsync().wait();
        // A link opened through openConnection alone, without the stream, is not closed by the stream.
        bool threads;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            threads = m_serverThread || m_receiverThread;
        }
        if (threads || m_impl->currentSocket())
            closeConnection();
    }

    Data::Kind Connection::kind() const
    {
        return KIND_ANY;
    }

    bool Connection::openImpl()
    {
        openConnection();
        return true;
    }

    bool Connection::closeImpl()
    {
        closeConnection();
        return true;
    }

    bool Connection::startImpl()
    {
        return true;
    }

    bool Connection::stopImpl()
    {
        return true;
    }

    Stream::NextCall Connection::doWork()
    {
        return std::nullopt;
    }

    bool Connection::isConnected() const
    {
        return m_state.load() == Connected;
    }

    bool Connection::isCompatible(Data::Kind kind) const
    {
        switch (static_cast<int>(kind))
        {
        case 1:
        case 2:
        case KIND_IMAGE:
        case KIND_TRACKING_STREAM:
        case KIND_POLY_DATA_STREAM:
            return true;
        default:
            return false;
        }
    }

    bool Connection::openConnection()
    {
        if (m_state.load() == Connected)
        {
            VELTRANO_LOG(4, kCategory, name() << " is already connected.");
            return true;
        }
        // A receiver of an earlier link may still be on its way out (a loss it has not seen yet): it ends within
        // one poll, and must be gone before a new link is made, since it releases the socket it read.
        std::unique_ptr<Threading::StoppableThread> finishing;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            finishing = std::move(m_receiverThread);
        }
        finishing.reset();
        if (m_isServer)
        {
            std::unique_ptr<Threading::StoppableThread> previous;
            {
                std::lock_guard<std::mutex> lock(m_threadMutex);
                // Also an accept thread that the finishing receiver's reconnection started.
                if (m_serverThread && m_serverThread->isRunning())
                {
                    VELTRANO_LOG(4, kCategory, "Cannot run a new server. A server is already waiting for connection!");
                    return false;
                }
                m_closing = false;
                m_impl->drainWake();
                // Listening here, not on the accept thread: a port that is taken fails the open, which says
                // why, rather than a wait that can never see a client.
                std::string failure;
                std::shared_ptr<Wire::Listener> listener = listenOnPort(&failure);
                setLinkFailure(failure);
                if (!listener)
                    return false;
                // Waiting from now on, as the open returns: the accept thread only says so.
                m_state.store(WaitingForClient);
                if (!m_impl->reconnectConnection && m_reconnect)
                    m_impl->reconnectConnection = m_impl->signalLost.connect([this](bool) { onLost(); });
                previous = startServer(std::move(listener));
            }
            previous.reset();
            VELTRANO_LOG(2, kCategory, "Set up server on: " << m_host << ":" << m_port);
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            m_closing = false;
            m_impl->drainWake();
        }
        // Whether a connect succeeds is the server's doing: a client that connects again and again to one that
        // takes it and drops it at once says so within its source's bound.
        const std::string server = m_host + ":" + std::to_string(m_port);
        std::string failure;
        if (!connectToServer(&failure))
        {
            m_impl->lines.link.logAbout(4, "failed connects", server,
                                        name() + " could not connect to the server! (" + server + ": " + failure +
                                            ")");
            setLinkFailure("could not connect to the server (" + server + ": " + failure + ")");
            return false;
        }
        setLinkFailure("");
        m_impl->lines.link.logAbout(2, "connects", server, name() + " is connected to the server on: " + server);
        std::unique_ptr<Threading::StoppableThread> previous;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            previous = startReceiver();
        }
        return true;
    }

    bool Connection::connectToServer(std::string* failure)
    {
        if (m_isServer)
        {
            VELTRANO_LOG(4, kCategory, "OpenIGTLinkConnection::connectToServer() cannot be used for a server!");
            return false;
        }
        std::shared_ptr<Wire::Socket> socket = Wire::connectTo(m_host, m_port, Wire::kConnectTimeout, failure);
        if (!socket)
            return false;
        {
            std::lock_guard<std::mutex> lock(m_impl->socketMutex);
            m_impl->socket = std::move(socket);
        }
        // A new link starts without a loss or failed sends; the receiver does not clear them, so a loss that
        // comes before it runs is not forgotten.
        m_connectionLost.store(false);
        m_sendFailures.store(0);
        m_state.store(Connected);
        return true;
    }

    std::unique_ptr<Threading::StoppableThread> Connection::startReceiver()
    {
        std::unique_ptr<Threading::StoppableThread> previous = std::move(m_receiverThread);
        // The thread does the connection's work, whoever asked for it (a panel's button, the server's thread).
        LogOwner::Scope scope(logOwner());
        m_receiverThread = std::make_unique<Threading::StoppableThread>(&Connection::receiverThread, this);
        return previous;
    }

    std::unique_ptr<Threading::StoppableThread> Connection::startServer(std::shared_ptr<Wire::Listener> listener)
    {
        std::unique_ptr<Threading::StoppableThread> previous = std::move(m_serverThread);
        LogOwner::Scope scope(logOwner());
        m_serverThread =
            std::make_unique<Threading::StoppableThread>(&Connection::waitForClient, this, 0, std::move(listener));
        return previous;
    }

    std::shared_ptr<Wire::Listener> Connection::listenOnPort(std::string* failure)
    {
        auto listener = std::make_shared<Wire::Listener>();
        if (listener->listen(m_port))
            return listener;
        const int error = errno;
        const std::string reason = "port " + std::to_string(m_port) + ": " + std::strerror(error);
        m_impl->lines.link.log(4, "failed server sockets", "Cannot create a server socket! (" + reason + ")");
        if (failure)
            *failure = "cannot listen on " + reason;
        return nullptr;
    }

    void Connection::setLinkFailure(const std::string& failure)
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_linkFailure = failure;
    }

    std::string Connection::linkFailure() const
    {
        std::lock_guard<std::mutex> lock(m_failureMutex);
        return m_linkFailure;
    }

    void Connection::waitForClient(int budgetSeconds, std::shared_ptr<Wire::Listener> ready)
    {
        ConnectionLines& lines = m_impl->lines;
        if (!ready && m_state.load() != Disconnected)
        {
            lines.link.log(4, "failed server sockets", "Server cannot be created, connection is busy.");
            return;
        }
        // Without a listener made by the open, this is a reconnection: a port another process took meanwhile
        // leaves the server with no way back to a client, which fails its run.
        const bool reconnecting = !ready;
        std::string failure;
        const std::shared_ptr<Wire::Listener> listening = ready ? std::move(ready) : listenOnPort(&failure);
        if (reconnecting)
            setLinkFailure(listening ? std::string() : "after its client left, " + failure);
        if (!listening)
            return;
        Wire::Listener& listener = *listening;
        // The state first: whoever sees the line finds the connection waiting.
        m_state.store(WaitingForClient);
        lines.link.log(2, "waits for a client", "Waiting for connection on port: " + std::to_string(m_port) + "...");

        double budget = budgetSeconds == 0 ? 2147483647.0 : budgetSeconds;
        bool waiting = budget >= 0;
        while (waiting && m_state.load() == WaitingForClient)
        {
            std::shared_ptr<Wire::Socket> client = listener.accept(kPollInterval, m_impl->wakeFd);
            // A close stops this thread and then sets the state; it sees no error line.
            if (Threading::StoppableThread::isStopRequested())
                return;
            if (!client)
            {
                budget -= 0.1;
                waiting = budget >= 0;
                continue;
            }
            // The receiver that lost the previous client ends before another starts: it may still be telling its
            // loss (this thread is a reconnection it asked for), and two receivers would tell theirs at once.
            // A receiver that serves a connected client is not one of those: the new client is turned away.
            std::unique_ptr<Threading::StoppableThread> previous;
            {
                std::lock_guard<std::mutex> lock(m_threadMutex);
                if (m_closing)
                    return;
                if (m_state.load() == Connected)
                {
                    lines.link.logAbout(3, "ignored connection requests", client->peerAddress(),
                                        name() + ": a connection request was ignored. Disconnect the socket "
                                                 "from previous device before connecting to a new device.");
                    continue;
                }
                previous = std::move(m_receiverThread);
            }
            previous.reset();
            {
                std::lock_guard<std::mutex> lock(m_threadMutex);
                if (m_closing)
                    return;
                lines.link.logAbout(2, "accepted clients", client->peerAddress(),
                                    name() + " is connected now. Client: " + client->peerAddress());
                {
                    std::lock_guard<std::mutex> socketLock(m_impl->socketMutex);
                    m_impl->socket = std::move(client);
                }
                m_connectionLost.store(false);
                m_sendFailures.store(0);
                m_state.store(Connected);
                previous = startReceiver();
            }
            // One client per accept thread: the port stops listening until a new wait starts.
            listener.close();
            previous.reset();
            signalClientConnected.emitSignal();
            return;
        }
        if (Threading::StoppableThread::isStopRequested())
            return;
        listener.close();
        m_state.store(Disconnected);
        VELTRANO_LOG(4, kCategory, name() << "... could not connect to a client.");
    }

    void Connection::receiverThread()
    {
        // Senders may have failed often enough to end the link before this thread ran: that loss is still
        // reported, through the ordinary end below.
        if (m_state.load() != Connected && !m_connectionLost.load())
        {
            VELTRANO_LOG(4, kCategory, name() << ": Cannot receive messages, sockets are not connected!");
            return;
        }
        ConnectionLines& lines = m_impl->lines;
        const std::shared_ptr<Wire::Socket> socket = m_impl->currentSocket();
        // The lines of this link are about its peer: its address has its share of the link's lines.
        const std::string peer = socket ? socket->peerAddress() : std::string();
        lines.link.logAbout(2, "receiver starts", peer, "Receiver thread initialize");
        // A peer that sent messages and then goes quiet with the link open is said once, and again when it
        // sends again; the receive time-out is the clock.
        DeliveryWatch delivery(kCategory,
                               "OpenIGTLink link \"" + name() + "\" (" + (socket ? socket->peerAddress() : "") + ")",
                               "message");

        std::string deviceName;
        std::string subName;
        // Dispatch steps up to the message object: the name pieces, the (type, name) record, the type look-up.
        Wire::FrameReader reader(m_crcCheck, [&](const Wire::FrameReader::Header& header) {
            const std::vector<std::string> pieces = String::split(header.deviceName, ":", String::SkipEmptyParts);
            deviceName = pieces.empty() ? std::string() : pieces[0];
            subName = pieces.size() >= 2 ? pieces[1] : deviceName;
            auto pair = std::make_pair(header.type, deviceName);
            // Only this thread inserts, so the look-up needs no lock.
            if (!m_connectedDevices.count(pair))
            {
                bool warn = false;
                {
                    std::lock_guard<std::mutex> lock(m_devicesMutex);
                    if (m_connectedDevices.size() < kMaxConnectedDevices)
                        m_connectedDevices.insert(std::move(pair));
                    else if (!m_connectedDevicesFull)
                        warn = m_connectedDevicesFull = true;
                }
                if (warn)
                    VELTRANO_LOG(3, kCategory, name() << ": more than " << kMaxConnectedDevices
                                                      << " device names were seen; further names are not "
                                                         "remembered (their messages still arrive).");
            }
            return TypeFactory::getInstance().create(header.type);
        });

        while (!Threading::StoppableThread::isStopRequested() && !m_connectionLost.load())
        {
            if (!socket)
            {
                lines.link.logAbout(2, "links with corrupted data", peer, "Corrupted data on socket");
                m_connectionLost.store(true);
                break;
            }
            const Wire::Socket::ReadResult read = socket->read(reader.buffer(), reader.space(), kPollInterval);
            if (read.status == Wire::Socket::ReadStatus::TimedOut)
            {
                const auto now = std::chrono::steady_clock::now();
                reader.releaseIfIdle(now);
                delivery.check(now);
                continue;
            }
            // A close shuts the socket down under the receiver's feet: that is no loss. A sender that found the
            // peer stalled shuts it down too, after saying so.
            if (read.status != Wire::Socket::ReadStatus::Data &&
                (Threading::StoppableThread::isStopRequested() || m_connectionLost.load()))
                break;
            if (read.status == Wire::Socket::ReadStatus::Error)
            {
                // A link that fails says so, with the reason.
                if (read.error == EBADF)
                    lines.link.logAbout(2, "links with corrupted data", peer, "Corrupted data on socket");
                else
                    lines.link.logAbout(3, "failed links", peer,
                                        name() + ": connection error: " + std::to_string(read.error) + " " +
                                            std::strerror(read.error) + " (peer " + socket->peerAddress() + ")");
                m_connectionLost.store(true);
                break;
            }
            if (read.status == Wire::Socket::ReadStatus::Closed)
            {
                lines.link.logAbout(3, "links the peer closed", peer,
                                    name() + ": Connection is terminated (peer " + peer + ").");
                m_connectionLost.store(true);
                break;
            }
            Wire::FrameReader::Event event;
            try
            {
                event = reader.advance(read.count);
            }
            catch (const std::exception& e)
            {
                // A message object or body buffer that could not be made: the reader is mid-frame, so the
                // stream cannot be followed any further.
                VELTRANO_LOG(4, kCategory, name() << ": a message could not be read: " << e.what());
                m_connectionLost.store(true);
                break;
            }
            if (event == Wire::FrameReader::Event::Message)
                delivery.delivered(std::chrono::steady_clock::now());
            else
                delivery.check(std::chrono::steady_clock::now());
            switch (event)
            {
            case Wire::FrameReader::Event::None:
                break;
            case Wire::FrameReader::Event::Corrupt:
                lines.link.logAbout(2, "links with corrupted data", peer, "Corrupted data on socket");
                m_connectionLost.store(true);
                break;
            case Wire::FrameReader::Event::Oversized:
                lines.link.logAbout(4, "messages above the size limit", peer,
                                    name() + ": the " + reader.header().type + " message of \"" +
                                        reader.header().deviceName + "\" announces a body of " +
                                        std::to_string(reader.header().bodySize) + " bytes, above the limit of " +
                                        std::to_string(Wire::kBodyCap) + " bytes; it is skipped.");
                break;
            case Wire::FrameReader::Event::Message:
            {
                const auto arrival = std::chrono::time_point_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now());
                const igtl::MessageBase::Pointer message = reader.message();
                const ParsedMessage parsed{message.GetPointer(), deviceName, subName, arrival,
                                           reader.header().timestampSeconds * 1000.0};
                try
                {
                    signalMessageReceived.emitSignal(parsed);
                }
                catch (const std::exception& e)
                {
                    // The message was read whole: the link stays in step, only this dispatch is cut short.
                    lines.link.logAbout(4, "failed message handlers", peer,
                                        name() + ": a handler of the " + reader.header().type + " message of \"" +
                                            reader.header().deviceName + "\" failed: " + e.what());
                }
                break;
            }
            case Wire::FrameReader::Event::Empty:
                lines.link.logAbout(4, "messages announcing an empty body", peer,
                                    name() + "::receiveMsg: Error in receiving message.");
                lines.images.logAbout(4, "unreadable message bodies", peer,
                                      "receiveMsg: could not receive message body! (the " + reader.header().type +
                                          " message of \"" + reader.header().deviceName + "\" has no body)");
                break;
            case Wire::FrameReader::Event::Refused:
                lines.images.logAbout(4, "unreadable message bodies", peer,
                                      "receiveMsg: could not receive message body! (the " + reader.header().type +
                                          " message of \"" + reader.header().deviceName + "\": " + reader.refusal() +
                                          ")");
                break;
            }
        }

        lines.link.logAbout(2, "receiver ends", peer, "Thread closing");
        std::unique_ptr<Threading::StoppableThread> server;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            server = std::move(m_serverThread);
        }
        // Joins the accept thread that started this receiver; it ends right after starting it.
        server.reset();
        releaseSocket();
        m_state.store(Disconnected);
        if (m_connectionLost.load() && !m_impl->signalLost.isBlocked())
            m_impl->signalLost.emitSignal(true);
    }

    void Connection::onLost()
    {
        std::unique_ptr<Threading::StoppableThread> previous;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            if (m_closing)
                return;
            m_impl->lines.link.log(2, "reconnection attempts",
                                   "Client Disconnected on: " + name() + " Reconnection attempt");
            previous = startServer();
        }
        previous.reset();
    }

    void Connection::releaseSocket()
    {
        std::shared_ptr<Wire::Socket> socket;
        {
            std::lock_guard<std::mutex> lock(m_impl->socketMutex);
            socket = std::move(m_impl->socket);
        }
        if (!socket)
            return;
        // A send waiting for room returns once the socket is shut down; then the descriptor is closed while
        // no sender holds it.
        socket->shutdown();
        const Wire::Socket::Turn turn(*socket, std::chrono::milliseconds::zero());
        socket->close();
    }

    bool Connection::closeConnection()
    {
        std::unique_ptr<Threading::StoppableThread> server;
        std::unique_ptr<Threading::StoppableThread> receiver;
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            m_closing = true;
            server = std::move(m_serverThread);
            receiver = std::move(m_receiverThread);
        }
        // The threads learn of the stop before the state changes, so they end quietly; the state is taken
        // before they are woken, since a receiver that ends sets it too.
        if (server)
            server->requestStop();
        if (receiver)
            receiver->requestStop();
        const int32_t previous = m_state.exchange(Disconnected);
        if (server)
            m_impl->wakeAcceptThread();
        // Wakes the receiver from its wait for data at once, and a send blocked on a peer that stopped reading.
        if (const std::shared_ptr<Wire::Socket> socket = m_impl->currentSocket())
            socket->shutdown();
        server.reset();
        receiver.reset();
        // An accept thread may have set WaitingForClient between the exchange above and its stop.
        m_state.store(Disconnected);
        try
        {
            releaseSocket();
        }
        catch (const std::exception&)
        {
            VELTRANO_LOG(1, kCategory, "An exception was caught in " << name() << "::closeConnection() ");
        }
        if (previous == Disconnected)
        {
            VELTRANO_LOG(1, kCategory, name() << " was already disconnected!");
            return true;
        }
        VELTRANO_LOG(2, kCategory, name() << " is disconnected!");
        return true;
    }

    bool Connection::sendMessage(igtl::MessageBase& message)
    {
        if (m_state.load() != Connected)
            return false;
        message.Pack();
        const Wire::Piece whole{message.GetPackPointer(), static_cast<size_t>(message.GetPackSize())};
        return sendPieces(&whole, 1);
    }

    bool Connection::sendPieces(const Wire::Piece* pieces, size_t count)
    {
        if (m_state.load() != Connected)
            return false;
        bool sent = false;
        if (const std::shared_ptr<Wire::Socket> socket = m_impl->currentSocket())
        {
            // The sender ahead either finishes or ends a stalled link within the stall limit, so a longer wait
            // would only hold this sender's source: its message is dropped instead.
            const Wire::Socket::Turn turn(*socket, Wire::kStallLimit);
            // The receiver, a close or a stalled sender may have ended the link since the first test.
            if (m_state.load() != Connected)
                return false;
            const Wire::Socket::WriteStatus status =
                !turn ? Wire::Socket::WriteStatus::Failed
                      : count == 1 ? socket->writeAll(pieces[0].data, pieces[0].size)
                                   : socket->writeAllGathered(pieces, count);
            if (status == Wire::Socket::WriteStatus::Stalled)
            {
                // Part of a message may be out: the link cannot carry another one in step, so it ends as lost,
                // under the turn, before the next sender could write. The receiver then ends it as any loss.
                m_impl->lines.link.logAbout(3, "stalled peers", socket->peerAddress(),
                                            name() + ": the peer " + socket->peerAddress() + " took no data for " +
                                                std::to_string(Wire::kStallLimit.count() / 1000) +
                                                " s; the link is ended as lost.");
                m_state.store(Disconnected);
                m_connectionLost.store(true);
                socket->shutdown();
                return false;
            }
            sent = status == Wire::Socket::WriteStatus::Written;
        }
        if (sent)
            m_sendFailures.store(0);
        else if (m_sendFailures.fetch_add(1) + 1 >= kMaxSendFailures)
        {
            m_state.store(Disconnected);
            m_connectionLost.store(true);
        }
        return sent;
    }

    std::set<std::pair<std::string, std::string>> Connection::getConnectedDevices()
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        return m_connectedDevices;
    }

    void Connection::addFilter(const std::string& type, const std::string& deviceName)
    {
        std::lock_guard<std::mutex> lock(m_filterMutex);
        m_filters.emplace_back(type, deviceName);
    }

    void Connection::removeFilter(const std::string& type, const std::string& deviceName)
    {
        std::lock_guard<std::mutex> lock(m_filterMutex);
        const auto found = std::find(m_filters.begin(), m_filters.end(), std::make_pair(type, deviceName));
        if (found != m_filters.end())
            m_filters.erase(found);
    }

    std::vector<std::pair<std::string, std::string>> Connection::filters() const
    {
        std::lock_guard<std::mutex> lock(m_filterMutex);
        return m_filters;
    }
}
