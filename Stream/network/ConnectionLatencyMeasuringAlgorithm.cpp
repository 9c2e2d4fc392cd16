#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"

#include "Stream/network/BoundedOutgoingQueue.h"
#include "Stream/network/ClientConnectionBase.h"
#include "Stream/network/ConnectionFactory.h"
#include "Stream/network/ServerConnectionBase.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/WebsocketServer.h"

#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/core/String.h"
#include "Host/thread/StoppableThread.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <type_traits>
#include <variant>

namespace Veltrano::Network
{
    namespace
    {
        constexpr const char* kCategory = "ConnectionLatencyTestAlgorithm";
        constexpr std::string_view kTimestampMarker = "[TIMESTAMP]:";
        constexpr std::string_view kIdMarker = "[ID]:";
        // Longest decimal texts of the two fields, sign included.
        constexpr size_t kMaxTimeDigits = 20;
        constexpr size_t kMaxIdDigits = 11;
        // The longest pause between messages, a year: a wait that long must not overflow the clock's arithmetic.
        constexpr uint64_t kMaxPauseMs = 365ull * 24 * 3600 * 1000;
        // Ids whose send time is kept: 8 MiB at most, and far more lines than can be on their way at once (our
        // queue is kept short, the kernel's buffers hold a few MiB, some 100,000 lines).
        constexpr size_t kSendTimeWindow = size_t(1) << 20;
        // Marks a send time whose echo an average has counted.
        constexpr int64_t kEchoCounted = std::numeric_limits<int64_t>::min();
        // What the sending loop lets wait in a connection's queue before it waits itself: about 2500 lines, enough
        // to keep the connection busy. A line that waits longer measures queueing, not the connection, and a
        // queue filled to the TCP client's 64 MiB cap (some 600,000 lines) takes longer to free than the tool
        // may take to go.
        constexpr size_t kLoopBacklogBytes = 256 * 1024;
        // A sending loop that waits for room in the connection's queue is woken by what the connection tells
        // (a message written, the peer's data, a stop); for connections that tell nothing when their queue
        // drains (the WebSocket ones), it also looks again after a pause that doubles from the first to the
        // last of these while no room comes, so a peer that takes nothing costs some 20 looks a second.
        constexpr std::chrono::milliseconds kFirstRoomCheck{1};
        constexpr std::chrono::milliseconds kLastRoomCheck{50};
        // How often a sending loop without a peer looks again. A stop ends the wait at once; a client says
        // nothing when it connects, so a new peer is seen within this time.
        constexpr std::chrono::milliseconds kPeerPoll{20};

        int64_t nowMs()
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }

        // The whole field as one decimal number of the type; nothing else accepted.
        template <typename N>
        bool parseWhole(std::string_view field, N& out)
        {
            if (field.empty())
                return false;
            const char* end = field.data() + field.size();
            auto [ptr, ec] = std::from_chars(field.data(), end, out);
            return ec == std::errc() && ptr == end;
        }

        bool isDigit(char c) { return c >= '0' && c <= '9'; }

        // A peer's line as the log shows it: without its line break.
        std::string_view withoutLineEnd(std::string_view line)
        {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            return line;
        }

        // Skips an optional minus and up to `maxDigits` digits from `at`; false when there are more.
        bool skipNumber(std::string_view text, size_t& at, size_t maxDigits, size_t& digits)
        {
            const size_t begin = at;
            if (at < text.size() && text[at] == '-')
                ++at;
            while (at < text.size() && isDigit(text[at]))
                ++at;
            digits = at - begin;
            return digits <= maxDigits;
        }

        // Whether more bytes could still turn the text into "[TIMESTAMP]:<n>[ID]:<n>\n".
        bool canGrowIntoTimestampLine(std::string_view rest)
        {
            if (rest.size() <= kTimestampMarker.size())
                return kTimestampMarker.substr(0, rest.size()) == rest;
            if (rest.substr(0, kTimestampMarker.size()) != kTimestampMarker)
                return false;
            size_t at = kTimestampMarker.size();
            size_t digits = 0;
            if (!skipNumber(rest, at, kMaxTimeDigits, digits))
                return false;
            if (at == rest.size())
                return true;
            if (digits == 0)
                return false;
            const size_t markerPart = std::min(kIdMarker.size(), rest.size() - at);
            if (rest.substr(at, markerPart) != kIdMarker.substr(0, markerPart))
                return false;
            at += markerPart;
            if (markerPart < kIdMarker.size())
                return true;
            return skipNumber(rest, at, kMaxIdDigits, digits) && at == rest.size();
        }

