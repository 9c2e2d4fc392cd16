// Internal to the OpenIGTLink bridge: the adapter between the connection and the OpenIGTLink library 1.11.
// The library's message classes pack, unpack and check CRCs; what it does unsafely or not at all lives here:
// POSIX sockets (its own drop part-read bytes at a time-out, bind without SO_REUSEADDR, resolve with the
// non-reentrant gethostbyname and select() on descriptors past FD_SETSIZE), 64-bit body sizes with a cap
// (it keeps sizes in an int), version-2 framing (it refuses the header) and body checks before its unpackers
// (they trust the counts in the body).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Veltrano::IGTL::Wire
{
    constexpr size_t kHeaderSize = 58;
    constexpr size_t kVersionOffset = 0;
    constexpr size_t kTypeOffset = 2;
    constexpr size_t kTypeSize = 12;
    constexpr size_t kNameOffset = 14;
    constexpr size_t kNameSize = 20;
    constexpr size_t kTimestampOffset = 34;
    constexpr size_t kBodySizeOffset = 42;
    constexpr size_t kCrcOffset = 50;
    // Above any image the system handles (a 512^3 float volume is 512 MiB) and below the library's int sizes.
    constexpr uint64_t kBodyCap = uint64_t(1) << 30;
    // Bodies that are skipped are read through a buffer of this size.
    constexpr size_t kSkipChunk = 64 * 1024;
    constexpr size_t kExtendedHeaderSize = 12;

    uint16_t readBigEndian16(const uint8_t* bytes);
    uint32_t readBigEndian32(const uint8_t* bytes);
    uint64_t readBigEndian64(const uint8_t* bytes);
    void writeBigEndian16(uint8_t* bytes, uint16_t value);
    void writeBigEndian32(uint8_t* bytes, uint32_t value);
    void writeBigEndian64(uint8_t* bytes, uint64_t value);

    // The two header fields read from the raw bytes, before the library's header unpack swaps them in place.
    struct RawHeader
    {
        uint16_t version = 0;
        uint64_t bodySize = 0;
    };
    RawHeader readRawHeader(const uint8_t* header);

    // Where a version-2 body keeps its content: between the extended header and the metadata.
    struct ContentRange
    {
        uint64_t offset = 0;
        uint64_t size = 0;
        uint32_t messageId = 0;
    };
    // Empty when the extended header's sizes do not fit the body (extended header shorter than its 12 bytes,
    // or extended header, metadata header and metadata larger than the body).
    std::optional<ContentRange> locateContent(const uint8_t* body, uint64_t bodySize);

    // Whether a version-1 body of this type may be given to the library's unpacker: its counts and sizes agree
    // with the body's size, so the unpacker reads only inside the body. Types without a rule pass.
    bool checkBody(const std::string& type, const uint8_t* body, uint64_t bodySize);

    // The largest body buffer handed out since the last reset, in bytes (tests check that a hostile size
    // never becomes an allocation).
    uint64_t largestBodyBuffer();
    void resetLargestBodyBuffer();
    void noteBodyBuffer(uint64_t size);

    // A run of bytes that goes out with others as one message.
    struct Piece
    {
        const void* data;
        size_t size;
    };

    // A write that the peer lets make no progress for this long fails as stalled: the sender's thread is a
    // source's, and a peer that stopped reading must not hold it.
    constexpr std::chrono::milliseconds kStallLimit{1000};

    // A connected stream socket. read() and writeAll() may run on two threads at once (the receiver reads
    // while senders write); writes are serialised by the caller, each holding the send turn (Turn).
    // shutdown() may run on any thread at any time and makes a blocked read or write return; close() runs
    // with the send turn held.
    class Socket
    {
    public:
        enum class ReadStatus
        {
            Data,      // `count` bytes were read
            TimedOut,  // nothing arrived within the time-out: not an error
            Closed,    // the peer closed its end
            Error,     // `error` holds the system's error number
        };
        struct ReadResult
        {
            ReadStatus status;
            size_t count = 0;
            int error = 0;
        };

        enum class WriteStatus
        {
            Written,  // every byte went out
            Failed,   // the system refused the write (peer gone, socket shut down or closed)
            Stalled,  // the peer took no byte for kStallLimit; part of the message may have gone out
        };

        // One writer's hold on the send turn, for one whole message. Turns go in the order they were asked
        // for, so that a writer sending back to back never keeps another one waiting out its bound. Waits at
        // most `bound` for the turn, or without a bound when it is zero; test it before writing.
        class Turn
        {
        public:
            Turn(Socket& socket, std::chrono::milliseconds bound);
            ~Turn();
            Turn(const Turn&) = delete;
            Turn& operator=(const Turn&) = delete;
            explicit operator bool() const { return m_held; }

        private:
            Socket& m_socket;
            bool m_held;
        };

        virtual ~Socket();
        // Waits at most `timeout` for data, then reads at most `size` bytes.
        virtual ReadResult read(void* buffer, size_t size, std::chrono::milliseconds timeout) = 0;
        // Writes every byte, retrying after partial writes and interruptions; Stalled once the peer took no
        // byte for kStallLimit.
        virtual WriteStatus writeAll(const void* data, size_t size) = 0;
        // Writes the pieces in order, as writeAll would write them joined. This one writes them one after
        // another through writeAll; a socket may gather them into fewer system calls.
        virtual WriteStatus writeAllGathered(const Piece* pieces, size_t count);
        virtual void shutdown() = 0;
        virtual void close() = 0;
        virtual bool isValid() const = 0;
        // The peer's address and port as "a.b.c.d:port" or "[v6]:port", for log lines.
        virtual std::string peerAddress() const = 0;

    private:
        // Under m_turnMutex: past the tickets whose writers stopped waiting.
        void skipAbandonedTurns();

        std::mutex m_turnMutex;
        std::condition_variable m_turnFree;
        uint64_t m_nextTicket = 0;
        // The ticket whose writer holds the turn or is the next to take it.
        uint64_t m_serving = 0;
        std::set<uint64_t> m_abandoned;
    };

    // How long a client's connect waits for the peer's answer, over all of a host's addresses. A firewalled or
    // wrong host never answers, and the kernel would only give up after about two minutes.
    constexpr std::chrono::milliseconds kConnectTimeout{3000};

    // Connects to host:port through getaddrinfo (IPv4 and IPv6), trying the addresses in turn until one answers
    // or `timeout` has passed in all; null when none answered in time, with the reason in `failure` when given
    // (the system's text for a refusal, an unknown host, no answer). The name look-up itself is the resolver's
    // and not bounded here (a numeric address needs none).
    std::shared_ptr<Socket> connectTo(const std::string& host, int port,
                                      std::chrono::milliseconds timeout = kConnectTimeout,
                                      std::string* failure = nullptr);

    // A listening socket on the IPv4 any-address, with SO_REUSEADDR so that a port our own close left in
    // TIME_WAIT listens again at once. Use from one thread.
    class Listener
    {
    public:
        Listener() = default;
        ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        // False, with errno kept, when the port cannot be bound or listened on.
        bool listen(int port);
        // Waits at most `timeout` for one client; null when none came, or at once when `wakeFd` (an eventfd,
        // -1: none) is readable.
        std::shared_ptr<Socket> accept(std::chrono::milliseconds timeout, int wakeFd = -1);
        void close();

    private:
        int m_fd = -1;
    };

    // Tests wrap every socket a connection obtains (connected or accepted), to inject failures. Empty: none.
    using SocketWrapper = std::function<std::shared_ptr<Socket>(std::shared_ptr<Socket>)>;
    void setSocketWrapper(SocketWrapper wrapper);
    std::shared_ptr<Socket> wrapSocket(std::shared_ptr<Socket> socket);
}
