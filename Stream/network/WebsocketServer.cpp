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
#include "Host/core/LogOwner.h"
#include "Host/core/LogSource.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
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

        // What a client does wrong is a warning; only the server's own failures are errors.
        constexpr int kPeerFaultLevel = 3;

        // The most an upgrade request may take before it is answered (the networking library's own limit for
        // a request's header).
        constexpr size_t kMaxUpgradeRequestBytes = 8192;
        constexpr size_t kWriteChunkBytes = 64 * 1024;
        // The library's suggested server timeouts: handshakes within 30 s, and an idle client is pinged after
        // half the idle time and dropped when the rest also passes in silence.
        const websocket::stream_base::timeout kSuggestedTimeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        std::atomic<std::chrono::milliseconds> s_idleTime{
            std::chrono::duration_cast<std::chrono::milliseconds>(kSuggestedTimeouts.idle_timeout)};
        // A persistent accept error (no descriptors left, say) must not make the listener spin.
        constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

        // The bytes written to a socket that its peer has not acknowledged yet (sent or not); 0 where the
        // system cannot tell.
        uint64_t unacknowledgedBytes(int fd)
        {
            int bytes = 0;
#if defined(__linux__)
            if (::ioctl(fd, SIOCOUTQ, &bytes) != 0)
                bytes = 0;
#elif defined(SO_NWRITE)
            socklen_t length = sizeof(bytes);
            if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &bytes, &length) != 0)
                bytes = 0;
#else
            (void)fd;
#endif
            return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        }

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

        const std::string& setupError() const { return m_setupError; }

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
                    m_ioThreads.emplace_back([this, owner = LogOwner::current()] {
                        LogOwner::Scope scope(owner);
                        runContext();
                    });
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
                m_server.logSource().log(3, "clients whose address could not be read",
                                         "Dropped an accepted client whose address cannot be read: " +
                                             endpointError.message());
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
            m_server.logSource().logAbout(2, "connections established", host,
                                          "Connection established from client " + host + ":" + std::to_string(port));

            const Limits limits = m_server.limits();
            if (limits.socketUnsentBytes > 0)
                limitUnsentBytes(socket, limits.socketUnsentBytes);
            auto session = std::make_shared<Session<Executor>>(m_server, std::move(socket), host, port, limits);
            if (limits.announceOnUpgradeRequest)
                session->run();
            else
                session->announceAndRun();
            doAccept();
        }

        template <typename Executor>
        static void limitUnsentBytes(SocketOn<Executor>& socket, size_t bytes)
        {
#ifdef TCP_NOTSENT_LOWAT
            const int value = static_cast<int>(std::min<size_t>(bytes, 1 << 30));
            if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof(value)) != 0)
                VELTRANO_LOG(1, kCategory, "Cannot limit the unsent bytes of a client's socket");
#else
            (void)socket;
            (void)bytes;