        // "[TIMESTAMP]:<time>[ID]:<id>\n" in a string no larger than it needs: what waits in a queue costs its
        // allocation, and a string grown by appending holds up to twice its bytes.
        std::string timestampLine(int64_t time, int32_t id)
        {
            char timeText[kMaxTimeDigits + 1];
            const char* timeEnd = std::to_chars(timeText, timeText + sizeof(timeText), time).ptr;
            char idText[kMaxIdDigits + 1];
            const char* idEnd = std::to_chars(idText, idText + sizeof(idText), id).ptr;
            std::string line;
            line.reserve(kTimestampMarker.size() + size_t(timeEnd - timeText) + kIdMarker.size() +
                         size_t(idEnd - idText) + 1);
            line.append(kTimestampMarker).append(timeText, size_t(timeEnd - timeText));
            line.append(kIdMarker).append(idText, size_t(idEnd - idText));
            line.push_back('\n');
            return line;
        }

    }

    ConnectionLatencyMeasuringAlgorithm::ConnectionLatencyMeasuringAlgorithm()
    {
        const ConnectionFactory<std::string>& factory = ConnectionFactory<std::string>::instance();
        const std::vector<std::string> names = factory.supportedConnections();
        p_timeBetweenMessagesMs.setRange(uint64_t(0), kMaxPauseMs);
        p_connectionProtocol.setLabel("Connection type");
        std::vector<std::pair<std::string, std::string>> protocols;
        for (const std::string& name : names)
            protocols.emplace_back(name, name);
        p_connectionProtocol.setChoices(protocols);
        if (!names.empty())
            p_connectionProtocol.setValue(names.front());
        // The parameter belongs to this object, so the slot cannot outlive it.
        p_connectionProtocol.signalValueChanged.connect([this] { onProtocolChanged(); });
        m_connectionProperties = factory.connectionProperties(p_connectionProtocol.value()).value_or(Properties());
    }

    ConnectionLatencyMeasuringAlgorithm::~ConnectionLatencyMeasuringAlgorithm()
    {
        std::unique_ptr<Threading::StoppableThread> loop;
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            loop = std::move(m_senderThread);
            connection = std::move(m_connection);
        }
        // The loop sends on the connection: it goes first. The connection's I/O thread may be inside stop(),
        // waiting for m_controlMutex, so that lock is not held while the connection joins it.
        endSendingLoop(std::move(loop));
        connection.reset();
    }

    void ConnectionLatencyMeasuringAlgorithm::endSendingLoop(std::unique_ptr<Threading::StoppableThread> loop)
    {
        if (!loop)
            return;
        loop->requestStop();
        // The loop may wait for room under m_roomMutex: taking it once orders the stop request before its next
        // look, and the notification ends a wait already under way.
        {
            std::lock_guard<std::mutex> lock(m_roomMutex);
        }
        m_roomChanged.notify_all();
        loop.reset();
    }

    void ConnectionLatencyMeasuringAlgorithm::noteRoom()
    {
        if (!m_waitingForRoom.load())
            return;
        {
            std::lock_guard<std::mutex> lock(m_roomMutex);
            ++m_roomEvents;
        }
        m_roomChanged.notify_one();
    }

    void ConnectionLatencyMeasuringAlgorithm::waitForRoom(const BoundedOutgoingQueue& queue)
    {
        if (queue.outgoingBytes() <= kLoopBacklogBytes)
            return;
        std::unique_lock<std::mutex> lock(m_roomMutex);
        // Set before the queue is asked again: a message written after that question wakes the wait.
        m_waitingForRoom.store(true);
        std::chrono::milliseconds pause = kFirstRoomCheck;
        while (queue.outgoingBytes() > kLoopBacklogBytes && !Threading::StoppableThread::isStopRequested())
        {
            const uint64_t seen = m_roomEvents;
            if (!m_roomChanged.wait_for(lock, pause, [&] {
                    return m_roomEvents != seen || Threading::StoppableThread::isStopRequested();
                }))
                pause = std::min(pause * 2, kLastRoomCheck);
        }
        m_waitingForRoom.store(false);
        lock.unlock();
        // Throws StopException when the loop is to end.
        Threading::StoppableThread::sleepFor(std::chrono::milliseconds(0));
    }

    bool ConnectionLatencyMeasuringAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!data.empty())
            return false;
        if (out)
            *out = new ConnectionLatencyMeasuringAlgorithm();
        return true;
    }

    void ConnectionLatencyMeasuringAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        Algorithm::configure(record);
        // Only the settings given change: the others, and what the protocol's record declares of each (its kind
        // and range, which later values are checked against), stay. Each given value is taken as its declaration
        // takes it, as a parameter takes its own: a number outside its range (threads, a time-out) is set to the
        // nearer end, a value of the wrong kind is not taken (each with one warning). A value typed as text takes
        // the kind of the setting it sets.
        if (const Properties* given = record->subProperties("Connection Properties"))
        {
            const Properties settings = ValueCheck::takenValues(m_connectionProperties, *given, kCategory);
            for (const std::string& key : settings.params())
                if (const Properties::Value* value = settings.value(key))
                {
                    Properties::Value taken = *value;
                    if (const Properties::Value* held = m_connectionProperties.value(key))
                        std::visit(
                            [&](const auto& kind) {
                                using K = std::decay_t<decltype(kind)>;
                                K converted{};
                                if constexpr (!std::is_same_v<K, std::monostate>)
                                    if (Properties::fromValue(*value, converted))
                                        taken = Properties::Value(converted);
                            },
                            *held);
                    m_connectionProperties.setEntry(key, std::move(taken));
                }
        }
    }

    void ConnectionLatencyMeasuringAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        Algorithm::configuration(record);
        Properties* settings = record->subProperties("Connection Properties", true);
        *settings = m_connectionProperties;
        settings->setName("Connection Properties");
    }

    void ConnectionLatencyMeasuringAlgorithm::declarationFor(const Properties& record, Properties* schema) const
    {
        if (!schema)
            return;
        declaration(schema);
        std::string protocol;
        if (!record.param("connectionProtocol", protocol) || protocol == p_connectionProtocol.value())
            return;
        // A protocol the factory does not know is refused as none of the choices; its settings stay as now.
        std::optional<Properties> settings = ConnectionFactory<std::string>::instance().connectionProperties(protocol);
        if (!settings)
            return;
        Properties* sub = schema->subProperties("Connection Properties", true);
        *sub = std::move(*settings);
        sub->setName("Connection Properties");
    }

    void ConnectionLatencyMeasuringAlgorithm::onProtocolChanged()
    {
        VELTRANO_LOG(2, "", "connection type changed");
        m_connectionProperties = ConnectionFactory<std::string>::instance()
                                     .connectionProperties(p_connectionProtocol.value())
                                     .value_or(Properties());
    }

    void ConnectionLatencyMeasuringAlgorithm::compute()
    {
        setStatus(1);
        // The sending loop must not outlive the connection it sends on.
        stop();
        std::unique_ptr<Connection> previous;
        {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            previous = std::move(m_connection);
        }
        // Joins the earlier connection's I/O threads, so its handler is done and a server releases its port
        // before a new one binds it.
        previous.reset();
        m_linkCameUp = false;
        m_running = false;
        m_stopAnswerable = false;
        discardPendingRest();

        std::unique_ptr<Connection> created;
        try
        {
            created = ConnectionFactory<std::string>::instance().createConnection(p_connectionProtocol.value(),
                                                                                  m_connectionProperties);
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, kCategory, "Could not create Connection: " << e.what());
            setStatus(2);
            return;
        }
        catch (...)
        {
            VELTRANO_LOG(4, kCategory, "Could not create Connection");
            setStatus(2);
            return;
        }
        if (!created)
        {
            VELTRANO_LOG(4, kCategory, "Could not create Connection");
            setStatus(2);
            return;
        }
        // The test serves its peers through the connection: its lines and the connection's keep one bound.
        created->setLogOwner(m_peerLog);
        // A server that could not listen (its port taken, say) would wait for a client that can never come.
        if (const auto* server = dynamic_cast<const ServerConnectionBase<std::string>*>(created.get());
            server && !server->isRunning())
        {
            std::string reason;
            if (const auto* tcp = dynamic_cast<const TCPSocketServer<std::string>*>(server))
                reason = tcp->setupError();
            else if (const auto* websocket = dynamic_cast<const WebsocketServer<std::string>*>(server))
                reason = websocket->setupError();
            VELTRANO_LOG(4, kCategory, "Could not create Connection: " << p_connectionProtocol.value() << " on "
                                                                        << server->address() << " does not run"
                                                                        << (reason.empty() ? "" : ": ") << reason);
            created.reset();
            setStatus(2);
            return;
        }
        std::string clientLink;
        if (const auto* client = dynamic_cast<const ClientConnectionBase<std::string>*>(created.get()))
        {
            std::string host;
            int port = 0;
            m_connectionProperties.param("host", host);
            m_connectionProperties.param("hostPort", port);
            clientLink = p_connectionProtocol.value() + " to " + host + ":" + std::to_string(port);
            m_linkCameUp = client->isConnected();
        }
        {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            m_connection = std::move(created);
            m_clientLink = std::move(clientLink);
        }
        signalConnectionCreated.emitSignal();
        processReadMessages();
        setStatus(0);
    }

    void ConnectionLatencyMeasuringAlgorithm::processReadMessages()
    {
        Connection* connection = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_controlMutex);
            connection = m_connection.get();
        }
        // Connected without m_controlMutex: a slot running on the I/O thread holds the signal's lock and may
        // wait for m_controlMutex in stop(). Only compute and the destructor replace the connection, on the
        // thread that calls this.
        if (!connection)
            return;
        // The slot answers through the connection that delivered the message: the signal belongs to it, so the
        // pointer is valid whenever the slot runs, whatever m_connection holds by then.
        connection->signalReceived.connect([this, connection](std::shared_ptr<const std::string> message) {
            if (message)
                onMessage(*connection, *message);
        });
        // A message written makes room in the queue a paused sending loop waits for.
        connection->signalSent.connect([this](std::shared_ptr<const std::string>) { noteRoom(); });
    }

    bool ConnectionLatencyMeasuringAlgorithm::hasConnection(const char* action)
    {
        if (m_connection)
            return true;
        VELTRANO_LOG(4, kCategory, "Cannot " << action << " the latency test without a connection; compute first");
        return false;
    }

    void ConnectionLatencyMeasuringAlgorithm::start()
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        if (m_running)
            return;
        if (!hasConnection("start"))
            return;
        // A loop whose test a peer's "STOP" has just ended may still exist; it must be gone before the tables
        // and the id it uses are reset.
        endSendingLoop(std::move(m_senderThread));
        {
            std::lock_guard<std::mutex> tables(m_mutex);
            m_sendTimes.clear();
            m_sentLines = 0;
            m_receivedMessages.clear();
        }
        discardPendingRest();
        m_nextMessageId = 0;
        if (!m_isReceiver)
            launchSendingLoop();
        m_connection->sendMessage("START");
        m_stopAnswerable = true;
        m_running = true;
    }

    void ConnectionLatencyMeasuringAlgorithm::startSending()
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        if (hasConnection("start"))
            launchSendingLoop();
    }

    std::string ConnectionLatencyMeasuringAlgorithm::linkFailure() const
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        const auto* client = dynamic_cast<const ClientConnectionBase<std::string>*>(m_connection.get());
        if (!client || m_linkCameUp)
            return {};
        if (client->isConnected())
        {
            m_linkCameUp = true;
            return {};
        }
        return "the " + m_clientLink + " never reached its server";
    }

    void ConnectionLatencyMeasuringAlgorithm::launchSendingLoop()
    {
        endSendingLoop(std::move(m_senderThread));
        m_senderThread = std::make_unique<Threading::StoppableThread>(&ConnectionLatencyMeasuringAlgorithm::sendingLoop,
                                                                      this, m_connection.get());
    }

    void ConnectionLatencyMeasuringAlgorithm::sendingLoop(Connection* connection)
    {
        const auto* bounded = dynamic_cast<const BoundedOutgoingQueue*>(connection);
        const auto* client = dynamic_cast<const ClientConnectionBase<std::string>*>(connection);
        const auto* server = dynamic_cast<const ServerConnectionBase<std::string>*>(connection);
        // A client drops what it is given while unconnected, a server what it has no client for: without a
        // peer the loop waits instead of making lines nobody gets (at 0 ms it took a whole core). Other
        // transports cannot tell and always send.
        const auto hasPeer = [this, client, server] {
            if (client && client->isConnected())
                m_linkCameUp = true;
            return client ? client->isConnected() : !server || server->connectedClients() > 0;
        };
        // Ends only by a stop request: the pause (or the check when there is none) throws StopException.
        for (;;)
        {
            Threading::StoppableThread::sleepFor(std::chrono::milliseconds(0));
            if (!hasPeer())
            {
                Threading::StoppableThread::sleepFor(kPeerPoll);
                continue;
            }
            // Lines handed to a full queue would only wait in memory (or end the connection) and turn the figures
            // into queueing time; the time stamp is taken once there is room. The backlog bound lies far below
            // the queue's cap, so a full queue is always over it and needs no question of its own.
            if (bounded)
                waitForRoom(*bounded);
            const int64_t now = nowMs();
            const int32_t id = m_nextMessageId;
            connection->sendMessage(timestampLine(now, id));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                recordSendTime(id, now);
            }
            // Wraps around instead of overflowing; wrapped (negative) ids count as lost.
            m_nextMessageId = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
            Threading::StoppableThread::sleepFor(
                std::chrono::milliseconds(static_cast<int64_t>(p_timeBetweenMessagesMs.value())));
        }
    }

    void ConnectionLatencyMeasuringAlgorithm::recordSendTime(int32_t id, int64_t time)
    {
        ++m_sentLines;
        const uint32_t next = static_cast<uint32_t>(m_firstWindowId) + static_cast<uint32_t>(m_sendTimes.size());
        // The loop numbers its lines one after the other; a loop started anew with other ids starts a new window.
        if (m_sendTimes.empty() || static_cast<uint32_t>(id) != next)
        {
            m_sendTimes.clear();
            m_firstWindowId = id;
        }
        m_sendTimes.push_back(time);
        if (m_sendTimes.size() > kSendTimeWindow)
        {
            m_sendTimes.pop_front();
            m_firstWindowId = static_cast<int32_t>(static_cast<uint32_t>(m_firstWindowId) + 1u);
        }
    }

    int64_t* ConnectionLatencyMeasuringAlgorithm::sendTimeOf(int32_t id)
    {
        const uint32_t offset = static_cast<uint32_t>(id) - static_cast<uint32_t>(m_firstWindowId);
        return offset < m_sendTimes.size() ? &m_sendTimes[offset] : nullptr;
    }

    void ConnectionLatencyMeasuringAlgorithm::stop()
    {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        m_running = false;
        discardPendingRest();
        if (!m_senderThread)
            return;
        // Requests the stop, which ends the loop's pause at once, and joins.
        endSendingLoop(std::move(m_senderThread));
        if (m_connection)
            m_connection->sendMessage("STOP");
        averageLatency();
    }

    void ConnectionLatencyMeasuringAlgorithm::onMessage(Connection& connection, const std::string& message)
    {
        // A peer that answers reads what we send.
        noteRoom();
        m_linkCameUp = true;
        const size_t stopAt = message.find("STOP");
        if (stopAt != std::string::npos)
        {
            // Lines that arrived in front of the "STOP" in the same read still count.
            handleData(connection, std::string_view(message).substr(0, stopAt));
            // A test ends once: a STOP repeated, or one without a test, is no end to answer, however often the
            // peer sends it.
            if (!m_stopAnswerable.exchange(false))
            {
                m_peerLog.log(3, "ignored stops", "Ignoring the peer's STOP: no test is running");
                return;
            }
            m_running = false;
            const double average = averageLatency();
            connection.sendMessage("Latency: " + String::fixed(average, 6));
            stop();
            signalPeerStopped.emitSignal();
            return;
        }
        const size_t startAt = message.find("START");
        if (startAt != std::string::npos)
        {
            m_peerLog.log(2, "starts received", "Receiver: START received");
            m_isReceiver = true;
            m_stopAnswerable = true;
            // Whatever came before the "START" belongs to no test.
            m_pendingRest.clear();
            m_lineGoesOn = false;
            // A START repeated while a test runs starts no new one to announce.
            if (!m_running.exchange(true))
                signalPeerStarted.emitSignal();
            handleData(connection, std::string_view(message).substr(startAt + std::string_view("START").size()));
            return;
        }
        handleData(connection, message);
    }

    void ConnectionLatencyMeasuringAlgorithm::handleData(Connection& connection, std::string_view data)
    {
        const uint64_t generation = m_restGeneration.load(std::memory_order_acquire);
        if (generation != m_restSeenGeneration)
        {
            m_pendingRest.clear();
            m_lineGoesOn = false;
            m_restSeenGeneration = generation;
        }
        if (!m_running)
        {
            m_pendingRest.clear();
            m_lineGoesOn = false;
            return;
        }
        std::string joinedData;
        if (!m_pendingRest.empty())
        {
            joinedData.swap(m_pendingRest);
            joinedData.append(data);
            data = joinedData;
        }
        size_t begin = 0;
        for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n', begin))
        {
            // A bare line break carries nothing (the one after a "START", say).
            if (end > begin)
                handleLine(connection, data.substr(begin, end + 1 - begin), begin == 0 && m_lineGoesOn);
            m_lineGoesOn = false;
            begin = end + 1;
        }
        if (begin == data.size())
            return;
        const std::string_view rest = data.substr(begin);
        if (canGrowIntoTimestampLine(rest))
            m_pendingRest.assign(rest);
        else
        {
            // Not a time-stamp line in the making ("Latency: ..." carries no line break): it is whole, and what
            // comes before the next line break goes on with it.
            handleLine(connection, rest, begin == 0 && m_lineGoesOn);
            m_lineGoesOn = true;
        }
    }

    void ConnectionLatencyMeasuringAlgorithm::handleLine(Connection& connection, std::string_view line,
                                                        bool goesOn)
    {
        const int64_t arrival = nowMs();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A full queue hands its oldest entry's buffer to the newest: no allocation per line.
            std::string text;
            if (m_receivedMessages.size() >= m_maxReceivedMessages)
            {
                text = std::move(m_receivedMessages.front().first);
                m_receivedMessages.pop_front();
            }
            text.assign(line);
            m_receivedMessages.emplace_back(std::move(text), arrival);
        }
        // A line that came in several reads is logged once, at its first piece: one line sent is one line.
        if (!goesOn && line.find("Latency: ") != std::string_view::npos)
            m_peerLog.log(2, "latency answers", "Peer Latency: " + std::string(withoutLineEnd(line)));
        if (m_isReceiver)
        {
            if (!goesOn && m_peerLog.accepted(1))
                m_peerLog.log(1, "forwarded lines", "Forwarding: " + std::string(withoutLineEnd(line)));
            connection.sendMessage(std::string(line));
        }
    }

    std::pair<int32_t, int64_t> ConnectionLatencyMeasuringAlgorithm::processStringMessage(const std::string& line)
    {
        const auto parsed = parseTimestampLine(line);
        if (!parsed)
        {
            m_peerLog.log(4, "unparsed messages", "Failed to parse message");
            return {-1, -1};
        }
        return *parsed;
    }

    std::optional<std::pair<int32_t, int64_t>> ConnectionLatencyMeasuringAlgorithm::parseTimestampLine(
        const std::string& line)
    {
        const size_t marker = line.find(kTimestampMarker);
        const size_t timeBegin = marker == std::string::npos ? marker : marker + kTimestampMarker.size();
        const size_t idMarker = marker == std::string::npos ? marker : line.find(kIdMarker, timeBegin);
        const size_t idBegin = idMarker == std::string::npos ? idMarker : idMarker + kIdMarker.size();
        const size_t end = idMarker == std::string::npos ? idMarker : line.find('\n', idBegin);
        int64_t time = 0;
        int32_t id = 0;
        const std::string_view text(line);
        if (end == std::string::npos || !parseWhole(text.substr(timeBegin, idMarker - timeBegin), time) ||
            !parseWhole(text.substr(idBegin, end - idBegin), id))
            return std::nullopt;
        return std::make_pair(id, time);
    }

    std::optional<std::pair<int32_t, int64_t>> ConnectionLatencyMeasuringAlgorithm::computeLatency(
        const ReceivedMessage& entry)
    {
        const auto [id, time] = processStringMessage(entry.first);
        return latencyOf(id, time, entry.second);
    }

    std::optional<std::pair<int32_t, int64_t>> ConnectionLatencyMeasuringAlgorithm::latencyOf(int32_t id,
                                                                                                int64_t time,
                                                                                                int64_t arrival)
    {
        if (id < 0)
            return std::nullopt;
        int64_t latency = 0;
        if (m_isReceiver)
        {
            // The time stamp comes from the peer: any value must be safe.
            if (__builtin_sub_overflow(arrival, time, &latency))
                return std::nullopt;
            return std::make_pair(id, latency);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t* sent = sendTimeOf(id);
        if (!sent || *sent == kEchoCounted)
            return std::nullopt;
        return std::make_pair(id, arrival - *sent);
    }

    double ConnectionLatencyMeasuringAlgorithm::averageLatency()
    {
        uint64_t sentLines = 0;
        std::deque<ReceivedMessage> entries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sentLines = m_sentLines;
            entries.swap(m_receivedMessages);
        }
        const bool receiver = m_isReceiver;
        uint32_t count = 0;
        uint32_t negative = 0;
        uint32_t unparsed = 0;
        int64_t sum = 0;
        for (const ReceivedMessage& entry : entries)
        {
            // One line for all that do not parse: the peer decides how many there are.
            const auto parsed = parseTimestampLine(entry.first);
            if (!parsed)
                ++unparsed;
            const auto latency = parsed ? latencyOf(parsed->first, parsed->second, entry.second) : std::nullopt;
            int64_t total = 0;
            if (!latency || __builtin_add_overflow(sum, latency->second, &total))
                continue;
            if (!receiver)
            {
                // A round trip cannot end before it began: the peer answered with another line's id. (A one-way
                // figure compares two clocks and may well be negative.)
                if (latency->second < 0)
                {
                    ++negative;
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                int64_t* sent = sendTimeOf(latency->first);
                // Gone meanwhile from the window, or a repeated echo of a line already counted.
                if (!sent || *sent == kEchoCounted)
                    continue;
                *sent = kEchoCounted;
            }
            sum = total;
            ++count;
        }
        if (unparsed > 0)
            m_peerLog.log(4, "unparsed lines",
                          "Failed to parse message: " + std::to_string(unparsed) + " of the " +
                              std::to_string(entries.size()) + " lines received are no time-stamp lines");
        if (negative > 0)
            VELTRANO_LOG(3, "", "Echoes not counted: " << negative << " came back before their line was sent");
        if (count == 0 && !receiver)
        {
            VELTRANO_LOG(4, kCategory, "No Latency computed on the sender side. Enable echo on the receiver side ");
            return -1;
        }
        const double average = count ? double(sum) / count : std::numeric_limits<double>::quiet_NaN();
        if (receiver)
        {
            // Each of the peer's tests ends here, as often as it starts and stops them.
            m_peerLog.log(2, "peer averages", "Average Peer Latency: " + std::to_string(average) + " ms");
        }
        else
        {
            VELTRANO_LOG(2, "", "Lost Echo Messages: " << static_cast<int64_t>(sentLines) - int64_t(count));
            VELTRANO_LOG(2, "", "Average Echo Latency: " << std::to_string(average * 0.5) << " ms");
        }
        return average;
    }
}
