// The WebSocket client. A session owns its I/O context and the one I/O thread that runs it; the resolver, the
// stream's completions, every write start and the closing handshake run on that thread, so the stream is
// never used from two threads (a context with one thread needs no strand). A session is always closed (context
// stopped, thread joined) by a thread other than its own before it is released, so none dies on its own I/O
// thread and none outlives the client.
#include "Stream/network/WebsocketClient.h"

#include "Stream/network/ConnectionSettings_p.h"
#include "Stream/network/PayloadBytes.h"
#include "Stream/network/StagedStream_p.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include <unistd.h>

namespace Veltrano::Network
{
    namespace
    {
        namespace net = boost::asio;
        namespace beast = boost::beast;
        namespace websocket = beast::websocket;
        using tcp = net::ip::tcp;
        using beast::error_code;
        // The socket runs on the session's context, named by its concrete executor type: every operation then
        // goes straight to it instead of through a type-erased executor.
        using Executor = net::io_context::executor_type;
        using Socket = net::basic_stream_socket<tcp, Executor>;

        const char* const kCategory = "WebsocketClient";
        constexpr size_t kMaxMessageBytes = 1073741824;
        constexpr size_t kWriteChunkBytes = 64 * 1024;
        constexpr auto kConnectLimit = std::chrono::seconds(10);
        constexpr auto kCloseLimit = std::chrono::milliseconds(WebsocketClient<std::string>::kCloseLimitMs);

        void logSlotException(const char* what)
        {
            VELTRANO_LOG(4, kCategory, "Caught unhandled exception in thread: " << what);
        }

        // The connect waited for the socket to become writable, and the networking library keeps a socket
        // registered for writability once it was asked: every acknowledgement of what we send would then wake
        // the I/O thread for nothing. Registered anew, the socket wakes it for arriving bytes only (until a
        // write has to wait for room). A handle the socket would not take back is closed here.
        error_code registerForReadsOnly(Socket& socket)
        {
            error_code ec;
            const tcp::endpoint::protocol_type protocol = socket.local_endpoint(ec).protocol();
            if (ec)
                return ec;
            const Socket::native_handle_type handle = socket.release(ec);
            if (ec)
                return ec;
            socket.assign(protocol, handle, ec);
            if (ec)
                ::close(handle);
            return ec;
        }
    }

    template <typename T>
    class WebsocketClient<T>::ClientSession : public std::enable_shared_from_this<ClientSession>
    {
    public:
        explicit ClientSession(WebsocketClient& client)
            : m_ioc(std::make_unique<net::io_context>(1)),
              m_executor(m_ioc->get_executor()),
              m_resolver(std::make_unique<tcp::resolver>(m_executor)),
              m_connectTimer(std::make_unique<net::steady_timer>(m_executor)),
              m_ws(std::make_unique<websocket::stream<Detail::StagedStream<Socket>>>(m_executor)),
              m_client(client)
        {
            m_ws->binary(Detail::isBinaryPayload<T>);
            m_ws->read_message_max(kMaxMessageBytes);
            // One frame per message, written (and masked, on the client) in large pieces: every write
            // operation costs a trip through the I/O thread's queue, which 4 KiB frames would pay many times per message.
            m_ws->auto_fragment(false);
            m_ws->write_buffer_bytes(kWriteChunkBytes);
        }

        ~ClientSession()
        {
            close();
            log().logAbout(1, "sessions ended", m_hostHeader, "ClientSession deconstructed");
        }

        // Starts resolving; the resolution proceeds once the I/O thread runs.
        void setup(const std::string& host, const std::string& port)
        {
            if (m_closed || m_closing)
                return;
            m_hostHeader = host + ":" + port;
            m_resolver->async_resolve(host, port,
                                      beast::bind_front_handler(&ClientSession::onResolve, this->shared_from_this()));
        }

