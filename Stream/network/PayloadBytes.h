// Internal to the network transports: the bytes of a payload and a payload made from bytes, for both
// payload types, so that transport code is written once for text and binary.
#pragma once

#include "Stream/network/BoundedOutgoingQueue.h"

#include "Host/core/ByteBuffer.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Veltrano::Network::Detail
{
    inline const void* payloadData(const std::string& payload)
    {
        return payload.data();
    }

    inline const void* payloadData(const ByteBuffer& payload)
    {
        return payload.data();
    }

    inline size_t payloadSize(const std::string& payload)
    {
        return payload.size();
    }

    inline size_t payloadSize(const ByteBuffer& payload)
    {
        return payload.size();
    }

    // What a payload holds on the heap, as its allocation asked for it: a text's buffer (none while the text
    // fits inside the string itself), a binary payload's bytes.
    inline size_t payloadAllocation(const std::string& payload)
    {
        constexpr size_t kInline = 15;
        return payload.capacity() > kInline ? payload.capacity() + 1 : 0;
    }

    inline size_t payloadAllocation(const ByteBuffer& payload)
    {
        return payload.size();
    }

    // What a payload costs while it waits in an outgoing queue, as the queues' caps count it: the queue's entry
    // and the allocator's rounding and header on top of the bytes (BoundedOutgoingQueue::queuedCost).
    template <typename T>
    size_t queuedCost(const T& payload)
    {
        return BoundedOutgoingQueue::queuedCost(payloadAllocation(payload));
    }

    // A new payload holding a copy of the bytes; the one copy a received message gets.
    template <typename T>
    T payloadFrom(const void* data, size_t size)
    {
        if constexpr (std::is_same_v<T, std::string>)
            return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
        else
            return ByteBuffer::copyFrom(data, size);
    }

    // Whether a transport sends this payload type as binary (WebSocket message type).
    template <typename T>
    constexpr bool isBinaryPayload = std::is_same_v<T, ByteBuffer>;

    // The buffer a stream reads one message into (a dynamic buffer in the networking library's sense), whose
    // storage can become the binary payload: when the message fills it exactly, it is handed on as it is,
    // without the copy. The stream asks for a small first piece and then for exactly the rest of a message's
    // last frame, so a binary message longer than that first piece (or than twice the storage) fills its
    // storage. Anything else, text included, is copied out and the storage kept for the next message.
    // Growth at least doubles, so a message in many small frames costs linear time. Used by one thread at a
    // time.
    template <typename T>
    class PayloadReadBuffer
    {
    public:
        using const_buffers_type = boost::asio::const_buffer;
        using mutable_buffers_type = boost::asio::mutable_buffer;

        size_t size() const { return m_size; }
        size_t max_size() const { return std::numeric_limits<size_t>::max(); }
        size_t capacity() const { return m_storage.size(); }
        const_buffers_type data() const { return {m_storage.data(), m_size}; }

        mutable_buffers_type prepare(size_t n)
        {
            if (n > max_size() - m_size)
                throw std::length_error("PayloadReadBuffer overflow");
            if (n > m_storage.size() - m_size)
                grow(std::max(m_size + n, m_storage.size() > max_size() / 2 ? max_size() : 2 * m_storage.size()));
            return {m_storage.data() + m_size, n};
        }
        void commit(size_t n) { m_size += std::min(n, m_storage.size() - m_size); }
        void consume(size_t n)
        {
            n = std::min(n, m_size);
            if (n < m_size)
                std::memmove(m_storage.data(), m_storage.data() + n, m_size - n);
            m_size -= n;
        }

        // The bytes read so far as a payload of exactly that size; the buffer is empty afterwards.
        T take()
        {
            T payload;
            if constexpr (std::is_same_v<T, ByteBuffer>)
            {
                if (m_size > 0 && m_size == m_storage.size())
                {
                    payload = std::move(m_storage);
                    m_storage = ByteBuffer();
                    m_size = 0;
                    return payload;
                }
            }
            if (m_size > 0)
                payload = payloadFrom<T>(m_storage.data(), m_size);
            m_size = 0;
            // What one large message needed is not held for the small ones after it.
            if (m_storage.size() > kKeptBytes)
                m_storage = ByteBuffer();
            return payload;
        }

    private:
        static constexpr size_t kKeptBytes = 64 * 1024;

        void grow(size_t capacity)
        {
            ByteBuffer larger(capacity);
            if (m_size > 0)
                std::memcpy(larger.data(), m_storage.data(), m_size);
            m_storage = std::move(larger);
        }

        ByteBuffer m_storage;
        size_t m_size = 0;
    };
}
