// The WebSocket server: a listener that accepts on one I/O context run by the configured threads, and one
// session per accepted client. Every session runs on the executor of its socket: its own strand when the
// context has several threads, the context's executor when it has one (which serialises as well, without a
// strand's cost per handler). The opening handshake, every read, the control-frame callback, every write
// start and every write completion run there, so no two threads ever touch one stream. Lock order: the
// sessions mutex, then a session's outgoing mutex; neither is held while a signal is emitted.
#include "Stream/network/WebsocketServer.h"

#include "Stream/network/ConnectionSettings_p.h"
#include "Stream/network/PayloadBytes.h"
#include "Stream/network/StagedStream_p.h"
#include "Stream/network/WebsocketServerIdleTime_p.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace Veltrano::Network
{
    namespace
    {
        namespace net = boost::asio;
        namespace beast = boost::beast;
        namespace websocket = beast::websocket;
        using tcp = net::ip::tcp;
        using beast::error_code;
        // A session's socket runs on its strand or on the context's executor (see above), named by its
        // concrete type: every operation then goes straight to it instead of through a type-erased executor.
        using ContextExecutor = net::io_context::executor_type;
        using Strand = net::strand<ContextExecutor>;
        template <typename Executor>
        using SocketOn = net::basic_stream_socket<tcp, Executor>;

        const char* const kCategory = "WebsocketServer";
        constexpr size_t kMaxMessageBytes = 1073741824;
        constexpr size_t kWriteChunkBytes = 64 * 1024;
        // The library's suggested server timeouts: handshakes within 30 s, and an idle client is pinged after
        // half the idle time and dropped when the rest also passes in silence.
        const websocket::stream_base::timeout kSuggestedTimeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        std::atomic<std::chrono::milliseconds> s_idleTime{
            std::chrono::duration_cast<std::chrono::milliseconds>(kSuggestedTimeouts.idle_timeout)};
        // A persistent accept error (no descriptors left, say) must not make the listener spin.
        constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

        void logSlotException(const char* what)
        {
            VELTRANO_LOG(4, kCategory, "Caught unhandled exception in thread: " << what);
        }
    }

    // ---------------------------------------------------------------------------------------------------
    // Listener: owns the I/O context, the acceptor and the I/O threads.

    template <typename T>
    class WebsocketServer<T>::Listener : public std::enable_shared_from_this<Listener>
    {
    public:
        Listener(WebsocketServer& server, const std::string& host, int port, int threads)
            : m_ioc(std::make_unique<net::io_context>(threads > 0 ? threads : 1)),
              m_acceptor(std::make_unique<tcp::acceptor>(*m_ioc)),
              m_retryTimer(std::make_unique<net::steady_timer>(*m_ioc)),
              m_server(server),
              m_threads(threads)
        {
            // Raises boost::system::system_error (invalid argument) for anything but a numeric address.
            const net::ip::address address = net::ip::make_address(host);
            const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
            error_code ec;
            m_acceptor->open(endpoint.protocol(), ec);
            if (ec)
            {
                setupFailed(ec, "open");
                return;
            }
            m_acceptor->set_option(net::socket_base::reuse_address(true), ec);
            if (ec)
            {
                setupFailed(ec, "set_option_reuse_address");
                return;
            }
            m_acceptor->bind(endpoint, ec);
            if (ec)
            {
                setupFailed(ec, "bind");
                return;
            }
            m_acceptor->listen(128, ec);
            if (ec)
                setupFailed(ec, "listen");
        }

        ~Listener()
        {
            joinThreads();
            VELTRANO_LOG(1, kCategory, "Listener deconstructed");
        }

        bool startAndRun()
        {
            if (m_connectionFailure)
            {
                VELTRANO_LOG(4, kCategory, "Cannot run the server on " << m_server.address()
                                                                      << ": its listening socket is not set up");
                return false;
            }
            if (m_threads < 1)
            {
                VELTRANO_LOG(4, kCategory, "Cannot run the server on " << m_server.address() << " with "
                                                                      << m_threads << " I/O threads");
                return false;
            }
            if (m_ioThreads.empty())
            {
                m_work.emplace(m_ioc->get_executor());
                doAccept();
                m_ioThreads.reserve(static_cast<size_t>(m_threads));
                for (int i = 0; i < m_threads; ++i)
                    m_ioThreads.emplace_back([this] { runContext(); });
            }
            m_running = true;
            return m_running;
        }

        void doAccept()
        {
            // The accepted socket's executor is the executor of its session.
            if (m_threads == 1)
                m_acceptor->async_accept(m_ioc->get_executor(),
                                         beast::bind_front_handler(&Listener::template onAccept<ContextExecutor>,
                                                                   this->shared_from_this()));
            else
                m_acceptor->async_accept(net::make_strand(*m_ioc),
                                         beast::bind_front_handler(&Listener::template onAccept<Strand>,
                                                                   this->shared_from_this()));
        }

        template <typename Executor>
        void onAccept(error_code ec, SocketOn<Executor> socket)
        {
            if (ec)
            {
                fail(ec, "accept");
                if (ec == net::error::operation_aborted)
                    return;
                m_retryTimer->expires_after(kAcceptRetryDelay);
                m_retryTimer->async_wait([self = this->shared_from_this()](error_code waitError) {
                    if (!waitError)
                        self->doAccept();
                });
                return;
            }
            error_code endpointError;
            const tcp::endpoint peer = socket.remote_endpoint(endpointError);
            if (endpointError)
            {
                // Gone before we could even see who it was: nobody to announce, nothing to serve.
                VELTRANO_LOG(3, kCategory, "Dropped an accepted client whose address cannot be read: "
                                               << endpointError.message());
                socket.close(endpointError);
                doAccept();
                return;
            }
            // Every write is a whole frame or a gathered run of them: waiting for the previous segment's
            // acknowledgement (which a client that only listens delays) would hold a frame back for
            // milliseconds.
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            const std::string host = peer.address().to_string();
            const int port = peer.port();
            VELTRANO_LOG(2, kCategory, "Connection established from client " << host << ":" << port);

            // Listed before it is announced: what a slot or another thread broadcasts from the announcement
            // on (the first packets of a stream, say) waits in its queue for the handshake. Until it is
            // admitted, connectedClients() does not count it.
            auto session = std::make_shared<Session<Executor>>(m_server, std::move(socket), host, port);
            {
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                m_server.m_sessions.push_back(session);
            }
            bool refused = false;
            m_server.announce(true, host, port, &refused);
            if (refused)
            {
                m_server.unlist(session.get());
                session->refuse();
            }
            else
            {
                session->admit();
                session->run();
            }
            doAccept();
        }

        void fail(error_code ec, const char* operation)
        {
            if (ec == websocket::error::closed || ec == net::error::operation_aborted)
                VELTRANO_LOG(3, kCategory, "Ignore error (connection closed already)");
            else
                VELTRANO_LOG(ec == net::error::address_in_use ? 3 : 4, kCategory,
                             "Connection error " << ec.value() << " : " << operation << ": " << ec.message());
        }

        bool stop()
        {
            m_running = false;
            const size_t noted = m_server.connectedClients();
            size_t stopped = 0;
            {
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                for (const auto& session : m_server.m_sessions)
                {
                    session->stop();
                    if (session->stopFlag() && session->isAdmitted())
                        ++stopped;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (stopped != noted)
                VELTRANO_LOG(3, "", "Error while closing the sessions");
            return stopped == noted;
        }

        // First half of the shutdown: no handler runs any more once this returns.
        void stopThreads()
        {
            m_running = false;
            m_work.reset();
            m_ioc->stop();
            joinThreads();
        }

        // Second half: the context is destroyed only after every thread that ran it was joined. Pending
        // operations go with it and release the sessions they held.
        void cancel()
        {
            stopThreads();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            m_retryTimer.reset();
            m_acceptor.reset();
            m_ioc.reset();
        }

        bool isConnected() const { return m_running; }
        bool isConnectionFailure() const { return m_connectionFailure; }

    private:
        void setupFailed(error_code ec, const char* operation)
        {
            fail(ec, operation);
            m_connectionFailure = true;
        }

        void runContext()
        {
            // A throwing handler must not end the thread: the others would have to carry its sessions.
            for (;;)
            {
                try
                {
                    m_ioc->run();
                    return;
                }
                catch (const std::exception& e)
                {
                    logSlotException(e.what());
                }
                catch (...)
                {
                    logSlotException("unknown exception");
                }
            }
        }

        void joinThreads()
        {
            for (std::thread& thread : m_ioThreads)
                if (thread.joinable())
                    thread.join();
        }

        std::unique_ptr<net::io_context> m_ioc;
        std::unique_ptr<tcp::acceptor> m_acceptor;
        std::unique_ptr<net::steady_timer> m_retryTimer;
        std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work;
        WebsocketServer& m_server;
        const int m_threads;
        std::vector<std::thread> m_ioThreads;
        std::atomic<bool> m_running{false};
        std::atomic<bool> m_connectionFailure{false};
    };

    // ---------------------------------------------------------------------------------------------------
    // ServerSession: one accepted client, as the server lists it; Session below says which thread calls what.

    template <typename T>
    class WebsocketServer<T>::ServerSession
    {
    public:
        virtual ~ServerSession() = default;

        virtual void sendMessage(T message) = 0;
        virtual void stop() = 0;
        virtual bool stopFlag() const = 0;
        virtual bool isAdmitted() const = 0;
        virtual const std::string& host() const = 0;
        virtual int port() const = 0;
    };

    // Session: an accepted client on its socket's executor.

    template <typename T>
    template <typename Executor>
    class WebsocketServer<T>::Session : public ServerSession, public std::enable_shared_from_this<Session<Executor>>
    {
    public:
        Session(WebsocketServer& server, SocketOn<Executor>&& socket, std::string host, int port)
            : m_server(server), m_ws(std::move(socket)), m_idleTimer(m_ws.get_executor()),
              m_idleHalf(Detail::websocketServerIdleTime() / 2), m_host(std::move(host)), m_port(port)
        {
            m_ws.binary(Detail::isBinaryPayload<T>);
            m_ws.read_message_max(kMaxMessageBytes);
            // One frame per message, written (and masked, on the client) in large pieces: every write
            // operation costs a trip through the session's executor, which 4 KiB frames would pay many times
            // per message.
            m_ws.auto_fragment(false);
            m_ws.write_buffer_bytes(kWriteChunkBytes);
        }

        ~Session() override { VELTRANO_LOG(1, kCategory, "ServerSession deconstructed"); }

        void run()
        {
            net::dispatch(m_ws.get_executor(), [self = this->shared_from_this()] { self->start(); });
        }

        void sendMessage(T message) override
        {
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended)
                    return;
                m_queue.push_back(std::move(message));
                if (!m_open || m_writing)
                    return;
                m_writing = true;
                // From a slot of this session (an echo, say) the write starts at once, after the lock is
                // released; from any other thread it is handed to the strand.
                if (!m_ws.get_executor().running_in_this_thread())
                {
                    net::post(m_ws.get_executor(), [self = this->shared_from_this()] { self->writeNext(); });
                    return;
                }
            }
            writeNext();
        }

        void stop() override { m_stop = true; }
        bool stopFlag() const override { return m_stop; }

        // Under the sessions mutex or on the accepting thread.
        void admit() { m_admitted = true; }
        bool isAdmitted() const override { return m_admitted; }

        // A slot refused the client before any WebSocket byte was exchanged: the socket goes at once, and so
        // does whatever was queued for it. Its shutdown errors do not matter.
        void refuse()
        {
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                m_ended = true;
                m_queue.clear();
            }
            error_code ignored;
            auto& socket = m_ws.next_layer().next_layer();
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        const std::string& host() const override { return m_host; }
        int port() const override { return m_port; }

    private:
        // On the strand.
        void start()
        {
            // The stream keeps the handshake limits; the idle rule is kept here (see onIdleTimer).
            websocket::stream_base::timeout limits = kSuggestedTimeouts;
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            m_ws.set_option(limits);
            m_ws.control_callback([this](websocket::frame_type kind, beast::string_view) { onControl(kind); });
            m_ws.async_accept(beast::bind_front_handler(&Session::onAccept, this->shared_from_this()));
        }

        void onAccept(error_code ec)
        {
            if (ec)
            {
                fail(ec, "accept");
                end();
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                m_open = true;
                // Broadcasts that came during the handshake have waited for it.
                if (!m_queue.empty() && !m_writing)
                {
                    m_writing = true;
                    net::post(m_ws.get_executor(), [self = this->shared_from_this()] { self->writeNext(); });
                }
            }
            doRead();
            m_idleWindowStart = m_readStarted;
            armIdleTimer(m_idleWindowStart + m_idleHalf);
        }

        void doRead()
        {
            m_readStarted = std::chrono::steady_clock::now();
            m_ws.async_read(m_buffer, beast::bind_front_handler(&Session::onRead, this->shared_from_this()));
        }

        // The stream itself would restart an idle timer at every read, which costs a timer cancellation, a
        // handler and a system call per message. The same rule is kept with one timer that only moves when it
        // fires: it stands half the idle time after the latest read start; when it fires with no read started
        // meanwhile, the client is pinged, and when it fires again without a byte having come since, the
        // connection is timed out. A byte arriving (into a message or as a control frame) lets it ping again.
        // On the strand, like every use of the members it reads.
        void armIdleTimer(std::chrono::steady_clock::time_point when)
        {
            m_idleActivitySeen = idleActivity();
            m_idleTimer.expires_at(when);
            m_idleTimer.async_wait([weak = this->weak_from_this()](error_code ec) {
                if (auto self = weak.lock(); self && !ec)
                    self->onIdleTimer();
            });
        }

        void onIdleTimer()
        {
            if (m_timedOut)
                return;
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended)
                    return;
            }
            if (m_readStarted != m_idleWindowStart)
            {
                m_idleWindowStart = m_readStarted;
                m_idlePings = 0;
                armIdleTimer(m_idleWindowStart + m_idleHalf);
                return;
            }
            if (idleActivity() != m_idleActivitySeen)
                m_idlePings = 0;
            if (m_idlePings < 1)
            {
                ++m_idlePings;
                if (!m_idlePinging)
                {
                    m_idlePinging = true;
                    m_ws.async_ping({}, [self = this->shared_from_this()](error_code) { self->m_idlePinging = false; });
                }
                m_idleWindowStart = m_readStarted;
                armIdleTimer(std::chrono::steady_clock::now() + m_idleHalf);
                return;
            }
            // The pending read ends with the stream's own time-out error (see onRead).
            m_timedOut = true;
            error_code ignored;
            m_ws.next_layer().next_layer().close(ignored);
        }

        // Grows with every byte the stream hands over: completed messages, control frames and the part of a
        // message read so far.
        size_t idleActivity() const { return m_arrivals + m_buffer.size(); }

        void onRead(error_code ec, size_t)
        {
            ++m_arrivals;
            if (m_timedOut)
                ec = beast::error::timeout;
            if (ec)
            {
                if (ec == websocket::error::closed)
                    VELTRANO_LOG(1, kCategory, "Connection closed gracefully");
                else if (ec == websocket::error::message_too_big)
                    VELTRANO_LOG(4, kCategory,
                                 "Message size exceeded maximum limit of " << kMaxMessageBytes << " bytes");
                else if (ec == net::error::operation_aborted || ec == net::error::connection_reset)
                    VELTRANO_LOG(4, kCategory, "Connection error: " << ec.value() << " - " << ec.message());
                else
                    fail(ec, "read");
                end();
                return;
            }
            if (m_buffer.size() > 0)
            {
                auto payload = std::make_shared<const T>(m_buffer.take());
                try
                {
                    m_server.signalReceived.emitSignal(std::move(payload));
                }
                catch (const std::exception& e)
                {
                    logSlotException(e.what());
                }
                catch (...)
                {
                    logSlotException("unknown exception");
                }
            }
            if (!m_stop)
                doRead();
        }

        // Called by the stream during a read, on the strand. Pings are answered by the stream itself.
        void onControl(websocket::frame_type kind)
        {
            ++m_arrivals;
            if (kind != websocket::frame_type::close)
                return;
            VELTRANO_LOG(2, kCategory, "Connection closed from client " << m_host << ":" << m_port);
            end();
        }

        // On the strand; m_writing is set for this call.
        void writeNext()
        {
            bool moreFollows = false;
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended || m_queue.empty())
                {
                    m_writing = false;
                    return;
                }
                // The message in flight leaves the queue, so that ending the session can drop the queue
                // while the stream still reads these bytes.
                m_inFlight = std::move(m_queue.front());
                m_queue.pop_front();
                // Another message waits: this one's frame may wait in the layer for the next one's.
                moreFollows = !m_queue.empty();
            }
            if (moreFollows)
                m_ws.next_layer().holdNextWrite();
            m_ws.async_write(net::buffer(Detail::payloadData(m_inFlight), Detail::payloadSize(m_inFlight)),
                             beast::bind_front_handler(&Session::onMessageSent, this->shared_from_this()));
        }

        void onMessageSent(error_code ec, size_t)
        {
            if (ec)
            {
                fail(ec, "write");
                end();
                std::lock_guard<std::mutex> lock(m_outMutex);
                m_writing = false;
                return;
            }
            writeNext();
        }

        void fail(error_code ec, const char* operation)
        {
            if (ec == websocket::error::closed || ec == net::error::operation_aborted)
                VELTRANO_LOG(1, kCategory, "Igonre error (connection closed already)");
            else
                VELTRANO_LOG(4, kCategory,
                             "Connection error " << ec.value() << " : " << operation << ": " << ec.message());
        }

        // Whatever ends a session ends it here, once: the queue goes, and a listed session is unlisted and
        // then announced as leaving (so a slot already sees it gone). On the strand. Whoever unlists a session
        // announces it, here or in the server's destructor, so it is announced once.
        void end()
        {
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended)
                    return;
                m_ended = true;
                m_queue.clear();
            }
            m_idleTimer.cancel();
            if (m_server.unlist(this))
                m_server.announce(false, m_host, m_port, nullptr);
        }

        WebsocketServer& m_server;
        websocket::stream<Detail::StagedStream<SocketOn<Executor>>> m_ws;
        net::steady_timer m_idleTimer;
        const std::chrono::milliseconds m_idleHalf;
        Detail::PayloadReadBuffer<T> m_buffer;  // only on the strand
        const std::string m_host;
        const int m_port;
        std::atomic<bool> m_stop{false};
        std::atomic<bool> m_admitted{false};

        std::mutex m_outMutex;
        std::deque<T> m_queue;  // guarded by m_outMutex
        bool m_open = false;    // guarded by m_outMutex: the handshake is done, writes may start
        bool m_writing = false; // guarded by m_outMutex: a write is in flight or about to start
        bool m_ended = false;   // guarded by m_outMutex: nothing is queued any more
        T m_inFlight;           // only on the strand

        // Only on the strand: the idle rule (see armIdleTimer).
        std::chrono::steady_clock::time_point m_readStarted;
        std::chrono::steady_clock::time_point m_idleWindowStart;
        size_t m_arrivals = 0;
        size_t m_idleActivitySeen = 0;
        int m_idlePings = 0;
        bool m_idlePinging = false;
        bool m_timedOut = false;
    };

    // ---------------------------------------------------------------------------------------------------

    std::chrono::milliseconds Detail::websocketServerIdleTime()
    {
        return s_idleTime.load();
    }

    std::chrono::milliseconds Detail::setWebsocketServerIdleTime(std::chrono::milliseconds idleTime)
    {
        return s_idleTime.exchange(idleTime);
    }

    template <typename T>
    WebsocketServer<T>::WebsocketServer(const std::string& host, int port, int threads)
        : m_listener(std::make_shared<Listener>(*this, host, port, threads)), m_host(host), m_port(port)
    {
    }

    template <typename T>
    WebsocketServer<T>::~WebsocketServer()
    {
        if (m_listener->isConnected())
            m_listener->stop();
        // No session can end on its own once the threads are joined, so the announcements below are the
        // only ones, and they run without a lock: their slots may call this server.
        m_listener->stopThreads();
        std::vector<std::shared_ptr<ServerSession>> sessions;
        {
            std::lock_guard<std::mutex> lock(m_sessionsMutex);
            sessions.swap(m_sessions);
        }
        for (const auto& session : sessions)
            announce(false, session->host(), session->port(), nullptr);
        sessions.clear();
        m_listener->cancel();
        VELTRANO_LOG(1, kCategory, "Webserver deconstructed");
        m_listener.reset();
    }

    template <typename T>
    void WebsocketServer<T>::sendMessage(T message)
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        if (m_sessions.empty())
            return;
        for (size_t i = 0; i + 1 < m_sessions.size(); ++i)
            m_sessions[i]->sendMessage(message);
        m_sessions.back()->sendMessage(std::move(message));
    }

    template <typename T>
    bool WebsocketServer<T>::run()
    {
        return m_listener->startAndRun();
    }

    template <typename T>
    bool WebsocketServer<T>::stop()
    {
        return m_listener->stop();
    }

    template <typename T>
    bool WebsocketServer<T>::isRunning() const
    {
        return m_listener->isConnected();
    }

    template <typename T>
    size_t WebsocketServer<T>::connectedClients() const
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        size_t count = 0;
        for (const auto& session : m_sessions)
            count += session->isAdmitted();
        return count;
    }

    template <typename T>
    std::string WebsocketServer<T>::address() const
    {
        return m_host + ":" + std::to_string(m_port);
    }

    template <typename T>
    bool WebsocketServer<T>::isReadyToRun() const
    {
        return !m_listener->isConnectionFailure();
    }

    template <typename T>
    void WebsocketServer<T>::announce(bool connected, const std::string& host, int port, bool* refused)
    {
        try
        {
            signalClientConnectionChanged.emitSignal(connected, host, port, refused);
        }
        catch (const std::exception& e)
        {
            logSlotException(e.what());
        }
        catch (...)
        {
            logSlotException("unknown exception");
        }
    }

    template <typename T>
    bool WebsocketServer<T>::unlist(const ServerSession* session)
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
        {
            if (it->get() == session)
            {
                m_sessions.erase(it);
                return true;
            }
        }
        return false;
    }

    template <typename T>
    ConnectionBlueprint<T> WebsocketServer<T>::blueprint()
    {
        return ConnectionSettings::serverBlueprint<WebsocketServer<T>, T>("Websocket Server", "WebsocketServer");
    }

    template class WebsocketServer<std::string>;
    template class WebsocketServer<ByteBuffer>;
}