#endif
        }

        // A failed accept (the server's own descriptors running out, say) can repeat with every connection.
        void fail(error_code ec, const char* operation)
        {
            if (ec == websocket::error::closed || ec == net::error::operation_aborted)
                VELTRANO_LOG(3, kCategory, "Ignore error (connection closed already)");
            else
                m_server.logSource().log(4, "failed accepts",
                                         "Connection error " + std::to_string(ec.value()) + " : " + operation + ": " +
                                             ec.message(),
                                         ec.value());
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

        // Second half: the context is destroyed only after every thread that ran it was joined (that join is
        // the whole wait: once it returns no handler runs). Pending operations go with it and release the
        // sessions they held.
        void cancel()
        {
            stopThreads();
            m_retryTimer.reset();
            m_acceptor.reset();
            m_ioc.reset();
        }

        bool isConnected() const { return m_running; }
        bool isConnectionFailure() const { return m_connectionFailure; }

    private:
        void setupFailed(error_code ec, const char* operation)
        {
            m_setupError = std::string(operation) + ": " + ec.message();
            VELTRANO_LOG(ec == net::error::address_in_use ? 3 : 4, kCategory,
                         "Connection error " << ec.value() << " : " << m_setupError);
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
        // Every line a client's connection causes goes through it: clients decide how many there are.
        std::string m_setupError;  // set by the constructor only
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
        virtual Backlog backlog() const = 0;
        // What waits for the client as the queue's cap counts it.
        virtual size_t queuedCost() const = 0;
    };

    // Session: an accepted client on its socket's executor.

    template <typename T>
    template <typename Executor>
    class WebsocketServer<T>::Session : public ServerSession, public std::enable_shared_from_this<Session<Executor>>
    {
    public:
        Session(WebsocketServer& server, SocketOn<Executor>&& socket, std::string host, int port, const Limits& limits)
            : m_server(server), m_ws(std::move(socket)), m_idleTimer(m_ws.get_executor()),
              m_stallTimer(m_ws.get_executor()), m_idleHalf(Detail::websocketServerIdleTime() / 2),
              m_limits(limits), m_host(std::move(host)), m_port(port)
        {
            m_ws.binary(Detail::isBinaryPayload<T>);
            m_ws.read_message_max(m_limits.maxMessageBytes);
            // One frame per message, written (and masked, on the client) in large pieces: every write
            // operation costs a trip through the session's executor, which 4 KiB frames would pay many times
            // per message.
            m_ws.auto_fragment(false);
            m_ws.write_buffer_bytes(kWriteChunkBytes);
        }

        ~Session() override
        {
            m_server.logSource().logAbout(1, "sessions ended", m_host, "ServerSession deconstructed");
        }

        // The client as its lines name it.
        std::string client() const { return m_host + ":" + std::to_string(m_port); }

        // Announced at its TCP accept, on the accepting thread. Listed before it is announced: what a slot or
        // another thread broadcasts from the announcement on (the first packets of a stream, say) waits in its
        // queue for the handshake. Until it is admitted, connectedClients() does not count it.
        void announceAndRun()
        {
            if (admitted())
                run();
        }

        // Starts the session on its executor: the opening handshake, or first the upgrade request when the
        // client is announced on it.
        void run()
        {
            net::dispatch(m_ws.get_executor(), [self = this->shared_from_this()] { self->start(); });
        }

        void sendMessage(T message) override
        {
            const size_t size = Detail::payloadSize(message);
            const size_t cost = Detail::queuedCost(message);
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended || m_overflowed)
                    return;
                if (m_queuedCost > 0 && m_queuedCost + cost > m_limits.maxQueuedBytes)
                {
                    // Called with the session list locked: the session ends on its own executor.
                    m_overflowed = true;
                    dropQueueLocked();
                    net::post(m_ws.get_executor(), [self = this->shared_from_this()] {
                        self->close("more than " + std::to_string(self->m_limits.maxQueuedBytes) +
                                    " bytes would wait for it");
                    });
                    return;
                }
                m_queue.push_back({std::move(message), std::chrono::steady_clock::now()});
                m_queuedBytes += size;
                m_queuedCost += cost;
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

        bool isAdmitted() const override { return m_admitted; }

        const std::string& host() const override { return m_host; }
        int port() const override { return m_port; }

        size_t queuedCost() const override
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            return m_ended || m_overflowed ? 0 : m_queuedCost;
        }

        Backlog backlog() const override
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            Backlog backlog;
            backlog.messages = m_queue.size() + (m_inFlightActive ? 1 : 0) + m_unacknowledged.size();
            backlog.bytes = m_queuedBytes + m_unacknowledgedBytes;
            std::optional<std::chrono::steady_clock::time_point> since;
            if (!m_unacknowledged.empty())
                since = m_unacknowledged.front().at;
            else if (m_inFlightActive)
                since = m_inFlightSince;
            else if (!m_queue.empty())
                since = m_queue.front().at;
            if (since)
                backlog.oldest =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since);
            backlog.bytesPerSecond = m_bytesPerSecond;
            return backlog;
        }

    private:
        struct Queued
        {
            T payload;
            std::chrono::steady_clock::time_point at;
        };
        // A message the stream has written whose last byte the client has not acknowledged yet.
        struct Unacknowledged
        {
            uint64_t end;  // in the layer's taken bytes
            std::chrono::steady_clock::time_point at;
        };

        // Lists and announces the client; whether a slot let it in. A refused client's socket goes at once,
        // and so does whatever was queued for it; its shutdown errors do not matter.
        bool admitted()
        {
            {
                std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
                m_server.m_sessions.push_back(this->shared_from_this());
            }
            bool refused = false;
            m_server.announce(true, m_host, m_port, &refused);
            if (!refused)
            {
                m_admitted = true;
                return true;
            }
            m_server.unlist(this);
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                m_ended = true;
                dropQueueLocked();
            }
            error_code ignored;
            auto& socket = m_ws.next_layer().next_layer();
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            return false;
        }

        // On the strand.
        void start()
        {
            // The stream keeps the handshake limits; the idle rule is kept here (see onIdleTimer).
            websocket::stream_base::timeout limits = kSuggestedTimeouts;
            limits.handshake_timeout = m_limits.handshakeTimeout;
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            m_ws.set_option(limits);
            m_ws.control_callback([this](websocket::frame_type kind, beast::string_view) { onControl(kind); });
            if (!m_limits.announceOnUpgradeRequest)
            {
                m_ws.async_accept(beast::bind_front_handler(&Session::onAccept, this->shared_from_this()));
                return;
            }
            // Only the request is awaited here, within the handshake time-out; the stream answers it below.
            m_idleTimer.expires_after(m_limits.handshakeTimeout);
            m_idleTimer.async_wait([weak = this->weak_from_this()](error_code ec) {
                if (auto self = weak.lock(); self && !ec)
                {
                    error_code ignored;
                    self->m_ws.next_layer().next_layer().close(ignored);
                }
            });
            net::async_read_until(m_ws.next_layer(), net::dynamic_buffer(m_request, kMaxUpgradeRequestBytes),
                                  "\r\n\r\n",
                                  beast::bind_front_handler(&Session::onUpgradeRequest, this->shared_from_this()));
        }

        void onUpgradeRequest(error_code ec, size_t headerBytes)
        {
            m_idleTimer.cancel();
            if (ec)
            {
                // A port scanner, or a client that never asked: it was never announced, and goes unseen.
                m_server.logSource().logAbout(2, "connections without an upgrade request", m_host,
                                              "Closed the connection from " + m_host + ":" + std::to_string(m_port) +
                                                  ", which sent no upgrade request (" + ec.message() + ")");
                error_code ignored;
                m_ws.next_layer().next_layer().close(ignored);
                return;
            }
            // Only a WebSocket upgrade is announced; anything else is answered by the stream, which refuses it.
            beast::http::request_parser<beast::http::empty_body> parser;
            error_code parseError;
            parser.put(net::buffer(m_request.data(), headerBytes), parseError);
            const bool upgrade = !parseError && parser.is_header_done() && websocket::is_upgrade(parser.get());
            if (upgrade && !admitted())
                return;
            // The stream takes the request, and whatever followed it, as bytes it has read already.
            m_ws.async_accept(net::buffer(m_request),
                              beast::bind_front_handler(&Session::onAccept, this->shared_from_this()));
        }

        void onAccept(error_code ec)
        {
            std::string().swap(m_request);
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
            if (m_limits.sendStallTimeout.count() > 0)
            {
                m_progressAt = std::chrono::steady_clock::now();
                armStallTimer();
            }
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

        // Looks twenty times per stall time-out whether a pending write has moved; one that stood still for the
        // whole time-out closes the client, at most a twentieth late. On the strand.
        void armStallTimer()
        {
            m_stallTimer.expires_after(std::max(m_limits.sendStallTimeout / 20, std::chrono::milliseconds(10)));
            m_stallTimer.async_wait([weak = this->weak_from_this()](error_code ec) {
                if (auto self = weak.lock(); self && !ec)
                    self->onStallTimer();
            });
        }

        // Weighs what the system still holds for the client: messages whose last byte it has acknowledged
        // no longer wait. On the strand, after every write and at every look of the stall rule.
        void noteAcknowledged()
        {
            auto& layer = m_ws.next_layer();
            const uint64_t held = unacknowledgedBytes(layer.next_layer().native_handle());
            const uint64_t sent = layer.sentBytes();
            const uint64_t acknowledged = sent > held ? sent - held : 0;
            // The client's pace over about the last second; the sample before the window is kept as its start.
            const auto now = std::chrono::steady_clock::now();
            m_paceSamples.push_back({now, acknowledged});
            while (m_paceSamples.size() > 2 && now - m_paceSamples[1].first >= std::chrono::seconds(1))
                m_paceSamples.pop_front();
            const auto span = now - m_paceSamples.front().first;
            std::lock_guard<std::mutex> lock(m_outMutex);
            if (span >= std::chrono::milliseconds(100))
                m_bytesPerSecond = static_cast<size_t>(
                    double(acknowledged - m_paceSamples.front().second) /
                    std::chrono::duration<double>(span).count());
            while (!m_unacknowledged.empty() && m_unacknowledged.front().end <= acknowledged)
                m_unacknowledged.pop_front();
            m_unacknowledgedBytes = layer.takenBytes() > acknowledged ? layer.takenBytes() - acknowledged : 0;
            if (m_unacknowledged.empty())
                m_unacknowledgedBytes = 0;
        }

        void onStallTimer()
        {
            noteAcknowledged();
            bool writing = false;
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended)
                    return;
                writing = m_inFlightActive;
            }
            const auto now = std::chrono::steady_clock::now();
            const uint64_t sent = m_ws.next_layer().sentBytes();
            if (!writing || sent != m_progressSeen)
            {
                m_progressSeen = sent;
                m_progressAt = now;
            }
            else if (now - m_progressAt >= m_limits.sendStallTimeout)
            {
                close("it has taken no byte for " + std::to_string(m_limits.sendStallTimeout.count()) + " ms");
                return;
            }
            armStallTimer();
        }

        // Ends the session for what it costs the server, and says so. On the strand.
        void close(const std::string& reason)
        {
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended)
                    return;
            }
            m_server.logSource().logAbout(kPeerFaultLevel, "clients closed by the server", m_host,
                                          "Closing the connection of client " + client() + ": " + reason);
            end();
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
                    m_server.logSource().logAbout(1, "closing handshakes", m_host, "Connection closed gracefully");
                // A client that goes without the closing handshake (a viewer closed, a process ended) has left
                // as clients do; it is no error. One that goes in the middle of a message cut it off.
                else if (ec == net::error::eof && m_buffer.size() == 0)
                    m_server.logSource().logAbout(2, "clients that left", m_host,
                                                  "Connection closed from client " + m_host + ":" +
                                                      std::to_string(m_port) + " without a closing handshake");
                else if (ec == websocket::error::message_too_big)
                    m_server.logSource().logAbout(kPeerFaultLevel, "messages too big", m_host,
                                                  "Message size exceeded maximum limit of " +
                                                      std::to_string(m_limits.maxMessageBytes) + " bytes (client " +
                                                      client() + ")");
                else if (ec == net::error::operation_aborted || ec == net::error::connection_reset)
                    m_server.logSource().logAbout(kPeerFaultLevel, "failed reads", m_host,
                                                  "Connection error: " + std::to_string(ec.value()) + " - " +
                                                      ec.message() + " (client " + client() + ")",
                                                  ec.value());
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
            m_server.logSource().logAbout(2, "clients that left", m_host,
                                          "Connection closed from client " + m_host + ":" + std::to_string(m_port));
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
                // Its cost is what sendMessage counted: taken from the entry, not from m_inFlight, whose buffer
                // need not be the one the message had (a short text moved into a longer buffer keeps that).
                m_inFlightCost = Detail::queuedCost(m_queue.front().payload);
                m_inFlight = std::move(m_queue.front().payload);
                m_inFlightSince = m_queue.front().at;
                m_inFlightBytes = Detail::payloadSize(m_inFlight);
                m_inFlightActive = true;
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
            // A large message's buffer is not kept for the client until the next large one replaces it.
            m_inFlight = T();
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                m_queuedBytes -= std::min(m_queuedBytes, m_inFlightBytes);
                m_queuedCost -= std::min(m_queuedCost, m_inFlightCost);
                m_inFlightCost = 0;
                if (!ec)
                    m_unacknowledged.push_back({m_ws.next_layer().takenBytes(), m_inFlightSince});
                m_inFlightBytes = 0;
                m_inFlightActive = false;
            }
            if (!ec)
                noteAcknowledged();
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
                m_server.logSource().logAbout(1, "errors after the close", m_host,
                                              "Igonre error (connection closed already)");
            else
                m_server.logSource().logAbout(kPeerFaultLevel, operation, m_host,
                                              "Connection error " + std::to_string(ec.value()) + " : " + operation +
                                                  ": " + ec.message() + " (client " + client() + ")",
                                              ec.value());
        }

        // With m_outMutex held: what waits goes, the message in flight stays counted until its write ends.
        void dropQueueLocked()
        {
            std::deque<Queued>().swap(m_queue);
            m_queuedBytes = m_inFlightBytes;
            m_queuedCost = m_inFlightCost;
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
                dropQueueLocked();
                m_unacknowledged.clear();
                m_unacknowledgedBytes = 0;
            }
            m_idleTimer.cancel();
            m_stallTimer.cancel();
            if (m_server.unlist(this))
                m_server.announce(false, m_host, m_port, nullptr);
        }

        WebsocketServer& m_server;
        websocket::stream<Detail::StagedStream<SocketOn<Executor>>> m_ws;
        net::steady_timer m_idleTimer;   // the handshake's wait for the upgrade request, then the idle rule
        net::steady_timer m_stallTimer;  // the stall rule
        const std::chrono::milliseconds m_idleHalf;
        const Limits m_limits;
        Detail::PayloadReadBuffer<T> m_buffer;  // only on the strand
        std::string m_request;                  // only on the strand: the upgrade request as it came
        const std::string m_host;
        const int m_port;
        std::atomic<bool> m_stop{false};
        std::atomic<bool> m_admitted{false};

        mutable std::mutex m_outMutex;
        std::deque<Queued> m_queue;  // guarded by m_outMutex
        size_t m_queuedBytes = 0;    // guarded by m_outMutex: the queue's and the message in flight's
        size_t m_inFlightBytes = 0;  // guarded by m_outMutex
        size_t m_queuedCost = 0;     // guarded by m_outMutex: m_queuedBytes at the cost the cap counts
        size_t m_inFlightCost = 0;   // guarded by m_outMutex
        bool m_inFlightActive = false;  // guarded by m_outMutex: a message is being written
        std::chrono::steady_clock::time_point m_inFlightSince;  // guarded by m_outMutex: when it was queued
        bool m_open = false;        // guarded by m_outMutex: the handshake is done, writes may start
        bool m_writing = false;     // guarded by m_outMutex: a write is in flight or about to start
        bool m_ended = false;       // guarded by m_outMutex: nothing is queued any more
        bool m_overflowed = false;  // guarded by m_outMutex: too much waited; the session is being closed
        std::deque<Unacknowledged> m_unacknowledged;  // guarded by m_outMutex, oldest first
        uint64_t m_unacknowledgedBytes = 0;           // guarded by m_outMutex
        size_t m_bytesPerSecond = 0;                  // guarded by m_outMutex
        // Only on the strand: when how many bytes were acknowledged, over about the last second.
        std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> m_paceSamples;
        T m_inFlight;               // only on the strand

        // Only on the strand: the idle rule (see armIdleTimer) and the stall rule (see armStallTimer).
        std::chrono::steady_clock::time_point m_readStarted;
        std::chrono::steady_clock::time_point m_idleWindowStart;
        size_t m_arrivals = 0;
        size_t m_idleActivitySeen = 0;
        int m_idlePings = 0;
        bool m_idlePinging = false;
        bool m_timedOut = false;
        uint64_t m_progressSeen = 0;
        std::chrono::steady_clock::time_point m_progressAt;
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
        : ServerConnectionBase<T>(kCategory), m_listener(std::make_shared<Listener>(*this, host, port, threads)),
          m_host(host), m_port(port)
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
    bool WebsocketServer<T>::outgoingQueueFull() const
    {
        return outgoingBytes() + BoundedOutgoingQueue::producerHeadroomBytes() > limits().maxQueuedBytes;
    }

    template <typename T>
    size_t WebsocketServer<T>::outgoingBytes() const
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        size_t most = 0;
        for (const auto& session : m_sessions)
            most = std::max(most, session->queuedCost());
        return most;
    }

    template <typename T>
    std::string WebsocketServer<T>::setupError() const
    {
        return m_listener->setupError();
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
    void WebsocketServer<T>::setLimits(const Limits& limits)
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        m_limits = limits;
    }

    template <typename T>
    typename WebsocketServer<T>::Limits WebsocketServer<T>::limits() const
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        return m_limits;
    }

    template <typename T>
    typename WebsocketServer<T>::Backlog WebsocketServer<T>::backlog() const
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        Backlog most;
        bool first = true;
        for (const auto& session : m_sessions)
        {
            if (!session->isAdmitted())
                continue;
            const Backlog backlog = session->backlog();
            most.messages = std::max(most.messages, backlog.messages);
            most.bytes = std::max(most.bytes, backlog.bytes);
            most.oldest = std::max(most.oldest, backlog.oldest);
            most.bytesPerSecond =
                first ? backlog.bytesPerSecond : std::min(most.bytesPerSecond, backlog.bytesPerSecond);
            first = false;
        }
        return most;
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
