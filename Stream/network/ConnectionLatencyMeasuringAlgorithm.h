// Measures the message latency of any text connection the connection factory makes, by running a test
// against a second instance on the other end. The side whose start() is called (the sender) sends numbered,
// time-stamped lines at a fixed interval after a "START"; the other side becomes a receiver for good, measures
// each line's one-way delay against its own clock and echoes it; the sender measures each echo's round trip.
// On stop the sender sends "STOP", both sides log their averages and the receiver answers "Latency: <avg>".
// A test ends once: a "STOP" that follows no start (ours) or "START" (the peer's) is ignored, with a line the
// log limits by its kind from this test (LogSource), as the transports' lines, so a peer repeating it gets no
// answers and writes a handful of lines. Every line a peer's words cause, at every level, is limited that way,
// and a peer's lines are logged without their line ends.
// Wire format (text): "START", "STOP", "[TIMESTAMP]:<ms since the epoch>[ID]:<id>\n", "Latency: <avg>" with six
// decimals. A transport may merge or split lines (TCP), so data is handled line by line.
//
// Threads: compute, start and stop are meant for the GUI thread; start and stop are also safe against each
// other and against a "STOP" arriving on the connection's I/O thread, which calls stop() there. The sending
// loop runs on its own thread and takes none of their locks. signalConnectionCreated fires on the caller of
// compute, signalPeerStarted and signalPeerStopped on the connection's I/O thread. Not registered with any
// factory; other plug-ins create it directly.
#pragma once

#include "Stream/core/PeerLink.h"
#include "Stream/core/Signal.h"
#include "Stream/network/TypedConnectionBase.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/core/LogSource.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Veltrano::Threading
{
    class StoppableThread;
}

namespace Veltrano::Network
{
    class BoundedOutgoingQueue;

    class ConnectionLatencyMeasuringAlgorithm : public Algorithm, public PeerLink
    {
    public:
        // A received line and its arrival time in milliseconds since the system clock's epoch.
        using ReceivedMessage = std::pair<std::string, int64_t>;

        // Offers the text factory's protocols, the first one chosen, with its default settings.
        ConnectionLatencyMeasuringAlgorithm();
        // Ends the sending loop, then the connection (joining its I/O threads), then the rest.
        ~ConnectionLatencyMeasuringAlgorithm() override;

        // True only for an empty data list; with `out`, a new algorithm is stored there.
        static bool createCompatible(const DataList& data, Algorithm** out);

        // The parameters, then the sub-record "Connection Properties" (the connection's settings) when present.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        // "Connection Properties" as the protocol the record chooses declares them (else the one chosen now).
        void declarationFor(const Properties& record, Properties* schema) const override;

        // Ends a running test as stop() does, destroys the earlier connection, then creates one through the text
        // factory. Status 0 when the connection exists; 2 (with one level-4 line) when it could not be created,
        // or is a server that does not run (its port could not be bound: the line gives the reason), and then
        // there is no connection.
        void compute() override;

        // For a client made by the last compute that is not connected and was not seen connected since: that
        // its server never answered, naming the protocol and the server's address (the connect's own error line
        // said why). Empty otherwise: servers (a server that cannot listen fails the compute), UDP (no link to
        // come up), a client whose link came up (whatever became of it since). Any thread.
        std::string linkFailure() const override;

        // Starts a test: clears the tables, starts the sending loop unless this side is a receiver, sends
        // "START". No effect while running; before compute it logs one level-4 line and sends nothing.
        void start();
        // Ends the test. With a sending loop: stops and joins it (interrupting its pause), sends "STOP" and logs
        // the averages. A receiver sends and logs nothing.
        void stop();
        // Evaluates and empties the queue of received lines and logs the result: the receiver's mean one-way
        // delay, or the sender's lost echoes and half its mean round trip. Answers the mean in ms (the sender's
        // full round trip; NaN on a receiver without lines); -1 for a sender without any echo. On the sender an
        // echo counts once however often it comes back, and an echo that came back before its line was sent (a
        // peer that changes ids) does not count; such echoes are reported in one level-3 line. Lost echoes are
        // the lines sent since start less the echoes counted, so never negative.
        double averageLatency();
        // Connects the receive handler to the connection's signalReceived (compute does so). Call it on the thread
        // that calls compute.
        void processReadMessages();
        // Starts a new sending loop, ending an earlier one. Needs the connection made by compute. On a connection
        // with a capped outgoing queue (BoundedOutgoingQueue) the loop waits while that queue is full or holds more
        // than 256 KiB (the servers answer for their most burdened client), so a peer that takes nothing pauses it
        // instead of growing memory or getting the connection closed, and a line's round trip is not mostly time
        // spent waiting in our own queue. That wait ends when the connection says a message was written (TCP),
        // the peer sends something, or the test stops; connections that say nothing when their queue drains
        // (WebSocket) are looked at again after a pause that doubles up to 50 ms. While a client is not
        // connected, or a server has no client, it sends nothing and looks again every 20 ms.
        void startSending();
        // One queued entry as (id, latency in ms): against the line's own time stamp on a receiver, against the
        // recorded send time on a sender. None for a line that does not parse, a negative id, or (sender) an
        // id never sent since start, sent before the newest 2^20 lines, or whose echo an average already counted.
        std::optional<std::pair<int32_t, int64_t>> computeLatency(const ReceivedMessage& entry);
        // (id, time stamp) of a time-stamp line; both fields must be whole decimal numbers fitting 32 and 64
        // bits and the id must end with "\n". Otherwise logs "Failed to parse message" and answers (-1, -1).
        std::pair<int32_t, int64_t> processStringMessage(const std::string& line);

