// Small tools shared by the networking tests: payloads from text and back, a collector that records what a
// connection's signal delivers and lets a test await a count with a bound, and the bound itself.
#pragma once

#include "Stream/network/TypedConnectionBase.h"

#include "Host/core/ByteBuffer.h"
#include "Host/signal/SignalReceiver.h"

#include "ResidentPeak.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano::Testing
{
    // Every wait of the networking tests ends within this bound; a wait that times out fails its test.
    constexpr std::chrono::milliseconds kWaitBound{10000};

    template <typename T>
    T payloadOf(const std::string& text);

    template <>
    inline std::string payloadOf<std::string>(const std::string& text)
    {
        return text;
    }

    template <>
    inline ByteBuffer payloadOf<ByteBuffer>(const std::string& text)
    {
        return ByteBuffer::copyFrom(text.data(), text.size());
    }

    inline std::string textOf(const std::string& payload)
    {
        return payload;
    }

    inline std::string textOf(const ByteBuffer& payload)
    {
        return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
    }

    // The numbered pattern the peers also make: every 4-byte word holds its own index times an odd constant,
    // little-endian, so no two words within 16 GiB are equal and a chunk at the wrong offset shows.
    inline uint8_t patternByte(size_t offset)
    {
        const uint32_t word = static_cast<uint32_t>(offset >> 2) * 0x9E3779B1u;
        return static_cast<uint8_t>(word >> (8 * (offset & 3)));
    }

    inline ByteBuffer patternBytes(size_t size)
    {
        ByteBuffer bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes.data()[i] = patternByte(i);
        return bytes;
    }

    // Lengths for a burst of binary messages sent without waiting, all different so that a message lost,
    // repeated or out of order shows by its length: around the frame-length steps (125, 65535), the 1536-byte
    // read buffer and the transports' 64 KiB pieces, hundreds of small ones that many fit into one piece, and
    // two of several MiB that together outgrow any socket buffer.
    inline std::vector<size_t> burstSizes()
    {
        std::vector<size_t> sizes = {1, 2, 125, 126, 127, 1535, 1536, 1537, 65521, 65525, 65526, 65535, 65536, 65537};
        for (size_t i = 0; i < 300; ++i)
        {
            sizes.push_back(300 + i);
            if (i == 100)
                sizes.push_back(4 * 1024 * 1024 + 1);
            if (i == 200)
                sizes.push_back(4 * 1024 * 1024 + 3);
        }
        sizes.push_back(131075);
        sizes.push_back(3);
        return sizes;
    }

    // The first offset where the bytes differ from the pattern, or -1.
    inline long long patternMismatch(const ByteBuffer& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes.data()[i] != patternByte(i))
                return static_cast<long long>(i);
        return -1;
    }

    // Records every payload a message signal delivers, on whatever thread it fires. An optional action runs
    // in the slot after the payload is recorded (without the collector's lock).
    template <typename T>
    class Collector : public SignalReceiver
    {
    public:
        using Payload = std::shared_ptr<const T>;

        explicit Collector(const typename Network::TypedConnectionBase<T>::MessageSignal& signal,
                           std::function<void(const Payload&)> action = {})
            : m_action(std::move(action))
        {
            signal.connect(this, [this](Payload payload) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_items.push_back(payload);
                }
                m_changed.notify_all();
                if (m_action)
                    m_action(payload);
            });
        }
        ~Collector() override { disconnectAll(); }

        // Whether at least `count` payloads arrived within the bound.
        bool waitFor(size_t count, std::chrono::milliseconds bound = kWaitBound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_items.size() >= count; });
        }

        std::vector<Payload> items() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_items;
        }

        std::vector<std::string> texts() const
        {
            std::vector<std::string> result;
            for (const Payload& item : items())
                result.push_back(textOf(*item));
            return result;
        }

        size_t size() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_items.size();
        }

    private:
        std::function<void(const Payload&)> m_action;
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Payload> m_items;
    };

    // A latch with a bounded wait, for "this happened" across threads.
    class Flag
    {
    public:
        // Notified under the lock: a waiter that wakes may destroy the flag at once, which must not find set()
        // still about to touch it.
        void set()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_set = true;
            m_changed.notify_all();
        }
        bool wait(std::chrono::milliseconds bound = kWaitBound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_set; });
        }
        bool isSet() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_set;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_set = false;
    };

    // Awaits a log line whose message contains a text (at any level and category), with a bound: the
    // transports announce some ends only in their log. Counts lines logged while it lives, a summary of a
    // limited kind as the lines it stands for.
    class LogWaiter
    {
    public:
        explicit LogWaiter(std::string text);
        ~LogWaiter();
        LogWaiter(const LogWaiter&) = delete;
        LogWaiter& operator=(const LogWaiter&) = delete;

        // Whether at least `count` such lines came within the bound.
        bool wait(int count = 1, std::chrono::milliseconds bound = kWaitBound);
        int count() const;

    private:
        const std::string m_text;
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_count = 0;
        int m_sinkId;
    };

    // Runs `body` on a thread and aborts the program when it has not returned within the bound: a deadlock
    // cannot be reported by a later check, since the stuck thread cannot be joined.
    void runWithWatchdog(const char* what, std::function<void()> body,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(30000));
}