        bool connectAndRun(int timeoutMs)
        {
            if (m_closed || m_closing)
            {
                VELTRANO_LOG(4, kCategory, "Cannot rerun an already closed session");
                return false;
            }
            const auto start = std::chrono::steady_clock::now();
            const auto elapsed = [start] { return std::chrono::steady_clock::now() - start; };
            m_threadRunning = true;
            m_thread = std::thread([this, owner = LogOwner::current()] {
                LogOwner::Scope scope(owner);
                runContext();
            });
            while (!m_connected && !m_failed && elapsed() <= std::chrono::microseconds(int64_t(timeoutMs) * 1000))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (log().accepted(1))
                log().logAbout(
                    1, "connection times", m_hostHeader,
                    "Connection time : " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count()) +
                        " ms");
            const bool connected = m_connected;
            // An attempt that failed has said why; one still under way says where it stands, once. Without a
            // wait (a negative time-out) the caller asked for no answer.
            if (!connected && timeoutMs >= 0 && !m_failed)
                log().logAbout(3, "connections still under way", m_hostHeader,
                               "Not connected to " + m_hostHeader + " within " + std::to_string(timeoutMs) +
                                   " ms: " + phaseText() + "; still trying");
            return connected;
        }

        bool isConnected() const { return m_connected; }
        bool outgoingQueueFull() const
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            return !m_ended && BoundedOutgoingQueue::fullAt(m_queuedBytes);
        }
        size_t outgoingBytes() const
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            return m_queuedBytes;
        }
        // The id of an ended thread may be reused, so only a running I/O thread counts.
        bool isOwnThread() const { return m_threadRunning && m_threadId.load() == std::this_thread::get_id(); }
        void stop() { m_connected = false; }

        // True when the message would have overflowed the queue and ended the connection instead: the caller
        // logs that once it holds no lock, since a log sink may send on this very client.
        bool sendMessage(T message)
        {
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                if (m_ended)
                    return false;
                const size_t cost = Detail::queuedCost(message);
                if (m_queuedBytes > 0 && m_queuedBytes + cost > BoundedOutgoingQueue::kMaxQueuedBytes)
                {
                    overflowLocked();
                    return true;
                }
                m_queuedBytes += cost;
                m_queue.push_back(std::move(message));
                if (m_writing)
                    return false;
                m_writing = true;
                // Handed to the I/O thread under the lock: close() marks the queue ended under it before it
                // destroys the context. From a slot of this session the write starts at once instead; the
                // context cannot go while its own thread runs.
                if (!m_executor.running_in_this_thread())
                {
                    net::post(m_executor, [self = this->shared_from_this()] { self->writeNext(); });
                    return false;
                }
            }
            writeNext();
            return false;
        }

        // From the session's own I/O thread: ends the connected state and starts the closing handshake
        // without waiting for it; a later close() on another thread awaits it and joins.
        void closeFromOwnThread()
        {
            m_connected = false;
            dropQueue();
            startClosingHandshake();
        }

        // From any thread but the session's own. Always stops the context and joins the I/O thread before
        // the session's parts are released; the closing handshake is started and awaited only on an open
        // connection whose I/O thread still runs, and at most kCloseLimit for a peer that does not answer.
        bool close()
        {
            if (m_closed)
                return true;
            m_connected = false;
            dropQueue();
            startClosingHandshake();
            if (m_closeStarted)
            {
                std::unique_lock<std::mutex> lock(m_closeMutex);
                m_closeChanged.wait_for(lock, kCloseLimit, [this] { return m_closeDone || !m_threadRunning; });
            }
            m_ioc->stop();
            if (m_thread.joinable())
                m_thread.join();
            bool closeDone = false;
            {
                std::lock_guard<std::mutex> lock(m_closeMutex);
                closeDone = m_closeDone;
            }
            // The stream and the resolver go before the context they are registered with; the context takes
            // the handlers it still holds (and their references to this session) with it.
            m_ws.reset();
            m_connectTimer.reset();
            m_resolver.reset();
            m_ioc.reset();
            m_closed = true;
            // The leave of a connection that came up is named once: by onClose after the handshake, by an error
            // that ended it, or here, when neither did (a busy server that did not answer in time, a connection
            // that dropped while it was closed).
            if (m_cameUp && !m_failed && !closeDone)
                log().logAbout(2, "closes", m_hostHeader,
                               "Connection to " + m_hostHeader + " closed" +
                                   (m_closeStarted ? " (the server did not answer the close within " +
                                                         std::to_string(kCloseLimit.count()) + " ms)"
                                                   : std::string()));
            log().logAbout(1, "sessions closed", m_hostHeader, "ClientSession closed");
            return true;
        }

    private:
        void runContext()
        {
            m_threadId = std::this_thread::get_id();
            for (;;)
            {
                try
                {
                    m_ioc->run();
                    break;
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
            {
                std::lock_guard<std::mutex> lock(m_closeMutex);
                m_threadRunning = false;
            }
            m_closeChanged.notify_all();
        }

        // Claims the one closing handshake of this session and starts it on the I/O thread, when the connection
        // is open and its I/O thread runs to carry it.
        void startClosingHandshake()
        {
            if (m_closing.exchange(true))
                return;
            if (!m_open || !m_threadRunning)
                return;
            m_closeStarted = true;
            net::post(m_executor, [self = this->shared_from_this()] {
                self->m_ws->async_close(websocket::close_code::normal,
                                        beast::bind_front_handler(&ClientSession::onClose, self));
            });
        }

        void dropQueue()
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            m_ended = true;
            m_queue.clear();
            m_queuedBytes = 0;
        }

        // With m_outMutex held, on any thread: the server takes too little. The connection ends as after a
        // failed write; the socket is closed on the I/O thread, which ends the write in flight and the read. The
        // caller of sendMessage logs why.
        void overflowLocked()
        {
            m_ended = true;
            m_queue.clear();
            m_queuedBytes = 0;
            m_connected = false;
            net::post(m_executor, [self = this->shared_from_this()] {
                self->m_open = false;
                error_code ignored;
                self->m_ws->next_layer().next_layer().close(ignored);
            });
        }

        // The connection is gone (read or write error): not connected any more, nothing more queued.
        void endConnection()
        {
            m_open = false;
            m_connected = false;
            dropQueue();
        }

        void onResolve(error_code ec, tcp::resolver::results_type results)
        {
            if (ec)
                return fail(ec, "resolve");
            m_phase = Phase::Connecting;
            // The connection must stand within the limit; the timer closes the socket, which ends the attempt.
            m_connectTimer->expires_after(kConnectLimit);
            m_connectTimer->async_wait([self = this->shared_from_this()](error_code waitError) {
                if (!waitError)
                {
                    self->m_connectTimedOut = true;
                    error_code ignored;
                    self->m_ws->next_layer().next_layer().close(ignored);
                }
            });
            net::async_connect(m_ws->next_layer().next_layer(), results,
                               beast::bind_front_handler(&ClientSession::onConnect, this->shared_from_this()));
        }

        void onConnect(error_code ec, tcp::endpoint)
        {
            m_connectTimer->cancel();
            if (ec && m_connectTimedOut)
            {
                const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kConnectLimit).count();
                return failWith("connect: no connection within " + std::to_string(limit) + " s");
            }
            if (ec)
                return fail(ec, "connect");
            m_phase = Phase::Handshaking;
            Socket& socket = m_ws->next_layer().next_layer();
            if (const error_code registerError = registerForReadsOnly(socket))
                return fail(registerError, "connect");
            // Every write is a whole frame or a gathered run of them: waiting for the previous segment's
            // acknowledgement (which the peer delays when it has nothing to send back) only adds latency.
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            m_ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            m_ws->async_handshake(m_hostHeader, "/",
                                  beast::bind_front_handler(&ClientSession::onHandshake, this->shared_from_this()));
        }

        void onHandshake(error_code ec)
        {
            if (ec)
                return fail(ec, "handshake");
            // A close that began meanwhile wins: its handshake start found the connection not yet open.
            if (m_closing)
                return;
            log().logAbout(2, "connections established", m_hostHeader, "Connection established to " + m_hostHeader);
            {
                std::lock_guard<std::mutex> lock(m_outMutex);
                m_ended = false;
            }
            m_open = true;
            m_cameUp = true;
            m_connected = true;
            doRead();
        }

        void doRead()
        {
            m_ws->async_read(m_buffer, beast::bind_front_handler(&ClientSession::onRead, this->shared_from_this()));
        }

        void onRead(error_code ec, size_t)
        {
            if (!m_connected)
            {
                // Stopped: what still comes is not delivered, but the reading goes on until the closing handshake
                // ends it; without a read pending the context would run out of work and end its thread, and the
                // close would find no thread to carry it (the server then saw the connection drop).
                if (ec)
                    m_open = false;
                else
                {
                    m_buffer.consume(m_buffer.size());
                    doRead();
                }
                return;
            }
            if (ec)
            {
                endConnection();
                // The end of stream is logged only for debugging in fail(); that the connection is gone is
                // said once.
                if (ec == net::error::eof && !m_closing)
                    log().logAbout(3, "connections the server closed", m_hostHeader,
                                   "The server at " + m_hostHeader + " closed the connection");
                return fail(ec, "read");
            }
            auto payload = std::make_shared<const T>(m_buffer.take());
            try
            {
                m_client.signalReceived.emitSignal(std::move(payload));
            }
            catch (const std::exception& e)
            {
                logSlotException(e.what());
            }
            catch (...)
            {
                logSlotException("unknown exception");
            }
            if (m_connected)
                doRead();
            else
                startClosingHandshake();
        }

        // On the I/O thread; m_writing is set for this call.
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
                // Its cost is what sendMessage counted: taken from the entry, not from m_inFlight, whose buffer
                // need not be the one the message had (a short text moved into a longer buffer keeps that).
                m_queuedBytes -= Detail::queuedCost(m_queue.front());
                m_inFlight = std::move(m_queue.front());
                m_queue.pop_front();
                // Another message waits: this one's frame may wait in the layer for the next one's.
                moreFollows = !m_queue.empty();
            }
            if (moreFollows)
                m_ws->next_layer().holdNextWrite();
            m_ws->async_write(net::buffer(Detail::payloadData(m_inFlight), Detail::payloadSize(m_inFlight)),
                              beast::bind_front_handler(&ClientSession::onMessageSent, this->shared_from_this()));
        }

        void onMessageSent(error_code ec, size_t)
        {
            // A large message's buffer is not kept until the next large one replaces it.
            m_inFlight = T();
            if (ec && m_connected)
            {
                endConnection();
                fail(ec, "write");
            }
            writeNext();
        }

        void onClose(error_code ec)
        {
            if (ec)
                fail(ec, "close");
            else
                log().logAbout(2, "closes", m_hostHeader, "Connection to " + m_hostHeader + " closed");
            m_open = false;
            {
                std::lock_guard<std::mutex> lock(m_closeMutex);
                m_closeDone = true;
            }
            m_closeChanged.notify_all();
        }

        void fail(error_code ec, const char* operation)
        {
            // A server that closes a connection that was up has ended it, not failed an operation of ours.
            if (ec != net::error::eof && ec != websocket::error::closed)
                setReason(std::string(operation) + ": " + ec.message());
            else
                setReason(m_cameUp ? std::string("closed by the server")
                                   : std::string(operation) + ": closed by the server");
            m_failed = true;
            if (ec == net::error::eof)
                log().logAbout(1, "ends of stream", m_hostHeader, "Ignore error (connection closed already)");
            else
                log().logAbout(4, "connection errors", m_hostHeader,
                               "Connection error " + std::to_string(ec.value()) + " : " + operation + ": " +
                                   ec.message() + " (server " + m_hostHeader + ")",
                               ec.value());
        }

        void failWith(const std::string& reason)
        {
            setReason(reason);
            m_failed = true;
            log().logAbout(4, "connection errors", m_hostHeader,
                           "Connection error to " + m_hostHeader + ": " + reason);
        }

        // The first reason of the session counts: what follows a failure only repeats it.
        void setReason(const std::string& reason)
        {
            std::lock_guard<std::mutex> lock(m_reasonMutex);
            if (m_reason.empty())
                m_reason = reason;
        }

    public:
        typename WebsocketClient<T>::Outcome outcome() const
        {
            using Kind = typename WebsocketClient<T>::Outcome::Kind;
            if (m_connected)
                return {Kind::Connected, {}};
            std::string reason;
            {
                std::lock_guard<std::mutex> lock(m_reasonMutex);
                reason = m_reason;
            }
            if (m_cameUp)
                return {Kind::Ended, reason};
            if (m_failed)
                return {Kind::Failed, reason};
            return {Kind::Pending, phaseText()};
        }

    private:
        // Where an attempt that has not connected stands.
        const char* phaseText() const
        {
            switch (m_phase.load())
            {
            case Phase::Resolving:
                return "the host name is being looked up";
            case Phase::Connecting:
                return "no TCP connection yet";
            case Phase::Handshaking:
                return "no answer to the opening handshake yet";
            }
            return "";
        }

        // Released only by close(), after the I/O thread was joined; members declared later go first.
        std::unique_ptr<net::io_context> m_ioc;
        Executor m_executor;  // of m_ioc
        std::unique_ptr<tcp::resolver> m_resolver;
        std::unique_ptr<net::steady_timer> m_connectTimer;
        std::unique_ptr<websocket::stream<Detail::StagedStream<Socket>>> m_ws;
        Detail::PayloadReadBuffer<T> m_buffer;  // only on the I/O thread

        enum class Phase
        {
            Resolving,
            Connecting,
            Handshaking,
        };
        std::atomic<Phase> m_phase{Phase::Resolving};
        std::atomic<bool> m_connectTimedOut{false};  // the connect limit closed the socket
        std::atomic<bool> m_failed{false};           // an error of this session was logged
        std::atomic<bool> m_connected{false};  // what isConnected answers
        std::atomic<bool> m_cameUp{false};     // the opening handshake succeeded once
        mutable std::mutex m_reasonMutex;
        std::string m_reason;  // guarded by m_reasonMutex: what ended the attempt or the connection first
        std::atomic<bool> m_open{false};       // the handshake succeeded and no error ended the connection
        std::atomic<bool> m_closing{false};    // the closing handshake was claimed (at most once)
        std::atomic<bool> m_closeStarted{false};
        std::atomic<bool> m_closed{false};     // close() finished
        WebsocketClient& m_client;
        // Every line its server causes goes through the client's source.
        const LogSource& log() const { return m_client.logSource(); }
        std::thread m_thread;
        std::atomic<std::thread::id> m_threadId{};
        std::string m_hostHeader;

        std::mutex m_closeMutex;
        std::condition_variable m_closeChanged;
        bool m_closeDone = false;                  // guarded by m_closeMutex
        std::atomic<bool> m_threadRunning{false};  // cleared under m_closeMutex

        mutable std::mutex m_outMutex;
        std::deque<T> m_queue;  // guarded by m_outMutex
        size_t m_queuedBytes = 0;  // guarded by m_outMutex: what m_queue costs (queuedCost)
        bool m_writing = false; // guarded by m_outMutex
        bool m_ended = true;    // guarded by m_outMutex: not open for writes (before the handshake, after an end)
        T m_inFlight;           // only on the I/O thread
    };

    // ---------------------------------------------------------------------------------------------------

    template <typename T>
    WebsocketClient<T>::WebsocketClient(const std::string& host, int port)
        : ClientConnectionBase<T>(kCategory), m_host(host), m_port(port)
    {
    }

    template <typename T>
    WebsocketClient<T>::~WebsocketClient()
    {
        disconnect();
        this->logSource().log(1, "clients ended", "WebsocketClient deconstructed");
    }

    template <typename T>
    std::shared_ptr<typename WebsocketClient<T>::ClientSession> WebsocketClient<T>::currentSession() const
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        return m_session;
    }

    template <typename T>
    void WebsocketClient<T>::sendMessage(T message)
    {
        bool overflowed = false;
        {
            // Held across the hand-over, which only queues: a session is released under this lock, so the one
            // used here is not released meanwhile.
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            if (m_session && m_session->isConnected())
                overflowed = m_session->sendMessage(std::move(message));
        }
        if (overflowed)
        {
            const std::string server = m_host + ":" + std::to_string(m_port);
            this->logSource().logAbout(3, "connections closed for what waited", server,
                                       "Closing the connection to " + server + ": more than " +
                                           std::to_string(BoundedOutgoingQueue::kMaxQueuedBytes) +
                                           " bytes would wait for the server");
        }
    }

    template <typename T>
    bool WebsocketClient<T>::connect(int timeoutMs)
    {
        if (auto current = currentSession(); current && current->isOwnThread())
        {
            VELTRANO_LOG(4, kCategory, "Cannot connect from the client's own I/O thread");
            return false;
        }
        std::lock_guard<std::mutex> control(m_controlMutex);
        std::shared_ptr<ClientSession> previous;
        {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            previous = std::move(m_session);
        }
        if (previous)
        {
            previous->close();
            previous.reset();
        }
        auto session = std::make_shared<ClientSession>(*this);
        session->setup(m_host, std::to_string(m_port));
        {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            m_session = session;
        }
        return session->connectAndRun(timeoutMs);
    }

    template <typename T>
    typename WebsocketClient<T>::Outcome WebsocketClient<T>::outcome() const
    {
        const auto session = currentSession();
        return session ? session->outcome() : Outcome{};
    }

    template <typename T>
    bool WebsocketClient<T>::isConnected() const
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        return m_session && m_session->isConnected();
    }

    template <typename T>
    bool WebsocketClient<T>::outgoingQueueFull() const
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        return m_session && m_session->isConnected() && m_session->outgoingQueueFull();
    }

    template <typename T>
    size_t WebsocketClient<T>::outgoingBytes() const
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        return m_session ? m_session->outgoingBytes() : 0;
    }

    template <typename T>
    void WebsocketClient<T>::disconnect()
    {
        if (auto current = currentSession(); current && current->isOwnThread())
        {
            // Joining here would wait for this very thread; a later connect, disconnect or the destructor
            // awaits the close and joins.
            current->closeFromOwnThread();
            return;
        }
        std::lock_guard<std::mutex> control(m_controlMutex);
        std::shared_ptr<ClientSession> session = currentSession();
        if (!session)
            return;
        session->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        session->close();
        {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            if (m_session == session)
                m_session.reset();
        }
        session.reset();
    }

    template <typename T>
    ConnectionBlueprint<T> WebsocketClient<T>::blueprint()
    {
        ConnectionBlueprint<T> entry;
        entry.name = "Websocket Client";
        entry.connectionProperties = [] {
            Properties settings;
            settings.setParam("host", std::string());
            settings.setParam("hostPort", 0);
            settings.setParam("connectionTimeout", 50);
            ConnectionSettings::declare(settings, "hostPort", ConnectionSettings::kPort);
            ConnectionSettings::declare(settings, "connectionTimeout", ConnectionSettings::kTimeoutMs);
            return settings;
        };
        entry.createConnection = [](const Properties& settings) -> std::unique_ptr<TypedConnectionBase<T>> {
            std::string host;
            uint16_t port = 0;
            int timeoutMs = 50;
            if (!ConnectionSettings::readText(settings, "host", "WebsocketClient", host) ||
                !ConnectionSettings::readPort(settings, "hostPort", "WebsocketClient", port) ||
                !ConnectionSettings::readTimeoutMs(settings, "connectionTimeout", "WebsocketClient", timeoutMs))
                return nullptr;
            auto client = std::make_unique<WebsocketClient<T>>(host, port);
            // A failed attempt may still connect later; the caller asks isConnected when it matters.
            client->connect(timeoutMs);
            return client;
        };
        return entry;
    }

    template class WebsocketClient<std::string>;
    template class WebsocketClient<ByteBuffer>;
}
