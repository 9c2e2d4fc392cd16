/*
 * Passes frames from a stream's emitting thread to threads blocked in waitForData through one
 * slot, m_latestData. onStreamData fills the slot and signals m_condition, and the waiter that
 * wakes moves the frame out. The state of m_connection decides whether frames are accepted and
 * whether waiting goes on, so disconnecting or deleting the stream changes it under m_mutex first
 * and notifies afterwards.
 */
#include "Stream/core/SynchronousConsumer.h"

#include "Host/signal/SignalConnection.h"
#include "Stream/core/Stream.h"

#include <chrono>
#include <cmath>

namespace Veltrano
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // now + seconds, saturated to the clock's range; NaN counts as 0 (converting NaN is undefined).
        Clock::time_point deadlineAfter(double seconds)
        {
            const Clock::time_point now = Clock::now();
            if (std::isnan(seconds))
                return now;
            const double nanoseconds = seconds * 1e9;
            const double toMax = static_cast<double>(Clock::time_point::max().time_since_epoch().count()) -
                                 static_cast<double>(now.time_since_epoch().count());
            const double toMin = static_cast<double>(Clock::time_point::min().time_since_epoch().count()) -
                                 static_cast<double>(now.time_since_epoch().count());
            // Both range checks come before the cast, because converting a double that does not
            // fit the integer type is undefined. With a 64-bit nanosecond clock, 1e10 seconds
            // gives 1e19, above the largest count of about 9.2e18, so the result is max(); 0.25
            // seconds passes both checks and adds 250000000 ns.
            if (nanoseconds >= toMax)
                return Clock::time_point::max();
            if (nanoseconds <= toMin)
                return Clock::time_point::min();
            return now + std::chrono::nanoseconds(static_cast<Clock::rep>(nanoseconds));
        }
    } // namespace

    SynchronousConsumer::SynchronousConsumer(Stream& stream) : m_stream(&stream)
    {
        stream.signalDeleted.connect(this, &SynchronousConsumer::onStreamDeleted);
    }

    SynchronousConsumer::~SynchronousConsumer()
    {
        // Done here because the slots use this class's mutex and fields, which no longer exist
        // when a base class destructor runs.
        disconnectAll();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection.reset();
        }
        m_condition.notify_all();
    }

    void SynchronousConsumer::connect()
    {
        // Held across the check and the subscription; otherwise two concurrent calls could both
        // find no connection and subscribe twice.
        std::lock_guard<std::mutex> serial(m_connectMutex);
        Stream* stream = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_stream || isConnectedImpl())
                return;
            stream = m_stream;
            m_latestData.reset();
        }
        // Outside m_mutex: the signal's lock comes first, since frames arrive holding it.
        auto connection = stream->signalStreamData.connect(this, &SynchronousConsumer::onStreamData);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A frame arriving before this assignment still finds the consumer unconnected, and
        // onStreamData drops it.
        m_connection = std::move(connection);
    }

    void SynchronousConsumer::disconnect()
    {
        std::lock_guard<std::mutex> serial(m_connectMutex);
        std::shared_ptr<SignalConnection> connection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = disconnectImpl();
        }
        m_condition.notify_all();
        // Cut for real: the receiver keeps the connection alive otherwise, and every cycle would leave a slot.
        if (connection)
            connection->disconnect();
    }

    bool SynchronousConsumer::isConnected() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return isConnectedImpl();
    }

    std::shared_ptr<SignalConnection> SynchronousConsumer::disconnectImpl()
    {
        // The move leaves m_connection null, so waiters and onStreamData see the disconnection
        // before the signal itself is cut. A second disconnect() gets null back and only notifies.
        return std::move(m_connection);
    }

    bool SynchronousConsumer::isConnectedImpl() const
    {
        return m_connection && m_connection->isConnected();
    }

    void SynchronousConsumer::onStreamData(std::shared_ptr<const StreamData> data)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!isConnectedImpl())
                return;
            m_latestData = std::move(data);
        }
        // One waiter is enough, since the first to take the frame empties the slot; a lost
        // connection concerns them all and uses notify_all.
        m_condition.notify_one();
    }

    void SynchronousConsumer::onStreamDeleted(const Data*)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection.reset();
            // From here on connect() returns early instead of using the deleted stream.
            m_stream = nullptr;
        }
        m_condition.notify_all();
    }

    SynchronousConsumer::Result SynchronousConsumer::waitForData(std::optional<double> timeoutSeconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_latestData.reset();
        if (!isConnectedImpl())
            return {Status::Disconnected, nullptr};

        const Clock::time_point deadline = timeoutSeconds ? deadlineAfter(*timeoutSeconds) : Clock::time_point::max();
        // A deadline at the end of the clock's range is no deadline; waiting until it would overflow.
        const bool bounded = deadline != Clock::time_point::max();
        for (;;)
        {
            // Tested before connection and deadline, so a frame already stored is still returned
            // after a disconnect or a late wake-up.
            if (m_latestData)
                return {Status::NewData, std::move(m_latestData)};
            if (!isConnectedImpl())
                return {Status::Disconnected, nullptr};
            // The deadline is a fixed point in time, so spurious wake-ups do not lengthen the
            // wait.
            if (bounded && Clock::now() >= deadline)
                return {Status::Timeout, nullptr};
            if (bounded)
                m_condition.wait_until(lock, deadline);
            else
                m_condition.wait(lock);
        }
    }
} // namespace Veltrano
