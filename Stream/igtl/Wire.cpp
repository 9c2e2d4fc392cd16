// The adapter's sockets, raw header fields, version-2 framing and body checks.
#include "Stream/igtl/Wire_p.h"

#include "Stream/igtl/Names.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Veltrano::IGTL::Wire
{
    // Decodes header fields, tests bodies against the counts they carry, and opens, reads and
    // writes TCP links with bounded waits. Both connectTo and Listener::accept end in a
    // PosixSocket handed through wrapSocket, so a wrapper set beforehand gets each new link.
    // Writing does not queue by itself: threads sharing a socket hold a Turn around their writes
    // to keep messages whole. Shared by the whole process are the wrapper, under its mutex, and
    // the atomic mark of the largest body buffer.
    uint16_t readBigEndian16(const uint8_t* bytes)
    {
        return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    }

    // Each byte is widened to 32 unsigned bits before its shift: as a plain int, a first byte of
    // 128 or more shifted by 24 would run into the sign bit.
    uint32_t readBigEndian32(const uint8_t* bytes)
    {
        return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    }

    uint64_t readBigEndian64(const uint8_t* bytes)
    {
        return (uint64_t(readBigEndian32(bytes)) << 32) | readBigEndian32(bytes + 4);
    }

    void writeBigEndian16(uint8_t* bytes, uint16_t value)
    {
        bytes[0] = static_cast<uint8_t>(value >> 8);
        bytes[1] = static_cast<uint8_t>(value);
    }

    // The shift runs 24, 16, 8, 0, so 258 becomes 00 00 01 02 whatever the host's byte order.
    void writeBigEndian32(uint8_t* bytes, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }

    void writeBigEndian64(uint8_t* bytes, uint64_t value)
    {
        writeBigEndian32(bytes, static_cast<uint32_t>(value >> 32));
        writeBigEndian32(bytes + 4, static_cast<uint32_t>(value));
    }

    // The caller must hold the header at least to the end of the 8-byte body size. Neither value
    // is judged here.
    RawHeader readRawHeader(const uint8_t* header)
    {
        return RawHeader{readBigEndian16(header + kVersionOffset), readBigEndian64(header + kBodySizeOffset)};
    }

    // Finds the content between the extended header in front and the metadata header and metadata
    // behind. With sizes 12, 8 and 20 in a 100-byte body the overhead is 40, so the content starts
    // at 12 and is 60 bytes long.
    std::optional<ContentRange> locateContent(const uint8_t* body, uint64_t bodySize)
    {
        if (bodySize < kExtendedHeaderSize)
            return std::nullopt;
        const uint64_t extendedSize = readBigEndian16(body);
        const uint64_t metadataHeaderSize = readBigEndian16(body + 2);
        const uint64_t metadataSize = readBigEndian32(body + 4);
        // Each term is below 2^32, so the sum cannot wrap.
        const uint64_t overhead = extendedSize + metadataHeaderSize + metadataSize;
        // A longer extended header is accepted and moves the content's start back; a shorter one
        // would put the content on top of the fields just read. The overhead test keeps the
        // subtraction below from wrapping.
        if (extendedSize < kExtendedHeaderSize || overhead > bodySize)
            return std::nullopt;
        return ContentRange{extendedSize, bodySize - overhead, readBigEndian32(body + 8)};
    }

    namespace
    {
        // True only when the size worked out from the header equals the body's size exactly. An
        // image of 256 x 256 x 1 with one component of 2 bytes needs 72 + 131072 = 131144 bytes.
        bool checkImage(const uint8_t* body, uint64_t size)
        {
            constexpr uint64_t kImageHeader = 72;
            if (size < kImageHeader || readBigEndian16(body) != 1)
                return false;
            uint64_t scalarSize = 0;
            // Bytes per scalar for each accepted code; any other code fails, as no size could be
            // worked out for it.
            switch (body[3])
            {
            case 2: case 3: scalarSize = 1; break;
            case 4: case 5: scalarSize = 2; break;
            case 6: case 7: case 10: scalarSize = 4; break;
            case 11: scalarSize = 8; break;
            default: return false;
            }
            // Three 16-bit extents, the component count (8 bits) and at most 8 bytes: below 2^63.
            const uint64_t voxels =
                uint64_t(readBigEndian16(body + 66)) * readBigEndian16(body + 68) * readBigEndian16(body + 70);
            return kImageHeader + voxels * body[2] * scalarSize == size;
        }

        // One cell section: cells of (count, count indices), all 32-bit, filling the section exactly.
        bool checkCells(const uint8_t* section, uint64_t sectionSize, uint64_t cells)
        {
            // Each cell takes at least the 4 bytes of its count, so an impossible number of cells
            // is refused before the loop starts.
            if (sectionSize % 4 != 0 || cells > sectionSize / 4)
                return false;
            uint64_t at = 0;
            for (uint64_t i = 0; i < cells; ++i)
            {
                if (sectionSize - at < 4)
                    return false;
                const uint64_t count = readBigEndian32(section + at);
                at += 4;
                // Comparing with a quotient of what is left keeps at within the section. Two
                // triangles of 4 + 12 bytes move it to 16 and then to 32.
                if (count > (sectionSize - at) / 4)
                    return false;
                at += count * 4;
            }
            return at == sectionSize;
        }

        // Walks the body once from front to back, with at marking the first byte not yet accounted
        // for. Each length is compared with what is left before at moves over it, so at stays
        // within size and size - at cannot wrap.
        bool checkPolyData(const uint8_t* body, uint64_t size)
        {
            constexpr uint64_t kPolyHeader = 40;
            constexpr uint64_t kAttributeHeader = 6;
            constexpr uint64_t kMaxName = 255;
            if (size < kPolyHeader)
                return false;
            // field[0] counts the points, field[1] to field[8] hold the four cell pairs, and
            // field[9] counts the attributes.
            uint32_t field[10];
            for (int i = 0; i < 10; ++i)
                field[i] = readBigEndian32(body + 4 * i);
            uint64_t at = kPolyHeader;
            const uint64_t points = uint64_t(field[0]) * 12;
            if (points > size - at)
                return false;
            at += points;
            // (count, section size) pairs: vertices, lines, polygons, triangle strips.
            for (int section = 0; section < 4; ++section)
            {
                const uint64_t cells = field[1 + 2 * section];
                const uint64_t sectionSize = field[2 + 2 * section];
                if (sectionSize > size - at || !checkCells(body + at, sectionSize, cells))
                    return false;
                at += sectionSize;
            }
            const uint64_t attributes = field[9];
            if (attributes > (size - at) / kAttributeHeader)
                return false;
            const uint8_t* headers = body + at;
            at += attributes * kAttributeHeader;
            // Names: NUL-terminated, at most 255 bytes each, the whole list padded to an even length.
            const uint64_t namesStart = at;
            for (uint64_t i = 0; i < attributes; ++i)
            {
                // One byte more than the longest name, for its NUL. With nothing left the limit is
                // 0, memchr finds nothing and the body fails.
                const uint64_t limit = std::min<uint64_t>(size - at, kMaxName + 1);
                const void* nul = std::memchr(body + at, 0, limit);
                if (!nul)
                    return false;
                at = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - body) + 1;
            }
            // A single name of two letters takes 3 bytes with its NUL, so one pad byte follows;
            // three letters take 4 and need none. The pad byte has to lie inside the body too.
            if ((at - namesStart) % 2 != 0)
            {
                if (at == size)
                    return false;
                ++at;
            }
            // Data as the library reads it: a scalar's own component count, three floats for vectors and
            // normals, nine for every other type.
            uint64_t data = 0;
            for (uint64_t i = 0; i < attributes; ++i)
            {
                const uint8_t* header = headers + i * kAttributeHeader;
                const uint8_t type = header[0];
                uint64_t perElement = 9;
                if (type == 0)
                {
                    perElement = header[1];
                    if (perElement < 1 || perElement > 127)
                        return false;
                }
                else if (type == 1 || type == 2)
                    perElement = 3;
                // One attribute adds less than 2^32 x 127 x 4 bytes and the sum is tested in each
                // round, so it cannot wrap. A scalar with 2 components and 10 elements adds 80.
                data += uint64_t(readBigEndian32(header + 2)) * perElement * 4;
                if (data > size - at)
                    return false;
            }
            return at + data == size;
        }

        std::atomic<uint64_t> g_largestBodyBuffer{0};

        // Guards g_wrapper, which one thread may replace while another is making a socket.
        std::mutex g_wrapperMutex;
        SocketWrapper g_wrapper;

        // Owns one connected descriptor in blocking mode and closes it when destroyed. Waits go
        // through poll, so none depends on the descriptor being non-blocking.
        class PosixSocket : public Socket
        {
        public:
            // The peer's address is looked up now, while connected, so peerAddress can still
            // answer after the link has ended.
            explicit PosixSocket(int fd) : m_fd(fd), m_peer(addressOfPeer(fd))
            {
                // Without this, TCP may hold back a small write while earlier data is still
                // unacknowledged.
                const int on = 1;
                ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            ~PosixSocket() override { close(); }

            // Takes whatever has arrived, which may be less than size; the caller collects the
            // rest. The size must be above 0, because recv answers 0 to an empty request and that
            // reads as Closed.
            ReadResult read(void* buffer, size_t size, std::chrono::milliseconds timeout) override
            {
                const int fd = m_fd.load();
                if (fd < 0)
                    return {ReadStatus::Error, 0, EBADF};
                pollfd entry{fd, POLLIN, 0};
                const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
                if (ready == 0)
                    return {ReadStatus::TimedOut};
                // A signal that cuts the wait short counts as a timeout: no data was taken, and
                // the caller can simply read again.
                if (ready < 0)
                    return errno == EINTR ? ReadResult{ReadStatus::TimedOut} : ReadResult{ReadStatus::Error, 0, errno};
                if (entry.revents & POLLNVAL)
                    return {ReadStatus::Error, 0, EBADF};
                const ssize_t got = ::recv(fd, buffer, size, 0);
                if (got > 0)
                    return {ReadStatus::Data, static_cast<size_t>(got)};
                // The peer has finished sending, or shutdown was called on this socket.
                if (got == 0)
                    return {ReadStatus::Closed};
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return {ReadStatus::TimedOut};
                return {ReadStatus::Error, 0, errno};
            }

            WriteStatus writeAll(const void* data, size_t size) override
            {
                const Piece whole{data, size};
                return writeAllGathered(&whole, 1);
            }

            // Sends the pieces in order as one run of bytes, without copying them together first.
            // After Failed or Stalled a part may already be out, so the peer can be left in the
            // middle of a message.
            WriteStatus writeAllGathered(const Piece* pieces, size_t count) override
            {
                const int fd = m_fd.load();
                constexpr size_t kMaxPieces = 8;
                // The base version sends each piece through writeAll, which comes back here with a
                // count of 1, so the recursion ends there.
                if (count > kMaxPieces)
                    return Socket::writeAllGathered(pieces, count);
                iovec vectors[kMaxPieces];
                size_t used = 0;
                // Empty pieces are left out; if all are empty, nothing is sent and the result is
                // Written.
                for (size_t i = 0; i < count; ++i)
                    if (pieces[i].size > 0)
                        vectors[used++] = iovec{const_cast<void*>(pieces[i].data), pieces[i].size};
                iovec* next = vectors;
                // Each write takes only what fits, and the wait for room is a poll of our own: a peer that
                // reads, however slowly, keeps the message going; one that takes nothing for the stall limit
                // ends it.
                auto deadline = std::chrono::steady_clock::now() + kStallLimit;
                while (used > 0)
                {
                    if (fd < 0)
                        return WriteStatus::Failed;
                    msghdr message{};
                    message.msg_iov = next;
                    message.msg_iovlen = used;
                    // MSG_DONTWAIT makes this one call non-blocking, so a full send queue shows as
                    // EAGAIN. MSG_NOSIGNAL turns the SIGPIPE of a vanished peer, which would by
                    // default end the process, into an error.
                    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0)
                    {
                        if (errno == EINTR)
                            continue;
                        if (errno != EAGAIN && errno != EWOULDBLOCK)
                            return WriteStatus::Failed;
                        if (!awaitRoom(fd, deadline, queuedBytes(fd)))
                            return WriteStatus::Stalled;
                        continue;
                    }
                    // The limit bounds each pause, not the whole message.
                    deadline = std::chrono::steady_clock::now() + kStallLimit;
                    // Past the pieces written whole, into the one written in part.
                    while (used > 0 && static_cast<size_t>(sent) >= next->iov_len)
                    {
                        // With pieces of 10 and 20 bytes and 15 sent, the first is dropped and
                        // sent falls to 5; the second then continues 5 bytes in, with 15 left.
                        sent -= static_cast<ssize_t>(next->iov_len);
                        ++next;
                        --used;
                    }
                    if (used > 0)
                    {
                        next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
                        next->iov_len -= static_cast<size_t>(sent);
                    }
                }
                return WriteStatus::Written;
            }

            // Ends both directions but keeps the descriptor open, so a thread waiting in poll
            // wakes up while the number still belongs to this socket.
            void shutdown() override
            {
                const int fd = m_fd.load();
                if (fd >= 0)
                    ::shutdown(fd, SHUT_RDWR);
            }

            void close() override
            {
                // The exchange gives the descriptor to one caller only. A second close finds -1
                // and does nothing; closing the number twice could hit an unrelated file that has
                // since received it.
                const int fd = m_fd.exchange(-1);
                if (fd >= 0)
                    ::close(fd);
            }

            bool isValid() const override { return m_fd.load() >= 0; }

            std::string peerAddress() const override { return m_peer; }

        private:
            // Bytes in the send queue not yet taken by the peer; 0 when the system does not say.
            static int queuedBytes(int fd)
            {
                int queued = 0;
                return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
            }

            // False when the deadline passed without room for a byte. Room comes only once a good part of the
            // send queue has drained, so a peer that reads slowly would look stalled: while the queue
            // shrinks, the deadline moves on. Readiness for anything else (an error, a hang-up, a shut-down
            // socket) answers true: the next write reports it.
            static bool awaitRoom(int fd, std::chrono::steady_clock::time_point& deadline, int queued)
            {
                // The wait is cut into looks of at most 100 ms, because poll alone does not show a
                // queue that drains without yet giving room.
                constexpr std::chrono::milliseconds kLook{100};
                while (true)
                {
                    const auto now = std::chrono::steady_clock::now();
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                    if (left.count() <= 0)
                        return false;
                    pollfd entry{fd, POLLOUT, 0};
                    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kLook).count()));
                    if (ready > 0)
                        return true;
                    if (ready < 0 && errno != EINTR)
                        return true;
                    const int still = queuedBytes(fd);
                    // The deadline is the caller's own variable, so the extension outlasts this
                    // call. While the queue length is unknown both values are 0 and the deadline
                    // stays put.
                    if (still < queued)
                        deadline = std::chrono::steady_clock::now() + kStallLimit;
                    queued = still;
                }
            }

            static std::string addressOfPeer(int fd)
            {
                sockaddr_storage address{};
                socklen_t length = sizeof address;
                char text[INET6_ADDRSTRLEN] = "";
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                    return "an unknown address";
                if (address.ss_family == AF_INET)
                {
                    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
                    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
                    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
                }
                if (address.ss_family == AF_INET6)
                {
                    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
                    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
                    // The brackets keep the colons of an IPv6 address apart from the one before
                    // the port.
                    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
                }
                return "an unknown address";
            }

            // Atomic so that shutdown and close can come from another thread than the one reading
            // or writing. Once -1, it stays -1.
            std::atomic<int> m_fd;
            const std::string m_peer;
        };
    }

    // Compares a body's size with what its own fields ask for. The caller must supply bodySize
    // readable bytes.
    bool checkBody(const std::string& type, const uint8_t* body, uint64_t bodySize)
    {
        // Twelve 32-bit floats make 48 bytes, and the next type adds one more float. Both accept a
        // longer body.
        if (type == TypeTransform)
            return bodySize >= 48;
        if (type == TypeTrackingVlo)
            return bodySize >= 52;
        // The first byte counts 8-byte values: 3 of them need 10 + 24 = 34 bytes. The lower bound
        // is tested first so that body[0] exists when it is read.
        if (type == TypeSensor)
            return bodySize >= 10 && bodySize == 10 + 8 * uint64_t(body[0]);
        if (type == TypeImage)
            return checkImage(body, bodySize);
        if (type == TypePolyData)
            return checkPolyData(body, bodySize);
        return true;
    }

    uint64_t largestBodyBuffer()
    {
        return g_largestBodyBuffer.load();
    }

    void resetLargestBodyBuffer()
    {
        g_largestBodyBuffer.store(0);
    }

    void noteBodyBuffer(uint64_t size)
    {
        uint64_t seen = g_largestBodyBuffer.load();
        // A failed exchange reloads seen with the current mark, so the loop ends once the mark has
        // reached size, whichever thread raised it.
        while (size > seen && !g_largestBodyBuffer.compare_exchange_weak(seen, size))
        {
        }
    }

    Socket::~Socket() = default;

    // Fallback for sockets without a gathered write. It stops at the first piece that fails, so no
    // later piece follows a gap.
    Socket::WriteStatus Socket::writeAllGathered(const Piece* pieces, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const WriteStatus status = writeAll(pieces[i].data, pieces[i].size);
            if (status != WriteStatus::Written)
                return status;
        }
        return WriteStatus::Written;
    }

    // Takes a ticket and waits until it is served, so threads get the socket in the order they
    // asked. A bound of 0 or less waits without limit; a positive one may end with m_held false,
    // and then the socket is not the caller's to use.
    Socket::Turn::Turn(Socket& socket, std::chrono::milliseconds bound) : m_socket(socket), m_held(true)
    {
        std::unique_lock<std::mutex> lock(socket.m_turnMutex);
        const uint64_t ticket = socket.m_nextTicket++;
        const auto mine = [&socket, ticket] { return socket.m_serving == ticket; };
        if (bound.count() > 0)
            m_held = socket.m_turnFree.wait_for(lock, bound, mine);
        else
            socket.m_turnFree.wait(lock, mine);
        // Later tickets may already be out, so this one cannot be taken back, only marked for
        // skipping. The lock is still held, so the turn cannot arrive between the failed wait and
        // this line.
        if (!m_held)
            socket.m_abandoned.insert(ticket);
    }

    Socket::Turn::~Turn()
    {
        // Moving m_serving on without having held the turn would let the next thread in beside the
        // current holder.
        if (!m_held)
            return;
        {
            std::lock_guard<std::mutex> lock(m_socket.m_turnMutex);
            ++m_socket.m_serving;
            m_socket.skipAbandonedTurns();
        }
        // Each waiter tests for its own ticket, so waking just one could pick the wrong thread and
        // leave the next in line asleep.
        m_socket.m_turnFree.notify_all();
    }

    // Needs m_turnMutex held. When 5 is done and 6 and 7 have given up, m_serving goes on from 6
    // to 8; otherwise the queue would stop at a number nobody waits for.
    void Socket::skipAbandonedTurns()
    {
        while (m_abandoned.erase(m_serving) > 0)
            ++m_serving;
    }

    namespace
    {
        // Connects a fresh socket of this address without blocking past the deadline; the descriptor in
        // blocking mode, or -1 with the system's error number in `error` (ETIMEDOUT when the deadline passed).
        int connectBefore(const addrinfo& address, std::chrono::steady_clock::time_point deadline, int& error)
        {
            const int fd =
                ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
            if (fd < 0)
            {
                error = errno;
                return -1;
            }
            int result = ::connect(fd, address.ai_addr, address.ai_addrlen);
            bool connected = result == 0;
            error = connected ? 0 : errno;
            if (!connected && (errno == EINPROGRESS || errno == EINTR))
            {
                // Stands as the answer unless the socket reports an outcome before the deadline.
                error = ETIMEDOUT;
                // An interrupted connect goes on in the background, as one in progress does.
                while (true)
                {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0)
                        break;
                    pollfd entry{fd, POLLOUT, 0};
                    // The remaining time was cut to whole milliseconds; the extra one keeps poll
                    // from ending just short of the deadline.
                    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
                    if (ready < 0 && errno == EINTR)
                        continue;
                    if (ready <= 0)
                        break;
                    // Writable means only that the attempt is over; SO_ERROR tells how it ended,
                    // with 0 for connected.
                    int pending = 0;
                    socklen_t length = sizeof pending;
                    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
                    error = pending;
                    break;
                }
            }
            // The reads and writes of a link poll first and then work in blocking mode, as on accepted sockets.
            if (connected)
            {
                const int flags = ::fcntl(fd, F_GETFL);
                connected = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
                if (!connected)
                    error = errno;
            }
            if (!connected)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }
    }

    // Tries the host's addresses in the order the system lists them until one connects, all under
    // a single deadline. Returns null on failure, with the reason in failure if the caller passed
    // a string.
    std::shared_ptr<Socket> connectTo(const std::string& host, int port, std::chrono::milliseconds timeout,
                                      std::string* failure)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto fail = [&](const std::string& why) -> std::shared_ptr<Socket> {
            if (failure)
                *failure = why;
            return nullptr;
        };
        if (port < 0 || port > 65535)
            return fail("the port is outside 0 to 65535");
        // Either IP version will do. Naming the socket type keeps the lookup from listing an
        // address once for each type.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int lookup = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found))
            return fail(std::string("the host was not found: ") + ::gai_strerror(lookup));
        std::shared_ptr<Socket> socket;
        // Starts as a timeout, so a deadline that passes before the first attempt is reported as
        // one. Each attempt overwrites it, so the message speaks of the last address tried.
        int error = ETIMEDOUT;
        for (addrinfo* address = found; address && !socket; address = address->ai_next)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            const int fd = connectBefore(*address, deadline, error);
            if (fd >= 0)
                socket = std::make_shared<PosixSocket>(fd);
        }
        ::freeaddrinfo(found);
        if (!socket)
            return fail(error == ETIMEDOUT ? "no answer within " + std::to_string(timeout.count()) + " ms"
                                           : std::string(std::strerror(error)));
        return wrapSocket(std::move(socket));
    }

    Listener::~Listener()
    {
        close();
    }

    // Listens on every IPv4 interface, replacing an earlier listening socket. On false, errno
    // holds the reason, which is why a port out of range sets it by hand. Port 0 lets the system
    // choose a free one.
    bool Listener::listen(int port)
    {
        close();
        if (port < 0 || port > 65535)
        {
            errno = EINVAL;
            return false;
        }
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        // Lets the port be bound again while connections of an earlier listener linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(m_fd, 1) < 0)
        {
            // Closing may change errno, so the reason bind or listen gave is kept and put back.
            const int error = errno;
            close();
            errno = error;
            return false;
        }
        return true;
    }

    // Null means no connection this time: a timeout, a wake-up, an error or a listener that is not
    // open. A readable wakeFd ends the wait but is not read here, so it stays readable until its
    // owner drains it. A negative one is left out of the poll.
    std::shared_ptr<Socket> Listener::accept(std::chrono::milliseconds timeout, int wakeFd)
    {
        if (m_fd < 0)
            return nullptr;
        pollfd entries[2] = {{m_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(entries, wakeFd >= 0 ? 2 : 1, static_cast<int>(timeout.count())) <= 0 ||
            !(entries[0].revents & POLLIN))
            return nullptr;
        // Accepted sockets do not inherit close-on-exec from the listening one, so it is asked for
        // again. They start in blocking mode, as PosixSocket expects.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return nullptr;
        return wrapSocket(std::make_shared<PosixSocket>(fd));
    }

    void Listener::close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Makes a repeated close do nothing and accept return null at once.
        m_fd = -1;
    }

    // Applies to sockets made from now on; those already handed out stay as they are. An empty
    // wrapper turns wrapping off.
    void setSocketWrapper(SocketWrapper wrapper)
    {
        std::lock_guard<std::mutex> lock(g_wrapperMutex);
        g_wrapper = std::move(wrapper);
    }

    std::shared_ptr<Socket> wrapSocket(std::shared_ptr<Socket> socket)
    {
        SocketWrapper wrapper;
        {
            // The wrapper is copied under the lock but called after its release, so a slow one
            // holds up nobody and one that calls setSocketWrapper does not deadlock.
            std::lock_guard<std::mutex> lock(g_wrapperMutex);
            wrapper = g_wrapper;
        }
        return wrapper ? wrapper(std::move(socket)) : socket;
    }
}
