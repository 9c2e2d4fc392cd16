/*
 * Carries each message as one UDP datagram, with an inner session doing the socket work on one I/O
 * thread and the outer class turning what arrives into signals. Construction binds the socket and
 * resolves the peer, but nothing is read or sent until run. From then on one receive is pending at
 * a time; onRead hands its datagram through signalDatagramReceived to forward, which fires the two
 * public signals, and then reads again. Outgoing messages wait in a queue that sendOne and
 * onMessageSent empty one by one. Both directions share m_remoteEndpoint: sends go to whoever was
 * heard last. A socket that was stopped can be run again, which reopens it.
 */
#include "Stream/network/UDPSocket.h"
#include "Stream/network/UDPSocket_p.h"

#include "Stream/network/ConnectionSettings_p.h"
#include "Stream/network/SocketIo_p.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/LogSource.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Veltrano::Network
{
    namespace asio = boost::asio;
    using udp = asio::ip::udp;
    using boost::system::error_code;

    namespace
    {
        const char* const kCategory = "UDPSession";
        // Larger than the biggest UDP payload IPv4 can carry (65535 - 20 - 8 = 65507 bytes), so a
        // datagram is never cut off.
        constexpr size_t kReceiveSize = 65536;
    }

    // The socket side: its own I/O context and thread. Pending operations refer to the session by pointer;
    // the session joins its thread before it goes, and its context takes the pending handlers with it.
    // Lifecycle calls (start, stop off the I/O thread) are serialised by m_lifecycleMutex, which the I/O
    // thread never takes.
    template <typename T>
    class UDPSocket<T>::UDPSession
    {
    public:
        // Raises when an address cannot be parsed, the peer cannot be resolved or a socket step
        // fails, so a session that exists has been bound. It resolves on the calling thread and
        // may block there. `log` is kept by reference and must outlive the session.
        UDPSession(const std::string& peerIp, unsigned short peerPort, const std::string& ownIp, unsigned short ownPort,
                   const LogSource& log)
            : m_socket(m_ioContext), m_receiveBuffer(kReceiveSize), m_log(log)
        {
            const asio::ip::address own = asio::ip::make_address(ownIp);
            m_ownAddress = own.to_v4();  // raises bad_address_cast for IPv6
            m_ownEndpoint = udp::endpoint(own, ownPort);
            // A multicast address as own address means receiving from that group. peerIp then
            // serves twice: as the local interface on which the group is joined, which must be a
            // literal IPv4 address, and as the first destination.
            m_multicastReceiver = m_ownAddress.is_multicast();
            if (m_multicastReceiver)
            {
                VELTRANO_LOG(1, kCategory, "Running in multicast mode: Join multicast group as a receiver");
                m_groupInterface = asio::ip::make_address_v4(peerIp);
            }
            openAndBind();

            udp::resolver resolver(m_ioContext);
            // Limited to IPv4 like the own address. Outside the receiver mode peerIp may also be a
            // host name; the first result is taken.
            const auto results = resolver.resolve(udp::v4(), peerIp, std::to_string(peerPort));
            if (results.empty())
            {
                VELTRANO_LOG(4, kCategory, "Failed to resolve remote endpoint " << peerIp << ":" << peerPort);
                throw boost::system::system_error(asio::error::host_not_found, "resolve");
            }
            m_remoteEndpoint = results.begin()->endpoint();
            m_multicastSender = m_remoteEndpoint.address().is_multicast();
            if (m_multicastSender)
                VELTRANO_LOG(1, kCategory, "Running in multicast mode: Multicast outgoing messages");
            // Possible only now: whether the destination is a multicast group is known after the
            // resolve.
            applySenderOptions();

            VELTRANO_LOG(2, kCategory, "Setup UDP communication to  " << m_remoteEndpoint.address().to_string()
                                                                      << ":" << m_remoteEndpoint.port());
            // Asked of the socket rather than taken from the settings: with ownPort 0 the system
            // picks the port, and this line shows which.
            const udp::endpoint local = m_socket.local_endpoint();
            VELTRANO_LOG(2, kCategory,
                         "Listen on endpoint " << local.address().to_string() << ":" << local.port());
        }

        // Must not run on the session's own I/O thread, which cannot join itself. An error from
        // closing the socket is logged here because an exception leaving a destructor ends the
        // process.
        virtual ~UDPSession()
        {
            try
            {
                stop();
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, kCategory, "Socket not closed: " << e.what());
            }
            if (m_thread.joinable())
                m_thread.join();
        }

        // Returns true when the session runs afterwards, also when it ran before. The first check
        // takes no lock, so a slot may call this on a running socket; only a restart after a stop
        // inside a slot is refused, since it would have to join the calling thread.
        bool start()
        {
            if (m_running)
                return true;
            if (onOwnThread())
            {
                VELTRANO_LOG(4, kCategory, "Cannot restart from the socket's own I/O thread");
                return false;
            }
            std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
            // Checked again under the lock: of two callers that both saw a stopped session, the
            // second finds it running and must not start another thread.
            if (m_running)
                return true;
            // A stop on the I/O thread left the thread to be joined here.
            if (m_thread.joinable())
                m_thread.join();
            if (!m_socket.is_open())
            {
                try
                {
                    // Needed after a stop, which closed the socket. The configured port is bound
                    // again, so with ownPort 0 the new port may differ from the earlier one.
                    // Options belong to the closed socket and have to be set anew.
                    openAndBind();
                    applySenderOptions();
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, kCategory, "Cannot reopen the socket: " << e.what());
                    return false;
                }
            }
            // Completions left over from before the stop run here and end at once (not running).
            m_ioContext.restart();
            // Must come before m_running is set: an old completion that found the session running
            // would start a second receive or take a message off the queue. A stopped context runs
            // nothing, hence the restart before; poll stops it again when it runs out of work,
            // hence the one after.
            m_ioContext.poll();
            m_ioContext.restart();
            m_running = true;
            // Placed after m_running is set, because readOne does nothing while it is false, and
            // before the thread starts, so that the context already has work when the thread
            // enters it.
            readOne();
            // The capture is evaluated on the calling thread, so the I/O thread logs under the
            // owner of whoever called start.
            m_thread = std::thread([this, owner = LogOwner::current()] {
                LogOwner::Scope scope(owner);
                Detail::runIoContext(m_ioContext, this, kCategory);
            });
            VELTRANO_LOG(2, kCategory, "Started");
            return true;
        }

        // Works in two ways. On the I/O thread it cannot join, so it closes the socket, stops the
        // context and leaves the join to a later start or stop. On any other thread it joins first
        // and cleans up after that. Both drop unsent messages, and both raise a close error only
        // when everything else is done, so the session counts as stopped even then.
        bool stop()
        {
            if (onOwnThread())
            {
                // A second stop from a slot finds the flag already cleared and does nothing.
                if (!m_running.exchange(false))
                    return true;
                error_code error;
                m_socket.close(error);
                // Lets the thread leave the context once the current handler has returned; pending
                // completions stay queued until the next start or the context's destruction.
                m_ioContext.stop();
                dropQueue();
                VELTRANO_LOG(2, kCategory, "Stopped");
                if (error)
                    throw boost::system::system_error(error, "close");
                return true;
            }
            std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
            const bool wasRunning = m_running.exchange(false);
            // Also after a stop on the I/O thread: its context is stopped, so the join returns.
            m_ioContext.stop();
            if (m_thread.joinable())
                m_thread.join();
            // Either an earlier stop on the I/O thread has already closed the socket and emptied
            // the queue, or reading had ended or never begun. In the last two cases the socket
            // stays open, and start uses it as it is.
            if (!wasRunning)
                return true;
            // Only after the join: until then a send in flight may still read from the front
            // message.
            dropQueue();
            error_code error;
            m_socket.close(error);
            VELTRANO_LOG(2, kCategory, "Stopped");
            if (error)
                throw boost::system::system_error(error, "close");
            return true;
        }

        bool isRunning() const { return m_running; }

        // Queues the message, and starts the sending only when none is under way; otherwise
        // onMessageSent reaches it in turn. This keeps the call order. While the session is not
        // running the message is dropped without a log line.
        void sendMessage(T message)
        {
            {
                std::lock_guard<std::mutex> lock(m_sendMutex);
                if (!m_running)
                    return;
                m_sendQueue.push_back(std::move(message));
                if (m_sending)
                    return;
                // Set before the lock is released, so that a second sender does not start a send
                // too. The lock must be gone before the dispatch, since sendOne may run inline and
                // takes the same mutex.
                m_sending = true;
            }
            // Inline from this socket's own slots, posted from any other thread.
            asio::dispatch(m_ioContext, [this] { sendOne(); });
        }

        // Makes the next completed receive count as failed with this system error value, once;
        // whatever that receive brought is discarded. 0 means no injection.
        void failNextReceive(int errorValue) { m_injectedReceiveError = errorValue; }

        // Both connected only by the owning UDPSocket's constructor, emitted only on the I/O thread.
        SignalImpl<false, T> signalDatagramSent;
        // The sender's address as text, without its port, and the payload.
        SignalImpl<false, std::pair<std::string, T>> signalDatagramReceived;

    private:
        // Compares with this session, not just with any I/O thread: a slot of one socket that
        // stops another takes the joining path there.
        bool onOwnThread() const { return Detail::t_ioOwner == this; }

        // Opens and binds the socket with the construction's settings; raises on any failing step.
        void openAndBind()
        {
            // A group receiver binds to every interface at the port and gets the group's traffic
            // through the membership. In both branches the address reuse has to be set before the
            // bind to have an effect on it.
            if (m_multicastReceiver)
            {
                m_socket.open(udp::v4());
                m_socket.set_option(udp::socket::reuse_address(true));
                m_socket.bind(udp::endpoint(asio::ip::address_v4::any(), m_ownEndpoint.port()));
                m_socket.set_option(asio::ip::multicast::join_group(m_ownAddress, m_groupInterface));
            }
            else
            {
                m_socket.open(m_ownEndpoint.protocol());
                m_socket.set_option(udp::socket::reuse_address(true));
                m_socket.bind(m_ownEndpoint);
            }
        }

        void applySenderOptions()
        {
            if (!m_multicastSender)
                return;
            // One hop keeps the datagrams within the local network, and the loopback lets
            // receivers on this host get them as well. The own address selects the interface they
            // leave by.
            m_socket.set_option(asio::ip::multicast::hops(1));
            m_socket.set_option(asio::ip::multicast::enable_loopback(true));
            m_socket.set_option(asio::ip::multicast::outbound_interface(m_ownAddress));
        }

        void dropQueue()
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            m_sendQueue.clear();
            // Cleared along with the queue: if it stayed true, sendMessage after a restart would
            // wait for a completion that never comes.
            m_sending = false;
        }

        void readOne()
        {
            if (!m_running)
                return;
            m_socket.async_receive_from(asio::buffer(m_receiveBuffer), m_senderEndpoint,
                                        [this](const error_code& error, size_t count) { onRead(error, count); });
        }

        void onRead(error_code error, size_t count)
        {
            // The exchange takes the value and resets it in one step, so one injection fails one
            // receive.
            if (const int injected = m_injectedReceiveError.exchange(0))
            {
                error = error_code(injected, boost::system::system_category());
                count = 0;
            }
            // After a stop the chain ends here, without a message and without a new receive.
            if (!m_running)
                return;
            if (error)
            {
                logError(error, "failed receives");
                // These two end the reading and mark the session as stopped; start can take it up
                // again. Any other error, such as a refusal reported for an earlier send, costs
                // only this receive.
                if (error == asio::error::eof || error == asio::error::operation_aborted)
                {
                    m_running = false;
                    return;
                }
                // Nothing was received: no message, and the destination stays.
                return readOne();
            }
            T message = Detail::payloadFrom<T>(m_receiveBuffer.data(), count);
            // Payload and sender are copied out because the next receive overwrites both the
            // buffer and m_senderEndpoint.
            const udp::endpoint sender = m_senderEndpoint;
            // The one line a datagram makes, through the source: a peer's flood keeps the source's bound at
            // the debug level too.
            if (m_log.accepted(1))
            {
                const std::string from = endpointText(sender);
                if constexpr (std::is_same<T, std::string>::value)
                    m_log.logAbout(1, "datagram texts", from, "message received from " + from + ": " + message);
                else
                    m_log.logAbout(1, "datagram texts", from,
                                   "message received from " + from + ": " + std::to_string(count) + " bytes");
            }
            {
                // Replies follow the last sender. With a configured peer at port 5000 and a
                // datagram from port 6000, later sends go to port 6000, including messages already
                // queued but not yet handed to the socket.
                std::lock_guard<std::mutex> lock(m_sendMutex);
                m_remoteEndpoint = sender;
            }
            Detail::emitGuarded("UDPSocket", signalDatagramReceived,
                                std::pair<std::string, T>(sender.address().to_string(), std::move(message)));
            // Only after the slots have returned, so datagrams are announced one at a time in the
            // order they were read. If a slot stopped the session, readOne does nothing.
            readOne();
        }

        // On the I/O thread: one datagram in flight, to the destination as it is now.
        void sendOne()
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            if (!m_running || m_sendQueue.empty())
            {
                m_sending = false;
                return;
            }
            // The send reads straight from the queued element, which must stay in place until the
            // completion. A deque keeps it there while other threads append; a vector could move
            // it. Asio never calls the handler from inside async_send_to, so holding the lock here
            // cannot block on itself.
            const T& front = m_sendQueue.front();
            m_socket.async_send_to(asio::buffer(Detail::payloadData(front), front.size()), m_remoteEndpoint,
                                   [this](const error_code& error, size_t count) { onMessageSent(error, count); });
        }

        // A failed datagram is logged and dropped; the next one goes.
        void onMessageSent(const error_code& error, size_t)
        {
            // Before the lock is taken, because logError locks the same mutex.
            if (error)
                logError(error, "failed sends");
            std::unique_lock<std::mutex> lock(m_sendMutex);
            // The sending pauses and the front message stays queued. If the session is still
            // running, the next sendMessage starts again with that one: with A and B waiting and A
            // aborted, sending C gives A, B, C.
            if (!m_running || error == asio::error::eof || error == asio::error::operation_aborted)
            {
                m_sending = false;
                return;
            }
            if (m_sendQueue.empty())
            {
                m_sending = false;
                return;
            }
            if (!error)
                signalDatagramSent.emitSignal(m_sendQueue.front());
            m_sendQueue.pop_front();
            // sendOne takes the mutex itself. It also clears m_sending when the queue has become
            // empty.
            lock.unlock();
            sendOne();
        }

        // A peer decides how often these come (each answer to a sender that has gone fails), so they are
        // limited per kind.
        // Each names the peer it concerns, the destination as it stands: a refused datagram comes back as the
        // next receive's error.
        void logError(const error_code& error, const char* what)
        {
            udp::endpoint destination;
            {
                // Callers must not hold m_sendMutex. The endpoint is copied so that the text is
                // built and logged without the lock.
                std::lock_guard<std::mutex> lock(m_sendMutex);
                destination = m_remoteEndpoint;
            }
            const std::string peer = endpointText(destination);
            m_log.logAbout(4, what, peer,
                           "UDPClient:Connection error " + std::to_string(error.value()) + " : " + error.message() +
                               " (peer " + peer + ")",
                           error.value());
        }

        static std::string endpointText(const udp::endpoint& endpoint)
        {
            return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        }

        // Cleared by stop and by a receive that ended for good; the handlers check it before they
        // go on.
        std::atomic<bool> m_running{false};
        std::mutex m_lifecycleMutex;
        std::mutex m_sendMutex;
        std::thread m_thread;
        // The hint 1 tells Asio that a single thread runs the context. Declared before the socket,
        // so that it is destroyed after it.
        asio::io_context m_ioContext{1};
        udp::socket m_socket;
        udp::endpoint m_remoteEndpoint;  // guarded by m_sendMutex: the destination of every send
        udp::endpoint m_senderEndpoint;  // I/O thread only: where a receive writes its sender
        // Kept as configured, port 0 included, for the reopening in start.
        udp::endpoint m_ownEndpoint;
        asio::ip::address_v4 m_ownAddress;
        asio::ip::address_v4 m_groupInterface;
        bool m_multicastReceiver = false;
        bool m_multicastSender = false;
        std::deque<T> m_sendQueue;  // guarded by m_sendMutex; the front one is in flight
        bool m_sending = false;     // guarded by m_sendMutex: a send start is posted or a datagram in flight
        std::vector<char> m_receiveBuffer;
        std::atomic<int> m_injectedReceiveError{0};
        // The socket's: its peers decide how many lines there are. The socket stops the session before it goes.
        const LogSource& m_log;
    };

    template <typename T>
    UDPSocket<T>::UDPSocket(const std::string& peerIp, unsigned short peerPort, const std::string& ownIp,
                            unsigned short ownPort)
        : TypedConnectionBase<T>(kCategory, "peers"),
          m_session(std::make_shared<UDPSession>(peerIp, peerPort, ownIp, ownPort, this->logSource()))
    {
        // Connected before any receive can start, as reading begins only with run. The slot holds
        // a plain `this`, so the I/O thread must be joined before this object goes.
        m_session->signalDatagramReceived.connect(
            [this](std::pair<std::string, T> datagram) { forward(std::move(datagram)); });
    }

    template <typename T>
    UDPSocket<T>::~UDPSocket()
    {
        try
        {
            // Joins the I/O thread, after which no datagram can reach forward. The session is then
            // released while the log source it refers to still exists.
            m_session->stop();
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, kCategory, "Socket not closed: " << e.what());
        }
        m_session.reset();
    }

    template <typename T>
    void UDPSocket<T>::sendMessage(T message)
    {
        m_session->sendMessage(std::move(message));
    }

    template <typename T>
    bool UDPSocket<T>::run()
    {
        return m_session->start();
    }

    template <typename T>
    bool UDPSocket<T>::stop()
    {
        return m_session->stop();
    }

    template <typename T>
    bool UDPSocket<T>::isRunning() const
    {
        return m_session->isRunning();
    }

    // Runs on the I/O thread. Each of the two signals gets a payload object of its own, and
    // signalReceived fires first. The copy has to be made before `first` is moved into its signal.
    template <typename T>
    void UDPSocket<T>::forward(std::pair<std::string, T> datagram)
    {
        auto first = std::make_shared<const T>(std::move(datagram.second));
        auto second = std::make_shared<const T>(*first);
        Detail::emitGuarded("UDPSocket", this->signalReceived, std::move(first));
        Detail::emitGuarded("UDPSocket", signalReceivedFrom, SenderAndPayload(datagram.first, std::move(second)));
    }

    namespace Detail
    {
        void UdpTestAccess::failNextReceive(UDPSocket<std::string>& socket, int errorValue)
        {
            socket.m_session->failNextReceive(errorValue);
        }

        void UdpTestAccess::failNextReceive(UDPSocket<ByteBuffer>& socket, int errorValue)
        {
            socket.m_session->failNextReceive(errorValue);
        }
    }

    template <typename T>
    ConnectionBlueprint<T> UDPSocket<T>::blueprint()
    {
        ConnectionBlueprint<T> entry;
        entry.name = "UDP Socket";
        entry.connectionProperties = [] {
            Properties settings;
            settings.setParam("ownIp", std::string());
            settings.setParam("ownPort", 0);
            settings.setParam("peerIp", std::string());
            settings.setParam("peerPort", 0);
            ConnectionSettings::declare(settings, "ownPort", ConnectionSettings::kPort);
            ConnectionSettings::declare(settings, "peerPort", ConnectionSettings::kPort);
            return settings;
        };
        // Gives null at the first setting that cannot be read. With readable settings, errors from
        // the constructor, such as a port that cannot be bound, are raised to the caller instead.
        entry.createConnection = [](const Properties& settings) -> std::unique_ptr<TypedConnectionBase<T>> {
            std::string ownIp, peerIp;
            uint16_t ownPort = 0, peerPort = 0;
            if (!ConnectionSettings::readText(settings, "ownIp", "UDPSocket", ownIp) ||
                !ConnectionSettings::readPort(settings, "ownPort", "UDPSocket", ownPort) ||
                !ConnectionSettings::readText(settings, "peerIp", "UDPSocket", peerIp) ||
                !ConnectionSettings::readPort(settings, "peerPort", "UDPSocket", peerPort))
                return nullptr;
            auto socket = std::make_unique<UDPSocket<T>>(peerIp, peerPort, ownIp, ownPort);
            socket->run();
            return socket;
        };
        return entry;
    }

    // The member definitions are visible only in this source file, so these are the payload types
    // the class can be used with.
    template class UDPSocket<std::string>;
    template class UDPSocket<ByteBuffer>;
}