        // Name of the factory protocol compute uses.
        Parameter<std::string> p_connectionProtocol{"connectionProtocol", "", this};
        // Pause after each sent line in milliseconds; 0 sends back to back. Read at every pass of the loop.
        Parameter<uint64_t> p_timeBetweenMessagesMs{"timeBetweenMessagesMs", 100, this};

        SignalImpl<true> signalConnectionCreated;
        SignalImpl<true> signalPeerStarted;
        SignalImpl<true> signalPeerStopped;

    private:
        using Connection = TypedConnectionBase<std::string>;

        void onProtocolChanged();
        // The receive handler; `connection` is the one that delivered the message.
        void onMessage(Connection& connection, const std::string& message);
        // Splits data into lines behind the pending rest; only while running.
        void handleData(Connection& connection, std::string_view data);
        // `goesOn`: the piece goes on with a line that an earlier read began.
        void handleLine(Connection& connection, std::string_view line, bool goesOn);
        // Asks the receive handler to drop its pending rest before it handles more data.
        void discardPendingRest() { m_restGeneration.fetch_add(1, std::memory_order_release); }
        void sendingLoop(Connection* connection);
        // On the sending loop: returns once the queue holds no more than the loop's backlog bound; throws
        // StopException when the loop is to end.
        void waitForRoom(const BoundedOutgoingQueue& queue);
        // Wakes a sending loop that waits for room; from any thread.
        void noteRoom();
        // Requests the loop's end, wakes it wherever it waits, and joins it.
        void endSendingLoop(std::unique_ptr<Threading::StoppableThread> loop);
        // (id, time stamp) of a time-stamp line, none for anything else; logs nothing.
        static std::optional<std::pair<int32_t, int64_t>> parseTimestampLine(const std::string& line);
        // computeLatency for a parsed line that arrived at `arrival`.
        std::optional<std::pair<int32_t, int64_t>> latencyOf(int32_t id, int64_t time, int64_t arrival);
        // Both with m_mutex held. A null pointer for an id outside the window.
        void recordSendTime(int32_t id, int64_t time);
        int64_t* sendTimeOf(int32_t id);
        // Both with m_controlMutex held.
        void launchSendingLoop();
        bool hasConnection(const char* action);

        const size_t m_maxReceivedMessages = 100;
        // The lines whose number the peer decides as it sends (its answers, its starts).
        const LogSource m_peerLog{"ConnectionLatencyTestAlgorithm", this};
        Properties m_connectionProperties;  // GUI thread only
        // Written by the sending loop while it runs, by start() only while no loop exists; wraps around.
        int32_t m_nextMessageId = 0;
        std::unique_ptr<Connection> m_connection;  // guarded by m_controlMutex
        // Whether the client made by the last compute was seen connected: set wherever its state is looked at.
        mutable std::atomic<bool> m_linkCameUp{false};
        // "<protocol> to <host>:<port>" for a client, empty otherwise; guarded by m_controlMutex.
        std::string m_clientLink;
        std::atomic<bool> m_isReceiver{false};
        std::atomic<bool> m_running{false};
        // Whether a peer's "STOP" ends a test: set by start() and by the peer's "START", taken by the first
        // "STOP" after them. Any other "STOP" (repeated, or with no test) gets no answer and no line of its own.
        std::atomic<bool> m_stopAnswerable{false};
        // A sending loop waiting for room in the queue sleeps on m_roomChanged; m_roomEvents (guarded by
        // m_roomMutex) counts what may have made room, and m_waitingForRoom spares the I/O thread the lock
        // while no loop waits.
        std::mutex m_roomMutex;
        std::condition_variable m_roomChanged;
        uint64_t m_roomEvents = 0;
        std::atomic<bool> m_waitingForRoom{false};
        // Guards m_receivedMessages, m_sendTimes, m_firstWindowId and m_sentLines; held only for short table
        // operations.
        std::mutex m_mutex;
        std::deque<ReceivedMessage> m_receivedMessages;
        // Send times of the newest ids, oldest first: entry i belongs to id m_firstWindowId + i (wrapping). The
        // window (2^20 ids) bounds memory at any pause while covering far more lines than can be on their way at
        // once, so only echoes that could hardly still come fall out of it.
        std::deque<int64_t> m_sendTimes;
        int32_t m_firstWindowId = 0;
        // Lines sent since start, in or out of the window: what lost echoes are counted against.
        uint64_t m_sentLines = 0;
        // The start of a time-stamp line whose end has not arrived yet. Used by the receive handler alone (its
        // calls are serialised by the signal, and one connection's handler ends before the next one's starts);
        // other threads only ask for it to be dropped, through m_restGeneration, so the common path takes no lock
        // for it.
        std::string m_pendingRest;
        // Whether the last read ended within a line that was handled whole.
        bool m_lineGoesOn = false;
        uint64_t m_restSeenGeneration = 0;
        std::atomic<uint64_t> m_restGeneration{0};
        std::unique_ptr<Threading::StoppableThread> m_senderThread;  // guarded by m_controlMutex
        // Serialises start, stop, startSending and the hand-over of m_connection. The sending loop never takes
        // it, so stop may join the loop while holding it; it is never held while a connection is destroyed or
        // connected to, since a slot on the I/O thread holds the signal's lock and may be waiting for it in stop().
        mutable std::mutex m_controlMutex;
    };
}
