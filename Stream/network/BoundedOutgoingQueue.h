// What a connection with a capped outgoing queue offers a producer that may outpace the network: whether the
// queue is full, so that it can wait instead of having the connection ended for it. Find it on a connection
// with dynamic_cast; a connection without it has no cap to ask about.
// Threads: outgoingQueueFull may be called from any thread; its answer can be outdated at once, so a producer
// that sends only after a false answer and sends one message of at most producerHeadroomBytes() stays below
// the cap as long as it is the only producer.
#pragma once

#include <cstddef>

namespace Veltrano::Network
{
    class BoundedOutgoingQueue
    {
    public:
        BoundedOutgoingQueue() = default;
        BoundedOutgoingQueue(const BoundedOutgoingQueue&) = delete;
        BoundedOutgoingQueue& operator=(const BoundedOutgoingQueue&) = delete;
        virtual ~BoundedOutgoingQueue();

        // True while less than producerHeadroomBytes() of room is left below the cap. False without a
        // connection: a send is dropped then and makes nothing wait.
        virtual bool outgoingQueueFull() const = 0;

        // What waits in the current connection's queue, in bytes as its cap counts them; 0 without a connection.
        // A producer that wants its messages to leave soon, not just to fit, keeps this low.
        virtual size_t outgoingBytes() const = 0;

        // The room a false answer of outgoingQueueFull promises: 1 MiB.
        static constexpr size_t producerHeadroomBytes() { return size_t(1) << 20; }

        // The bytes that may wait for one peer, as the servers allow for each of their clients: a peer that
        // takes no data must not grow the process.
        static constexpr size_t kMaxQueuedBytes = size_t(64) * 1024 * 1024;
        // What a queued message costs on top of the allocation that holds its payload: the queue's entry and its
        // share of the queue's blocks. It counts towards the cap, or a flood of small messages would hold far
        // more memory than the cap says.
        static constexpr size_t kMessageOverhead = 64;

        // What a message whose payload takes `allocatedBytes` of the heap (0: none, the payload lives inside its
        // entry) costs while it waits, as every capped queue counts it, client and server side alike: the entry,
        // and the allocation as the allocator serves it (rounded up to 16 bytes, with its 8-byte header). A
        // 40-byte text line costs 128 bytes, which is what it holds in memory.
        static constexpr size_t queuedCost(size_t allocatedBytes)
        {
            return kMessageOverhead + (allocatedBytes == 0 ? 0 : (allocatedBytes + 8 + 15) / 16 * 16);
        }

        // The answer of outgoingQueueFull for a connected queue holding `queuedBytes`.
        static constexpr bool fullAt(size_t queuedBytes)
        {
            return queuedBytes + producerHeadroomBytes() > kMaxQueuedBytes;
        }
    };
}
