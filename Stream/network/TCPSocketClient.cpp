#include "Stream/network/TCPSocketClient.h"

#include "Stream/network/ConnectionSettings_p.h"
#include "Stream/network/SocketIo_p.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/LogSource.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace Veltrano::Network
{
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    using boost::system::error_code;

    namespace
    {
        const char* const kCategory = "TCPSocketClient";
        constexpr size_t kReadSize = 8192;
        // Queued messages written by one gathered write; bounds the buffer list, not the bytes.
        constexpr size_t kMaxGather = 256;
        // Extra non-blocking reads after a completed one before the next asynchronous read is started.
        constexpr int kMaxDrain = 16;
        constexpr std::chrono::milliseconds kPause{50};
    }

    // One connection attempt and, when it succeeds, the connection. Pending operations refer to the session
    // by pointer: the client keeps it until its I/O thread has been joined, and the I/O context (declared
    // first, destroyed last) takes every pending handler with it. Every socket operation starts and
    // completes on m_strand.
    template <typename T>
    class TCPSocketClient<T>::ClientSession
    {
    public:
        explicit ClientSession(TCPSocketClient& client)
            : m_strand(m_ioContext.get_executor()), m_resolver(m_strand), m_socket(m_strand), m_client(client)
        {
            m_readBuffer.fill(0);
        }

        ~ClientSession()
        {
            try
            {
                close();
            }
            catch (...)
            {
            }
            log().logAbout(1, "sessions ended", m_address, "Session deconstructed");
            if (m_thread.joinable())
                m_thread.detach();
        }

        // Starts the resolution of host and port; completes on the I/O thread once it runs.
        void setup(const std::string& host, const std::string& port)
        {
            m_address = host + ":" + port;
            m_resolver.async_resolve(host, port,
                                     [this](const error_code& error, const tcp::resolver::results_type& endpoints) {
                                         onResolve(error, endpoints);
                                     });
        }

        // Starts the I/O thread and waits while timeoutMs * 1000 >= elapsed microseconds, in pauses of at
        // most 50 ms that end early once the outcome is known: connected, or an attempt that failed (refused,
        // reset, unknown host), or a connection that ended as it came up (the server closed it at once).
        bool connectAndRun(int timeoutMs)
        {
            using Clock = std::chrono::steady_clock;
            const auto start = Clock::now();
            m_thread = std::thread([this, owner = LogOwner::current()] {
                LogOwner::Scope scope(owner);
                Detail::runIoContext(m_ioContext, &m_client, kCategory);
            });
            m_threadId = m_thread.get_id();
            auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            {
                std::unique_lock<std::mutex> lock(m_waitMutex);
                while (!m_connected && !m_attemptEnded && int64_t(timeoutMs) * 1000 >= elapsed.count())
                {
                    m_connectedChanged.wait_for(lock, kPause,
                                                [this] { return m_connected.load() || m_attemptEnded; });
                    elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
                }
            }
            if (log().accepted(1))
                log().logAbout(1, "connection times", m_address,
                               "Connection time : " + std::to_string(elapsed.count() / 1000) + " ms");
            return m_connected;
        }

        bool isConnected() const { return m_connected; }
        void stop() { m_connected = false; }
        bool outgoingQueueFull() const
        {
            std::lock_guard<std::mutex> lock(m_outgoingMutex);
            return !m_failed && BoundedOutgoingQueue::fullAt(m_outgoingBytes);
        }
        size_t outgoingBytes() const
        {
            std::lock_guard<std::mutex> lock(m_outgoingMutex);
            return m_outgoingBytes;
        }
        bool runsOnThisThread() const { return m_threadId == std::this_thread::get_id(); }

        void sendMessage(T message)
        {
            bool overflowed = false;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                if (m_failed)
                    return;
                const size_t cost = Detail::queuedCost(message);
                overflowed = m_outgoingBytes > 0 && m_outgoingBytes + cost > BoundedOutgoingQueue::kMaxQueuedBytes;
                if (overflowed)
                    overflowLocked();
                else
                {
                    m_outgoingBytes += cost;
                    m_outgoing.push_back(std::move(message));
                    if (m_writing)
                        return;
                    m_writing = true;
                }
            }
            // Logged with no lock held: a log sink may send on this very client.
            if (overflowed)
            {
                log().logAbout(3, "connections closed for what waited", m_address,
                               "Closing the connection to " + m_address + ": more than " +
                                   std::to_string(BoundedOutgoingQueue::kMaxQueuedBytes) +
                                   " bytes would wait for the server");
                return;
            }
            // Inline when called from this session's own handlers (a receive slot), posted otherwise.
            asio::dispatch(m_strand, [this] { startWrite(); });
        }

        // Off the I/O thread: stops the context, joins the thread, then closes the socket, so that no handler
        // runs while it closes. On the I/O thread (a slot called disconnect): closes the socket and stops the
        // context without waiting; the client joins the thread later. Raises the I/O library's system error
        // when the socket cannot be closed.
        bool close()
        {
            if (m_closed)
            {
                join();
                return true;
            }
            m_closed = true;
            m_closing = true;
            m_connected = false;
            error_code error;
            if (runsOnThisThread())
            {
                if (m_socket.is_open())
                    m_socket.close(error);
                m_ioContext.stop();
            }
            else
            {
                m_ioContext.stop();
                if (m_thread.joinable())
                    m_thread.join();
                if (m_socket.is_open())
                    m_socket.close(error);
            }
            if (error)
                throw boost::system::system_error(error, "close");
            if (m_socket.is_open())
            {
                log().logAbout(4, "failed closes", m_address,
                               "Client socket to " + m_address + " is not successfully closed");
                return false;
            }
            log().logAbout(2, "closes", m_address, "Client socket to " + m_address + " is successfully closed");
            return true;
        }

        // Joins the thread of a session that was closed on it. Never on that thread.
        void join()
        {
            if (m_thread.joinable() && !runsOnThisThread())
                m_thread.join();
        }

    private:
        void onResolve(const error_code& error, const tcp::resolver::results_type& endpoints)
        {
            if (error)
            {
                fail(error, "resolve");
                return endAttempt();
            }
            if (m_closing)
                return;
            asio::async_connect(m_socket, endpoints,
                                [this](const error_code& connectError, const tcp::endpoint&) { onConnect(connectError); });
        }

        void onConnect(const error_code& error)
        {
            if (error)
            {
                fail(error, "connect");
                return endAttempt();
            }
            if (m_closing)
                return;
            log().logAbout(2, "connections established", m_address, "Connection established to " + m_address);
            error_code ignored;
            // Whole messages with one write in flight: Nagle's rule would only hold a small one back.
            m_socket.set_option(tcp::no_delay(true), ignored);
            // Only the draining reads use the non-blocking mode; asynchronous operations are unaffected.
            m_socket.non_blocking(true, ignored);
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                m_connected = true;
            }
            m_connectedChanged.notify_all();
            startRead();
        }

        void startRead()
        {
            m_socket.async_read_some(asio::buffer(m_readBuffer),
                                     [this](const error_code& error, size_t count) { onRead(error, count); });
        }

        void onRead(const error_code& error, size_t count)
        {
            if (log().accepted(1))
                log().logAbout(1, "reads", m_address, "Bytes Transferred: " + std::to_string(count));
            if (!m_connected)
                return;
            if (error)
                return lose(error, "read");
            deliver(count);
            // While reads fill the buffer more has probably arrived: it is taken at once, each read one
            // message, before the next asynchronous read. A short read means the socket was drained.
            size_t last = count;
            for (int i = 0; i < kMaxDrain && m_connected && last == kReadSize; ++i)
            {
                error_code drainError;
                const size_t more = m_socket.read_some(asio::buffer(m_readBuffer), drainError);
                if (drainError == asio::error::would_block)
                    break;
                if (log().accepted(1))
                    log().logAbout(1, "reads", m_address, "Bytes Transferred: " + std::to_string(more));
                if (drainError)
                    return lose(drainError, "read");
                deliver(more);
                last = more;
            }
            if (m_connected)
                startRead();
        }

        void deliver(size_t count)
        {
            auto payload = std::make_shared<const T>(Detail::payloadFrom<T>(m_readBuffer.data(), count));
            Detail::emitGuarded(kCategory, m_client.signalReceived, std::move(payload));
        }

        // On the strand: writes up to kMaxGather queued messages as one gathered write. The messages stay in
        // the queue until it completes (a deque keeps its elements in place while others are appended).
        void startWrite()
        {
            std::vector<asio::const_buffer> buffers;
            asio::const_buffer single;
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                if (m_outgoing.empty() || m_failed || !m_connected)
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
            if (count == 1)
                asio::async_write(m_socket, single,
                                  [this](const error_code& error, size_t) { onMessageSent(error); });
            else
                asio::async_write(m_socket, std::move(buffers),
                                  [this](const error_code& error, size_t) { onMessageSent(error); });
        }

        void onMessageSent(const error_code& error)
        {
            if (error)
                return lose(error, "write");
            std::vector<std::shared_ptr<const T>> sent;
            bool more = false;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                for (size_t i = 0; i < m_inFlight && !m_outgoing.empty(); ++i)
                {
                    m_outgoingBytes -= Detail::queuedCost(m_outgoing.front());
                    if constexpr (std::is_same<T, std::string>::value)
                        sent.push_back(std::make_shared<const T>(std::move(m_outgoing.front())));
                    m_outgoing.pop_front();
                }
                m_inFlight = 0;
                more = !m_outgoing.empty() && !m_failed;
                if (!more)
                    m_writing = false;
            }
            if (more)
                startWrite();
            for (auto& message : sent)
                Detail::emitGuarded(kCategory, m_client.signalSent, std::move(message));
        }

        // A read error, the server's close or a failed write end the connection: no more reads, the queue is
        // dropped and later sends with it. The session stays until disconnect, connect or destruction.
        void lose(const error_code& error, const char* operation)
        {
            bool report = false;
            {
                std::lock_guard<std::mutex> lock(m_outgoingMutex);
                m_failed = true;
                // One error is reported: after a reset the read and a write in flight both fail, and the second
                // only repeats the first. The end of stream is no such error and does not count: the kernel hands
                // a reset to whichever call comes first, so the read may see a plain end of stream while the
                // write in flight is the one that learns its bytes were lost, and that must not go unreported.
                if (error == asio::error::eof)
                    report = true;
                else if (!m_errorReported)
                    report = m_errorReported = true;
            }
            if (report)
                fail(error, operation);
            // The end of stream is logged only for debugging above; that the connection is gone is said once.
            if (error == asio::error::eof && !m_closing && m_connected)
                log().logAbout(3, "connections the server closed", m_address,
                               "The server at " + m_address + " closed the connection");
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                m_connected = false;
                m_attemptEnded = true;
            }
            m_connectedChanged.notify_all();
            std::lock_guard<std::mutex> lock(m_outgoingMutex);
            dropQueuedLocked();
        }

        // The attempt failed: a connect waiting for it returns now, its reason logged.
        void endAttempt()
        {
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                m_attemptEnded = true;
            }
            m_connectedChanged.notify_all();
        }

        // Messages of a write still in flight stay until the session goes: the write may still use them.
        void dropQueuedLocked()
        {
            const size_t keep = m_writing ? std::min(m_inFlight, m_outgoing.size()) : 0;
            for (size_t i = keep; i < m_outgoing.size(); ++i)
                m_outgoingBytes -= Detail::queuedCost(m_outgoing[i]);
            m_outgoing.erase(m_outgoing.begin() + static_cast<std::ptrdiff_t>(keep), m_outgoing.end());
        }

        // With m_outgoingMutex held, on any thread: the server takes too little. The connection ends as after a
        // failed write, and the socket is closed on the I/O thread, which aborts the write in flight quietly. The
        // caller logs why once it holds no lock.
        void overflowLocked()
        {
            m_failed = true;
            m_errorReported = true;
            dropQueuedLocked();
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                m_connected = false;
            }
            asio::post(m_strand, [this] {
                error_code ignored;
                m_socket.close(ignored);
            });
        }

        void fail(const error_code& error, const char* operation)
        {
            if (error == asio::error::eof)
                log().logAbout(1, "ends of stream", m_address, "Ignore error (connection closed already)");
            else
                log().logAbout(4, "connection errors", m_address,
                               "Connection error " + std::to_string(error.value()) + " : " + operation + ": " +
                                   error.message() + " (server " + m_address + ")",
                               error.value());
        }

        asio::io_context m_ioContext{1};
        // Exactly one thread runs the context, so its executor is the session's strand: every socket
        // operation starts and completes on that thread, and dispatch runs inline from its own handlers.
        asio::io_context::executor_type m_strand;
        tcp::resolver m_resolver;
        tcp::socket m_socket;
        std::array<char, kReadSize> m_readBuffer;
        // Written under m_waitMutex where a waiting connect must see the change.
        std::atomic<bool> m_connected{false};
        std::atomic<bool> m_closing{false};
        // Set by the first close; a later one only joins. Closes run on one thread at a time (the client's).
        std::atomic<bool> m_closed{false};
        std::mutex m_waitMutex;
        std::condition_variable m_connectedChanged;
        // Under m_waitMutex: the attempt failed, or its connection ended; a waiting connect returns.
        bool m_attemptEnded = false;
        std::thread m_thread;
        std::thread::id m_threadId;
        std::string m_address;
        // Every line its server causes goes through the client's source.
        const LogSource& log() const { return m_client.logSource(); }

        mutable std::mutex m_outgoingMutex;
        std::deque<T> m_outgoing;     // guarded by m_outgoingMutex
        size_t m_outgoingBytes = 0;   // guarded by m_outgoingMutex: what m_outgoing costs (queuedCost)
        bool m_writing = false;       // guarded by m_outgoingMutex: a write start is posted or a write is in flight
        bool m_failed = false;        // guarded by m_outgoingMutex
        bool m_errorReported = false; // guarded by m_outgoingMutex: an error other than the end of stream was logged
        size_t m_inFlight = 0;        // guarded by m_outgoingMutex: messages at the queue's head being written

        TCPSocketClient& m_client;
    };

    template <typename T>
    TCPSocketClient<T>::TCPSocketClient(const std::string& host, int port)
        : ClientConnectionBase<T>(kCategory), m_host(host), m_port(port)
    {
    }

    template <typename T>
    TCPSocketClient<T>::~TCPSocketClient()
    {
        SignalReceiver::disconnectAll();
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        joinRetired();
        if (auto session = takeSession())
        {
            try
            {
                // No pause as disconnect makes: close stops the context and joins the thread, so no handler is
                // left to see the flag, and an owner's destruction should not wait for nothing.
                session->stop();
                session->close();
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, kCategory, "Connection error while closing: " << e.what());
            }
        }
    }

    template <typename T>
    void TCPSocketClient<T>::sendMessage(T message)
    {
        const auto session = currentSession();
        if (session && session->isConnected())
            session->sendMessage(std::move(message));
    }

    template <typename T>
    bool TCPSocketClient<T>::connect(int timeoutMs)
    {
        if (onOwnThread())
        {
            VELTRANO_LOG(4, kCategory, "Cannot connect from the client's own I/O thread");
            return false;
        }
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        joinRetired();
        if (auto previous = takeSession())
        {
            try
            {
                previous->close();
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, kCategory, "Connection error while closing: " << e.what());
            }
        }
        auto session = std::make_shared<ClientSession>(*this);
        {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            m_session = session;
        }
        const std::string server = m_host.get() + ":" + std::to_string(m_port);
        session->setup(m_host.get(), std::to_string(m_port));
        const bool connected = session->connectAndRun(timeoutMs);
        // Whether a connect succeeds is its server's doing, as much as what the session logged.
        if (connected)
            this->logSource().logAbout(2, "connects", server, "Succesfully connected to Server at: " + server);
        else
            this->logSource().logAbout(4, "failed connects", server, "Failed to connect to Server at: " + server);
        return connected;
    }

    template <typename T>
    bool TCPSocketClient<T>::isConnected() const
    {
        const auto session = currentSession();
        return session && session->isConnected();
    }

    template <typename T>
    bool TCPSocketClient<T>::outgoingQueueFull() const
    {
        const auto session = currentSession();
        return session && session->isConnected() && session->outgoingQueueFull();
    }

    template <typename T>
    size_t TCPSocketClient<T>::outgoingBytes() const
    {
        const auto session = currentSession();
        // An ended connection's write in flight keeps its messages until the session goes; none of them waits.
        return session && session->isConnected() ? session->outgoingBytes() : 0;
    }

    template <typename T>
    void TCPSocketClient<T>::disconnect()
    {
        if (onOwnThread())
        {
            auto session = takeSession();
            if (!session)
                return;
            {
                std::lock_guard<std::mutex> lock(m_sessionMutex);
                m_retired.push_back(session);
            }
            session->stop();
            std::this_thread::sleep_for(kPause);
            session->close();
            return;
        }
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        joinRetired();
        auto session = takeSession();
        if (!session)
            return;
        session->stop();
        std::this_thread::sleep_for(kPause);
        session->close();
    }

    template <typename T>
    std::shared_ptr<typename TCPSocketClient<T>::ClientSession> TCPSocketClient<T>::currentSession() const
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        return m_session;
    }

    template <typename T>
    std::shared_ptr<typename TCPSocketClient<T>::ClientSession> TCPSocketClient<T>::takeSession()
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        return std::move(m_session);
    }

    template <typename T>
    void TCPSocketClient<T>::joinRetired()
    {
        std::vector<std::shared_ptr<ClientSession>> retired;
        {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            retired.swap(m_retired);
        }
        for (const auto& session : retired)
            session->join();
    }

    template <typename T>
    bool TCPSocketClient<T>::onOwnThread() const
    {
        return Detail::t_ioOwner == this;
    }

    template <typename T>
    ConnectionBlueprint<T> TCPSocketClient<T>::blueprint()
    {
        ConnectionBlueprint<T> entry;
        entry.name = "TCP Socket Client";
        entry.connectionProperties = [] {
            Properties settings;
            settings.setParam("host", std::string());
            settings.setParam("hostPort", 0);
            ConnectionSettings::declare(settings, "hostPort", ConnectionSettings::kPort);
            return settings;
        };
        entry.createConnection = [](const Properties& settings) -> std::unique_ptr<TypedConnectionBase<T>> {
            std::string host;
            uint16_t port = 0;
            if (!ConnectionSettings::readText(settings, "host", "TCPSocketClient", host) ||
                !ConnectionSettings::readPort(settings, "hostPort", "TCPSocketClient", port))
                return nullptr;
            auto client = std::make_unique<TCPSocketClient<T>>(host, port);
            // A failed attempt goes on in the background; the caller asks isConnected when it matters.
            client->connect(500);
            return client;
        };
        return entry;
    }

    template class TCPSocketClient<std::string>;
    template class TCPSocketClient<ByteBuffer>;
}
