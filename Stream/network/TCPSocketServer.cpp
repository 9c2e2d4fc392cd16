#include "Stream/network/TCPSocketServer.h"

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ConnectionSettings_p.h"
#include "Stream/network/SocketIo_p.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/LogSource.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace Veltrano::Network
{
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    using boost::system::error_code;

    namespace
    {
        const char* const kCategory = "TCPSocketServer";
        constexpr size_t kReadSize = 8192;
        constexpr int kBacklog = 128;
        constexpr size_t kMaxGather = 256;
        constexpr int kMaxDrain = 16;
        constexpr std::chrono::milliseconds kStopPause{500};
        // After a failed accept (say, out of descriptors) the next one waits this long instead of spinning.
        constexpr std::chrono::milliseconds kAcceptRetry{100};
        using Strand = asio::strand<asio::io_context::executor_type>;
    }

    // The listening socket, the I/O context and its threads. Pending accepts refer to the listener by
    // pointer: cancel() joins the threads and destroys the context, with its pending handlers, before the
    // listener goes. Accepts start and complete on m_acceptStrand.
    template <typename T>
    class TCPSocketServer<T>::Listener
    {
    public:
        Listener(TCPSocketServer& server, int port, int threads)
            : m_threads(threads),
              m_ioContext(std::make_unique<asio::io_context>(std::max(threads, 1))),
              m_acceptStrand(std::make_unique<Strand>(asio::make_strand(*m_ioContext))),
              m_acceptor(std::make_unique<tcp::acceptor>(*m_acceptStrand)),
              m_retryTimer(std::make_unique<asio::steady_timer>(*m_acceptStrand)),
              m_server(server)
        {
            error_code error;
            const char* failedStep = nullptr;
            if (m_acceptor->open(tcp::v4(), error))
                failedStep = "open";
            else if (m_acceptor->set_option(tcp::acceptor::reuse_address(true), error))
                failedStep = "set_option";
            // Every IPv4 interface, whatever host text the server was given.
            else if (m_acceptor->bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), error))
                failedStep = "bind";
            else if (m_acceptor->listen(kBacklog, error))
                failedStep = "listen";
            if (failedStep)
            {
                m_failure = true;
                m_setupError = std::string(failedStep) + ": " + error.message();
                VELTRANO_LOG(4, kCategory, "Connection error " << error.value() << " : " << m_setupError);
            }
        }

        ~Listener()
        {
            joinThreads();
            VELTRANO_LOG(1, kCategory, "Listener deconstructed");
        }

        int threads() const { return m_threads; }
        const std::string& setupError() const { return m_setupError; }
        bool isConnected() const { return m_running; }
        bool isConnectionFailure() const { return m_failure; }

        bool startAndRun()
        {
            asio::dispatch(*m_acceptStrand, [this] { doAccept(); });
            m_ioThreads.reserve(m_ioThreads.size() + size_t(m_threads));
            for (int i = 0; i < m_threads; ++i)
                m_ioThreads.emplace_back([this, owner = LogOwner::current()] {
                    LogOwner::Scope scope(owner);
                    Detail::runIoContext(*m_ioContext, this, kCategory);
                });
            m_running = true;
            return m_running;
        }

        // Asks every session to stop reading.
        void stopSessions()
        {
            m_running = false;
            std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
            for (const auto& session : m_server.m_sessions)
                session->stop();
        }

        // Asks every session to stop reading and waits 500 ms; false, with a warning, when the listed
        // sessions changed meanwhile.
        bool stop()
        {
            const size_t noted = m_server.connectedClients();
            stopSessions();
            std::this_thread::sleep_for(kStopPause);
            size_t stopped = 0;
            {
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                for (const auto& session : m_server.m_sessions)
                    stopped += session->stopFlag() ? 1 : 0;
            }
            if (stopped != noted)
            {
                VELTRANO_LOG(3, "", "Error while closing the sessions");
                return false;
            }
            return true;
        }

        // Stops the context, joins the threads (once they return no handler runs), then destroys the acceptor
        // and the context; the pending operations go with the context and release the sessions they held.
        void cancel()
        {
            m_ioContext->stop();
            joinThreads();
            // A client accepted after the server dropped its sessions (between that and the stop above) holds a
            // socket of this context: it goes before the context.
            {
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                m_server.m_sessions.clear();
            }
            // Everything bound to the context goes before it.
            m_retryTimer.reset();
            m_acceptor.reset();
            m_acceptStrand.reset();
            m_ioContext.reset();
        }

        asio::io_context& context() { return *m_ioContext; }

    private:
        void joinThreads()
        {
            for (std::thread& thread : m_ioThreads)
                if (thread.joinable())
                    thread.join();
            m_ioThreads.clear();
        }

        void doAccept()
        {
            Strand strand = asio::make_strand(*m_ioContext);
            m_acceptor->async_accept(strand, [this, strand](const error_code& error, tcp::socket socket) {
                onAccept(error, std::move(socket), strand);
            });
        }

        void onAccept(const error_code& error, tcp::socket socket, const Strand& strand)
        {
            if (error)
            {
                fail(error, "accept");
                if (error == asio::error::operation_aborted)
                    return;
                m_retryTimer->expires_after(kAcceptRetry);
                m_retryTimer->async_wait([this](const error_code& timerError) {
                    if (!timerError)
                        doAccept();
                });
                return;
            }
            error_code endpointError;
            const tcp::endpoint peer = socket.remote_endpoint(endpointError);
            if (endpointError)
            {
                // A client that connects and resets at once, again and again, must not flood the log.
                m_server.logSource().log(3, "clients whose address could not be read",
                                         "Dropped a client whose address could not be read: " +
                                             endpointError.message());
            }
            else
            {
                const std::string address = peer.address().to_string() + ":" + std::to_string(peer.port());
                m_server.logSource().logAbout(2, "connections established", address,
                                              "Connection established from client " + address);
                auto session = std::make_shared<ServerSession>(m_server, std::move(socket), strand, address);
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                m_server.m_sessions.push_back(session);
                session->run();
            }
            doAccept();
        }

        // A failed accept (the server's own descriptors running out, say) can repeat with every connection.
        void fail(const error_code& error, const char* operation)
        {
            if (error == asio::error::operation_aborted)
                VELTRANO_LOG(3, kCategory, "Igonre error (client already closed)");
            else
                m_server.logSource().log(4, "failed accepts",
                                         "Connection error " + std::to_string(error.value()) + " : " + operation +
                                             ": " + error.message(),
                                         error.value());
        }

        const int m_threads;
        std::atomic<bool> m_running{false};
        std::atomic<bool> m_failure{false};
        std::unique_ptr<asio::io_context> m_ioContext;
        std::vector<std::thread> m_ioThreads;
        std::unique_ptr<Strand> m_acceptStrand;
        std::unique_ptr<tcp::acceptor> m_acceptor;
        std::unique_ptr<asio::steady_timer> m_retryTimer;
        std::string m_setupError;  // set by the constructor only
        TCPSocketServer& m_server;
    };

    // One accepted client. Held by the session list and by its pending operations; every operation on its
    // socket starts and completes on its strand.
    template <typename T>
    class TCPSocketServer<T>::ServerSession : public std::enable_shared_from_this<ServerSession>
    {
    public:
        ServerSession(TCPSocketServer& server, tcp::socket socket, Strand strand, std::string address)
            : m_socket(std::move(socket)), m_strand(std::move(strand)), m_address(std::move(address)),
              m_server(server)
        {
            m_readBuffer.fill(0);
        }

        ~ServerSession() { m_server.logSource().logAbout(1, "sessions ended", m_address, "Session deconstructed"); }

        // Called once, before anything else can reach the socket.
        void run()
        {
            error_code ignored;
            m_socket.set_option(asio::socket_base::keep_alive(true), ignored);
            m_socket.set_option(tcp::no_delay(true), ignored);
            m_socket.non_blocking(true, ignored);
            asio::dispatch(m_strand, [self = this->shared_from_this()] { self->startRead(); });
        }

        void stop() { m_stop = true; }
        bool stopFlag() const { return m_stop; }

        // What waits for the client, as the cap counts it.
        size_t outgoingBytes() const
        {
            std::lock_guard<std::mutex> lock(m_outgoingMutex);
            return m_ended ? 0 : m_outgoingBytes;
        }

        void sendMessage(T message)
        {
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                if (m_ended)
                    return;
                const size_t cost = Detail::queuedCost(message);
                if (m_outgoingBytes > 0 && m_outgoingBytes + cost > BoundedOutgoingQueue::kMaxQueuedBytes)
                {
                    // Called with the session list locked: the session ends on its strand. What is being
                    // written stays until its write completes.
                    m_ended = true;
                    dropQueuedLocked();
                    asio::post(m_strand, [self = this->shared_from_this()] { self->closeOverflowed(); });
                    return;
                }
                m_outgoingBytes += cost;
                m_outgoing.push_back(std::move(message));
                if (m_writing)
                    return;
                m_writing = true;
            }
            asio::dispatch(m_strand, [self = this->shared_from_this()] { self->startWrite(); });
        }

    private:
        void startRead()
        {
            m_socket.async_read_some(asio::buffer(m_readBuffer),
                                     [self = this->shared_from_this()](const error_code& error, size_t count) {
                                         self->onRead(error, count);
                                     });
        }

        static bool isLeaving(const error_code& error)
        {
            return error == asio::error::eof || error == asio::error::connection_reset;
        }

        void onRead(const error_code& error, size_t count)
        {
            if (isLeaving(error))
                return leave(error.message());
            if (error == asio::error::operation_aborted)
                return;
            if (error)
                logReadError(error);
            else
                deliver(count);
            // While reads fill the buffer more has probably arrived: it is taken at once, each read one
            // message, before the next asynchronous read. A short read means the socket was drained.
            size_t last = error ? 0 : count;
            for (int i = 0; i < kMaxDrain && last == kReadSize && !m_stop; ++i)
            {
                error_code drainError;
                const size_t more = m_socket.read_some(asio::buffer(m_readBuffer), drainError);
                if (drainError == asio::error::would_block)
                    break;
                if (isLeaving(drainError))
                    return leave(drainError.message());
                if (drainError)
                {
                    logReadError(drainError);
                    break;
                }
                deliver(more);
                last = more;
            }
            if (!m_stop)
                startRead();
        }

        void logReadError(const error_code& error)
        {
            m_server.logSource().logAbout(4, "failed reads", m_address,
                                          "Connection error " + std::to_string(error.value()) +
                                              " : : " + error.message() + " (client " + m_address + ")",
                                          error.value());
        }

        // With m_outgoingMutex held: what waits goes; messages of a write in flight stay until it completes.
        void dropQueuedLocked()
        {
            const size_t keep = m_writing ? std::min(m_inFlight, m_outgoing.size()) : 0;
            for (size_t i = keep; i < m_outgoing.size(); ++i)
                m_outgoingBytes -= Detail::queuedCost(m_outgoing[i]);
            m_outgoing.erase(m_outgoing.begin() + std::ptrdiff_t(keep), m_outgoing.end());
            // A deque keeps its blocks after an erase; what a client leaves behind must go with it.
            if (m_outgoing.empty())
                std::deque<T>().swap(m_outgoing);
        }

        void deliver(size_t count)
        {
            auto payload = std::make_shared<const T>(Detail::payloadFrom<T>(m_readBuffer.data(), count));
            Detail::emitGuarded(kCategory, m_server.signalReceived, std::move(payload));
        }

        // Too much waited for the client: it is closed, logged with its address, and leaves.
        void closeOverflowed()
        {
            m_server.logSource().logAbout(3, "clients closed for what waited for them", m_address,
                                          "Closing the connection of client " + m_address + ": more than " +
                                              std::to_string(BoundedOutgoingQueue::kMaxQueuedBytes) +
                                              " bytes would wait for it");
            m_stop = true;
            m_closedHere = true;
            error_code ignored;
            m_socket.close(ignored);
            leave("closed by the server");
        }

        // The client has gone: what waited for it goes, and it is announced before the list is touched, so
        // slots still count it.
        void leave(const std::string& reason)
        {
            if (m_left)
                return;
            m_left = true;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                m_ended = true;
                dropQueuedLocked();
            }
            m_server.logSource().logAbout(2, "clients that left", m_address,
                                          "Client " + m_address + " left: " + reason);
            Detail::emitGuarded(kCategory, m_server.signalClientStateChanged, false);
            m_server.removeSession(this);
        }

        void startWrite()
        {
            std::vector<asio::const_buffer> buffers;
            asio::const_buffer single;
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                if (m_outgoing.empty())
                {
                    m_writing = false;
                    return;
                }
                count = m_inFlight = std::min(m_outgoing.size(), kMaxGather);
                if (count == 1)
                    single = asio::const_buffer(Detail::payloadData(m_outgoing.front()), m_outgoing.front().size());
                else
                    for (size_t i = 0; i < count; ++i)
                        buffers.emplace_back(Detail::payloadData(m_outgoing[i]), m_outgoing[i].size());
            }
            auto onSent = [self = this->shared_from_this()](const error_code& error, size_t) {
                self->onMessageSent(error);
            };
            if (count == 1)
                asio::async_write(m_socket, single, std::move(onSent));
            else
                asio::async_write(m_socket, std::move(buffers), std::move(onSent));
        }

        // A failed write ends the connection: the client is gone or unreachable, and every later write would
        // fail alike. It is logged (within the limit) and the client leaves.
        void onMessageSent(const error_code& error)
        {
            std::vector<std::shared_ptr<const T>> sent;
            bool more = false;
            // A write that the server's own close ended is no failure to report; one that failed after the client
            // left still tells what became of the bytes.
            const bool failed = error && !m_closedHere;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                for (size_t i = 0; i < m_inFlight && !m_outgoing.empty(); ++i)
                {
                    m_outgoingBytes -= Detail::queuedCost(m_outgoing.front());
                    if (!error)
                        sent.push_back(std::make_shared<const T>(std::move(m_outgoing.front())));
                    m_outgoing.pop_front();
                }
                m_inFlight = 0;
                if (error)
                {
                    m_ended = true;
                    dropQueuedLocked();
                }
                more = !m_outgoing.empty();
                if (!more)
                    m_writing = false;
            }
            if (failed)
            {
                m_server.logSource().logAbout(4, "failed writes", m_address,
                                              "Connection error " + std::to_string(error.value()) + ": " +
                                                  error.message() + " (client " + m_address + ")",
                                              error.value());
                m_stop = true;
                m_closedHere = true;
                error_code ignored;
                m_socket.close(ignored);
                leave(error.message());
            }
            if (more)
                startWrite();
            for (auto& message : sent)
                Detail::emitGuarded(kCategory, m_server.signalSent, std::move(message));
        }

        tcp::socket m_socket;
        std::array<char, kReadSize> m_readBuffer;
        Strand m_strand;
        const std::string m_address;  // the client's, read at the accept
        std::atomic<bool> m_stop{false};
        mutable std::mutex m_outgoingMutex;
        std::deque<T> m_outgoing;  // guarded by m_outgoingMutex
        size_t m_outgoingBytes = 0;  // guarded by m_outgoingMutex: what m_outgoing costs (queuedCost)
        bool m_ended = false;  // guarded by m_outgoingMutex: the client left or is being closed; nothing queues
        bool m_left = false;         // only on the strand: the client was announced as leaving
        bool m_closedHere = false;   // only on the strand: the server closed the socket itself
        bool m_writing = false;    // guarded by m_outgoingMutex: a write start is posted or a write is in flight
        size_t m_inFlight = 0;     // guarded by m_outgoingMutex: messages at the queue's head being written
        TCPSocketServer& m_server;
    };

    template <typename T>
    TCPSocketServer<T>::TCPSocketServer(const std::string& host, int port, int threads)
        : ServerConnectionBase<T>(kCategory), m_listener(std::make_shared<Listener>(*this, port, threads)),
          m_host(host), m_port(port)
    {
    }

    template <typename T>
    TCPSocketServer<T>::~TCPSocketServer()
    {
        // No pause as stop() makes: joining the I/O threads below is the whole wait.
        m_listener->stopSessions();
        {
            std::lock_guard<std::mutex> lock(m_sessionsMutex);
            m_sessions.clear();
        }
        m_listener->cancel();
        VELTRANO_LOG(1, kCategory, "TCPSocketServer deconstructed");
        m_listener.reset();
    }

    template <typename T>
    void TCPSocketServer<T>::sendMessage(T message)
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        if (m_sessions.empty())
            return;
        for (size_t i = 0; i + 1 < m_sessions.size(); ++i)
            m_sessions[i]->sendMessage(message);
        m_sessions.back()->sendMessage(std::move(message));
    }

    template <typename T>
    bool TCPSocketServer<T>::run()
    {
        if (m_listener->isConnectionFailure())
        {
            VELTRANO_LOG(4, kCategory, "Cannot run: the listening socket on port " << m_port << " was not set up");
            return false;
        }
        if (m_listener->threads() < 1)
        {
            VELTRANO_LOG(4, kCategory, "Cannot run with " << m_listener->threads() << " I/O threads");
            return false;
        }
        return m_listener->startAndRun();
    }

    template <typename T>
    bool TCPSocketServer<T>::stop()
    {
        VELTRANO_LOG(1, kCategory, "Stopping");
        m_listener->stop();
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        for (const auto& session : m_sessions)
            session->stop();
        return true;
    }

    template <typename T>
    bool TCPSocketServer<T>::isRunning() const
    {
        return m_listener->isConnected();
    }

    template <typename T>
    size_t TCPSocketServer<T>::connectedClients() const
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        return m_sessions.size();
    }

    template <typename T>
    bool TCPSocketServer<T>::outgoingQueueFull() const
    {
        return BoundedOutgoingQueue::fullAt(outgoingBytes());
    }

    template <typename T>
    size_t TCPSocketServer<T>::outgoingBytes() const
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        size_t most = 0;
        for (const auto& session : m_sessions)
            most = std::max(most, session->outgoingBytes());
        return most;
    }

    template <typename T>
    std::string TCPSocketServer<T>::setupError() const
    {
        return m_listener->setupError();
    }

    template <typename T>
    std::string TCPSocketServer<T>::address() const
    {
        return m_host.get() + ":" + std::to_string(m_port);
    }

    template <typename T>
    bool TCPSocketServer<T>::isReadyToRun() const
    {
        return !m_listener->isConnectionFailure();
    }

    template <typename T>
    void TCPSocketServer<T>::removeSession(const ServerSession* session)
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                        [session](const auto& listed) { return listed.get() == session; }),
                         m_sessions.end());
    }

    template <typename T>
    ConnectionBlueprint<T> TCPSocketServer<T>::blueprint()
    {
        return ConnectionSettings::serverBlueprint<TCPSocketServer<T>, T>("TCP Socket Server", "TCPSocketServer");
    }

    template class TCPSocketServer<std::string>;
    template class TCPSocketServer<ByteBuffer>;
}
