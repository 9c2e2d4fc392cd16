// SynchronousConsumer: lets a thread wait for the next frame of a stream, with an optional timeout. Only the
// latest frame is kept: a waiter slower than the stream sees the newest frame and misses those between.
// Threads: connect, disconnect, isConnected and waitForData from any thread; frames arrive on the stream's
// emitting thread, inside the data signal's lock, and take only m_mutex. connect() and disconnect() call
// into the signal without m_mutex (lock order: signal, then m_mutex), serialised by a mutex of their own.
// Lifetime: the consumer must outlive every thread waiting in waitForData. Deleting the stream wakes the
// waiters with Disconnected; the deletion must not race with connect() (the host deletes data on one thread).
#pragma once

#include "Host/core/NotCopyable.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/StreamData.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace Veltrano
{
    class Data;
    class SignalConnection;
    class Stream;

    class SynchronousConsumer : public SignalReceiver, private Utils::NotCopyable
    {
    public:
        enum class Status : int32_t
        {
            NewData = 0,
            Timeout = 1,
            Disconnected = 2,
        };

        struct Result
        {
            Status status;
            // Set only with NewData.
            std::shared_ptr<const StreamData> data;
        };

        // Watches the stream's deletion; not yet connected to its frames.
        explicit SynchronousConsumer(Stream& stream);
        ~SynchronousConsumer() override;

        // Connects to the stream's frames; nothing when connected already or the stream is gone.
        void connect();
        // Cuts the connection and wakes every waiter (they return Disconnected unless a frame is stored).
        void disconnect();
        bool isConnected() const;

        // The frame slot: keeps the frame, replacing one not yet taken, while connected.
        void onStreamData(std::shared_ptr<const StreamData> data);

        // Waits for a frame delivered after this call. Without a timeout it waits while connected. With one,
        // in seconds: 0 or less (and NaN) looks once, values beyond the clock's range wait like no timeout.
        // Returns NewData with the frame, Timeout when the time ran out while connected, Disconnected when not
        // connected (at the call, or no longer at the end).
        Result waitForData(std::optional<double> timeoutSeconds = std::nullopt);

    private:
        // Both with m_mutex held.
        std::shared_ptr<SignalConnection> disconnectImpl();
        bool isConnectedImpl() const;

        void onStreamDeleted(const Data* stream);

        Stream* m_stream; // guarded by m_mutex; null once the stream has been deleted
        mutable std::mutex m_mutex;
        std::shared_ptr<SignalConnection> m_connection; // guarded by m_mutex
        std::condition_variable m_condition;
        std::shared_ptr<const StreamData> m_latestData; // guarded by m_mutex
        // Serialises connect() and disconnect() around their signal calls; the frame slot never takes it.
        std::mutex m_connectMutex;
    };
} // namespace Veltrano
