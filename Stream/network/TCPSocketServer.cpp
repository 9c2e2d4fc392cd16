#include "Stream/network/TCPSocketServer.h"

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ConnectionSettings_p.h"
#include "Stream/network/SocketIo_p.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Stream/core/RateLimitedLog.h"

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
              m_summaryTimer(std::make_unique<asio::steady_timer>(*m_acceptStrand)),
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
                fail(error, failedStep);
            }
        }

        ~Listener()
        {
            joinThreads();
            VELTRANO_LOG(1, kCategory, "Listener deconstructed");
        }

        int threads() const { return m_threads; }
        bool isConnected() const { return m_running; }
        bool isConnectionFailure() const { return m_failure; }

        bool startAndRun()
        {
            asio::dispatch(*m_acceptStrand, [this] { doAccept(); });
            m_ioThreads.reserve(m_ioThreads.size() + size_t(m_threads));
            for (int i = 0; i < m_threads; ++i)
                m_ioThreads.emplace_back([this] { Detail::runIoContext(*m_ioContext, this, kCategory); });
            m_running = true;
            return m_running;
        }

        // Asks every session to stop reading and waits 500 ms; false, with a warning, when the listed
        // sessions changed meanwhile.
        bool stop()
        {
            m_running = false;
            const size_t noted = m_server.connectedClients();
            {
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                for (const auto& session : m_server.m_sessions)
                    session->stop();
            }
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

        // Stops the context, pauses, joins the threads, then destroys the acceptor and the context; the
        // pending operations go with the context and release the sessions they held.
        void cancel()
        {
            m_ioContext->stop();
            std::this_thread::sleep_for(kStopPause);
            joinThreads();
            // What was held back is not lost with the server.
            m_unreadableAddress.flush(true);
            // Everything bound to the context goes before it.
            m_summaryTimer.reset();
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
                m_unreadableAddress.log("Dropped a client whose address could not be read: " +
                                        endpointError.message());
                armSummary();
            }
            else
            {
                VELTRANO_LOG(2, kCategory, "Connection established from client " << peer.address().to_string()
                                                                                   << ":" << peer.port());
                auto session = std::make_shared<ServerSession>(m_server, std::move(socket), strand);
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                m_server.m_sessions.push_back(session);
                session->run();
            }
            doAccept();
        }

        // Once the churn pauses for a second, the count of what was held back goes out. On the accept strand.
        void armSummary()
        {
            if (m_summaryArmed || m_unreadableAddress.heldBack() == 0)
                return;
            m_summaryArmed = true;
            m_summaryTimer->expires_after(std::chrono::seconds(1));
            m_summaryTimer->async_wait([this](const error_code& timerError) {
                m_summaryArmed = false;
                if (!timerError && m_unreadableAddress.flush())
                    armSummary();
            });
        }

        void fail(const error_code& error, const char* operation)
        {
            if (error == asio::error::operation_aborted)
                VELTRANO_LOG(3, kCategory, "Igonre error (client already closed)");
            else
                VELTRANO_LOG(4, kCategory, "Connection error " << error.value() << " : " << operation << ": "
                                                               << error.message());
        }

        const int m_threads;
        std::atomic<bool> m_running{false};
        std::atomic<bool> m_failure{false};
        std::unique_ptr<asio::io_context> m_ioContext;
        std::vector<std::thread> m_ioThreads;
        std::unique_ptr<Strand> m_acceptStrand;
        std::unique_ptr<tcp::acceptor> m_acceptor;
        std::unique_ptr<asio::steady_timer> m_retryTimer;
        std::unique_ptr<asio::steady_timer> m_summaryTimer;
        bool m_summaryArmed = false;  // only on the accept strand
        RateLimitedLog m_unreadableAddress{3, kCategory, "clients whose address could not be read"};
        TCPSocketServer& m_server;
    };

    // One accepted client. Held by the session list and by its pending operations; every operation on its
    // socket starts and completes on its strand.
    template <typename T>
    class TCPSocketServer<T>::ServerSession : public std::enable_shared_from_this<ServerSession>
    {
    public:
        ServerSession(TCPSocketServer& server, tcp::socket socket, Strand strand)
            : m_socket(std::move(socket)), m_strand(std::move(strand)), m_server(server)
        {
            m_readBuffer.fill(0);
        }

        ~ServerSession() { VELTRANO_LOG(1, kCategory, "Session deconstructed"); }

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

        void sendMessage(T message)
        {
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                if (m_overflowed)
                    return;
                const size_t size = message.size();
                if (m_outgoingBytes > 0 && m_outgoingBytes + size > BoundedOutgoingQueue::kMaxQueuedBytes)
                {
                    // Called with the session list locked: the session ends on its strand. What is being
                    // written stays until its write completes.
                    m_overflowed = true;
                    for (size_t i = m_inFlight; i < m_outgoing.size(); ++i)
                        m_outgoingBytes -= m_outgoing[i].size();
                    m_outgoing.erase(m_outgoing.begin() + std::ptrdiff_t(m_inFlight), m_outgoing.end());
                    asio::post(m_strand, [self = this->shared_from_this()] { self->closeOverflowed(); });
                    return;
                }
                m_outgoingBytes += size;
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
                return leave();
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
                    return leave();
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
            VELTRANO_LOG(4, kCategory, "Connection error " << error.value() << " : : " << error.message());
        }

        void deliver(size_t count)
        {
            auto payload = std::make_shared<const T>(Detail::payloadFrom<T>(m_readBuffer.data(), count));
            Detail::emitGuarded(kCategory, m_server.signalReceived, std::move(payload));
        }

        // Too much waited for the client: it is closed, logged with its address, and leaves.
        void closeOverflowed()
        {
            error_code ignored;
            const tcp::endpoint peer = m_socket.remote_endpoint(ignored);
            VELTRANO_LOG(3, kCategory, "Closing the connection of client " << peer.address().to_string() << ":"
                                                                            << peer.port() << ": more than "
                                                                            << BoundedOutgoingQueue::kMaxQueuedBytes
                                                                            << " bytes would wait for it");
            m_stop = true;
            m_socket.close(ignored);
            leave();
        }

        // The client has gone: announced before the list is touched, so slots still count it.
        void leave()
        {
            if (m_left)
                return;
            m_left = true;
            error_code endpointError;
            m_socket.remote_endpoint(endpointError);
            VELTRANO_LOG(2, "", "TCPSocketServer" << endpointError.message());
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

        // A failed write is logged and reported nowhere else; its messages are dropped and the next ones go.
        void onMessageSent(const error_code& error)
        {
            std::vector<std::shared_ptr<const T>> sent;
            bool more = false;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                if (error && !m_overflowed)
                    VELTRANO_LOG(4, kCategory, "Connection error " << error.value() << ": " << error.message());
                for (size_t i = 0; i < m_inFlight && !m_outgoing.empty(); ++i)
                {
                    m_outgoingBytes -= m_outgoing.front().size();
                    if (!error)
                        sent.push_back(std::make_shared<const T>(std::move(m_outgoing.front())));
                    m_outgoing.pop_front();
                }
                m_inFlight = 0;
                more = !m_outgoing.empty();
                if (!more)
                    m_writing = false;
            }
            if (more)
                startWrite();
            for (auto& message : sent)
                Detail::emitGuarded(kCategory, m_server.signalSent, std::move(message));
        }

        tcp::socket m_socket;
        std::array<char, kReadSize> m_readBuffer;
        Strand m_strand;
        std::atomic<bool> m_stop{false};
        std::mutex m_outgoingMutex;
        std::deque<T> m_outgoing;  // guarded by m_outgoingMutex
        size_t m_outgoingBytes = 0;  // guarded by m_outgoingMutex: the bytes of m_outgoing
        bool m_overflowed = false;   // guarded by m_outgoingMutex: too much waited, the session is closed
        bool m_left = false;         // only on the strand: the client was announced as leaving
        bool m_writing = false;    // guarded by m_outgoingMutex: a write start is posted or a write is in flight
        size_t m_inFlight = 0;     // guarded by m_outgoingMutex: messages at the queue's head being written
        TCPSocketServer& m_server;
    };

    template <typename T>
    TCPSocketServer<T>::TCPSocketServer(const std::string& host, int port, int threads)
        : m_listener(std::make_shared<Listener>(*this, port, threads)), m_host(host), m_port(port)
    {
    }

    template <typename T>
    TCPSocketServer<T>::~TCPSocketServer()
    {
        if (isRunning())
            stop();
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
