/*
 * Lets tests act as the other end of an OpenIGTLink link and wait, with a time limit, for what the
 * code under test does. Message bytes are built either through the library or by hand, field by
 * field, and travel over plain loopback sockets; answers are read back as raw frames and picked
 * apart by their header offsets. Example programs are started as processes and counted as ready
 * once the kernel shows them listening. The recorders for messages, log records and events share
 * one pattern: a callback stores under a mutex and notifies, and a waiter rechecks a condition
 * until its limit. Timeouts come back as false or an empty optional, so the calling test has to
 * assert on them.
 */
#include "IgtlTestSupport.h"

#include "Stream/igtl/Wire_p.h"

#include "Stream/igtl/TrackingMessage.h"

#include <igtlImageMessage.h>
#include <igtlPolyDataMessage.h>
#include <igtlSensorMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtl_util.h>
#include <igtlTimeStamp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace Veltrano::Testing
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Clamped at zero because poll() treats a negative timeout as no limit at all. Fractions
        // of a millisecond are cut off, so the last one counts as expired.
        int remainingMs(Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            return left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }

        // Address and port go into the structure in network byte order. Port 0 is accepted and
        // lets the kernel pick a free one when bound.
        sockaddr_in loopback(int port)
        {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            return address;
        }
    }

    RawPeer::~RawPeer()
    {
        close();
    }

    // The descriptor has one owner. The source is left with -1, which its destructor's close()
    // ignores.
    RawPeer::RawPeer(RawPeer&& other) noexcept : m_fd(other.m_fd)
    {
        other.m_fd = -1;
    }

    RawPeer& RawPeer::operator=(RawPeer&& other) noexcept
    {
        if (this != &other)
        {
            // The descriptor held so far is closed before it is overwritten, or it would leak. The
            // self-check above matters for the same reason: moving an object onto itself would
            // close its own socket.
            close();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }

    std::optional<RawPeer> RawPeer::connect(int port, int receiveBuffer)
    {
        // Close-on-exec keeps the socket out of the example programs the tests start. A child that
        // inherited it would hold the connection open after this side has closed it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        if (fd < 0)
            return std::nullopt;
        // Set before connecting, because TCP settles its window scaling during the handshake. A
        // small buffer makes the sender block early; zero keeps the system's default.
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // No RawPeer owns the descriptor yet at this point, so the failure path has to close it
        // itself.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(fd);
            return std::nullopt;
        }
        return RawPeer(fd);
    }

    // Returns true once the kernel has taken every byte, which does not mean the other side has
    // read them. There is no time limit: with a full buffer and a peer that does not read, the
    // call blocks. An empty buffer succeeds without a send.
    bool RawPeer::write(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process. A send may also take part of the data: if
            // 60 of 100 bytes go out, the next round starts at byte 60 with 40 left.
            const ssize_t sent = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    bool RawPeer::write(const std::string& text)
    {
        // Sends the characters alone, without a terminating zero.
        return write(Bytes(text.begin(), text.end()));
    }

    // Delivers exactly count bytes or nothing. On a timeout or a close midway, the bytes already
    // taken from the socket are dropped with the buffer, so the stream cannot be resumed at the
    // same place. A count of zero returns an empty buffer without touching the socket.
    std::optional<Bytes> RawPeer::read(size_t count, std::chrono::milliseconds bound)
    {
        // One deadline covers the whole loop, so a peer that trickles single bytes cannot extend
        // the wait with each of them.
        const auto deadline = Clock::now() + bound;
        Bytes bytes(count);
        size_t done = 0;
        while (done < count)
        {
            pollfd entry{m_fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            // Asks for no more than is still missing, which leaves the start of a following
            // message in the socket for the next call.
            const ssize_t got = ::recv(m_fd, bytes.data() + done, count - done, 0);
            // A result of 0 means the peer has closed its side, so the missing bytes will not
            // come.
            if (got <= 0)
                return std::nullopt;
            done += static_cast<size_t>(got);
        }
        return bytes;
    }

    // Reads one whole message: the fixed-size header first, then as many bytes as its body size
    // field announces. A message with an empty body returns the header alone.
    std::optional<Bytes> RawPeer::readFrame(std::chrono::milliseconds bound)
    {
        const auto deadline = Clock::now() + bound;
        std::optional<Bytes> head = read(IGTL::Wire::kHeaderSize, bound);
        if (!head)
            return std::nullopt;
        const uint64_t size = IGTL::Wire::readRawHeader(head->data()).bodySize;
        // Both reads share the caller's bound: with 1000 ms given and 300 ms spent on the header,
        // the body gets 700. The minimum of 1 keeps the value positive when the header used up
        // everything.
        std::optional<Bytes> body = read(static_cast<size_t>(size),
                                         std::chrono::milliseconds(std::max(1, remainingMs(deadline))));
        if (!body)
            return std::nullopt;
        head->insert(head->end(), body->begin(), body->end());
        return head;
    }

    // Data still waiting in the socket is read and thrown away, because the end of the stream can
    // be seen only behind it. True means closed or reset; false means the connection was still
    // open at the deadline.
    bool RawPeer::waitForClose(std::chrono::milliseconds bound)
    {
        const auto deadline = Clock::now() + bound;
        char buffer[4096];
        while (true)
        {
            pollfd entry{m_fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
        }
    }

    // Can be called repeatedly, since the descriptor is set to -1 afterwards. The leading :: is
    // needed to reach the system call instead of this method.
    void RawPeer::close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    RawServer::RawServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding to port 0 makes the kernel choose a free port, and getsockname() below reads
        // back which one. Parallel test runs therefore do not collide on a fixed number. Without a
        // listening socket no test can go on, so any failure aborts.
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
    }

    RawServer::~RawServer()
    {
        ::close(m_fd);
    }

    // A client's connect can succeed before this is called, as the kernel completes the handshake
    // for queued connections. The poll puts a limit on the wait that accept itself does not have.
    std::optional<RawPeer> RawServer::accept(std::chrono::milliseconds bound)
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(bound.count())) <= 0)
            return std::nullopt;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        return RawPeer(fd);
    }

    // Finds out from the kernel's socket table instead of by connecting, so the server under
    // observation does not see an extra client. The table covers IPv4 sockets.
    bool waitForListen(int port, std::chrono::milliseconds bound)
    {
        char hexPort[8];
        // The table writes ports as four upper-case hex digits after a colon: port 18944 becomes
        // ":4A00". With the terminating zero that takes 6 of the 8 characters.
        std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
        const auto deadline = Clock::now() + bound;
        while (true)
        {
            std::ifstream table("/proc/net/tcp");
            std::string line;
            std::getline(table, line);  // the column names
            while (std::getline(table, line))
            {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // State 0A is a listening socket. A local address looks like "0100007F:4A00", so
                // comparing its last five characters tests the port and ignores the address.
                if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0)
                    return true;
            }
            // The time is checked after a scan, so even a bound of zero looks at the table once.
            if (Clock::now() >= deadline)
                return false;
            // The kernel offers no notification for another process's listen: the table is read again.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    namespace
    {
        // The inodes of the sockets that listen on the port.
        std::set<std::string> listenersOn(int port)
        {
            char hexPort[8];
            std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
            std::set<std::string> inodes;
            std::ifstream table("/proc/net/tcp");
            std::string line;
            std::getline(table, line);  // the column names
            while (std::getline(table, line))
            {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                // The inode is the tenth field. The heading names more columns than that, but the
                // two queue sizes form one token joined by a colon, as do the timer and its
                // expiry.
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0)
                    inodes.insert(inode);
            }
            return inodes;
        }

        // The process holds a socket that listens on the port; nullopt once the process has ended.
        std::optional<bool> listensOn(pid_t pid, int port)
        {
            // A listening port alone does not prove that this process owns it, since another one
            // may have taken the number first. The sockets on the port are therefore matched by
            // inode against the descriptors the process has open.
            const std::string process = "/proc/" + std::to_string(pid);
            std::ifstream stat(process + "/stat");
            std::string statLine;
            if (!std::getline(stat, statLine))
                return std::nullopt;
            // The stat line reads like "123 (name) S ...", and the name may itself contain spaces
            // or parentheses, so the last closing one marks its end. The letter after it is the
            // state: Z is a process that has exited but has not been waited for, and it counts as
            // ended although its entry still exists.
            const size_t nameEnd = statLine.rfind(')');
            if (nameEnd == std::string::npos || statLine.compare(nameEnd, 3, ") Z") == 0)
                return std::nullopt;
            const std::set<std::string> inodes = listenersOn(port);
            if (inodes.empty())
                return false;
            std::error_code error;
            // If the directory cannot be read, the error overload gives an empty range and the
            // answer is false. A single link can fail as well when its descriptor closes during
            // the walk; it is then skipped.
            for (const auto& fd : std::filesystem::directory_iterator(process + "/fd", error))
            {
                std::error_code linkError;
                const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
                // A socket's link target looks like "socket:[12345]". The prefix has 8 characters
                // and one bracket follows the number, so for this target of 14 characters
                // substr(8, 5) leaves "12345".
                if (!linkError && target.rfind("socket:[", 0) == 0 &&
                    inodes.count(target.substr(8, target.size() - 9)))
                    return true;
            }
            return false;
        }
    }

    ExampleProgram::ExampleProgram(const std::string& program, const std::vector<std::string>& arguments)
    {
        // A free port is only free at the moment it is looked up, and another process can take it
        // before the program binds it. Up to three attempts are made, each with a new port and a
        // new process. If none succeeds, listening stays false.
        for (int attempt = 0; attempt < 3 && !listening; ++attempt)
        {
            port = freePort();
            // Line-buffered stdout: the programs print part of their report there, and never exit to flush it.
            std::vector<std::string> argv{"/usr/bin/stdbuf", "-oL", program, std::to_string(port)};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            // stdbuf replaces itself with the program it runs, so the pid stays the same and can
            // be used to look for the program's listening socket.
            process = std::make_unique<PeerProcess>(std::move(argv));
            if (!process->started())
                return;
            const auto deadline = Clock::now() + kBound;
            std::optional<bool> listens;
            // The loop ends when the process has exited, when it listens, or when the time is up.
            // The first and last both count as not listening and lead to the next attempt.
            while ((listens = listensOn(process->pid(), port)) && !*listens && Clock::now() < deadline)
                // The kernel offers no notification for another process's listen: the table is read again.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            listening = listens.value_or(false);
        }
    }

    Bytes packed(igtl::MessageBase& message)
    {
        // Pack() must come first, because it fills the buffer that the pointer and size below
        // describe. That buffer belongs to the message, so the bytes are copied out and stay valid
        // after the message is gone.
        message.Pack();
        const auto* bytes = static_cast<const uint8_t*>(message.GetPackPointer());
        return Bytes(bytes, bytes + message.GetPackSize());
    }

    double headerSeconds(const Bytes& frame)
    {
        igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
        // InitPack() sets up the header's buffer before the bytes are copied in, and Unpack() then
        // decodes them. The frame has to be at least a full header long.
        header->InitPack();
        std::copy(frame.begin(), frame.begin() + IGTL_HEADER_SIZE, static_cast<uint8_t*>(header->GetPackPointer()));
        header->Unpack();
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        header->GetTimeStamp(stamp);
        return stamp->GetTimeStamp();
    }

    std::string headerName(const Bytes& frame)
    {
        // The name follows 2 bytes of version and 12 bytes of type. A name that fills all 20 bytes
        // has no terminating zero, so the length is bounded explicitly.
        const char* name = reinterpret_cast<const char*>(frame.data()) + 14;
        return std::string(name, strnlen(name, 20));
    }

    std::string headerType(const Bytes& frame)
    {
        // The type starts right after the 2-byte version and is at most 12 bytes long, with the
        // same missing terminator when it is full.
        const char* type = reinterpret_cast<const char*>(frame.data()) + 2;
        return std::string(type, strnlen(type, 12));
    }

    Bytes transformFrame(const std::string& deviceName, float x)
    {
        igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
        message->SetDeviceName(deviceName.c_str());
        igtl::Matrix4x4 matrix;
        igtl::IdentityMatrix(matrix);
        // An identity apart from the x offset, which is the cell a Collector reads back into x.
        // Giving each frame its own value lets a test tell them apart.
        matrix[0][3] = x;
        message->SetMatrix(matrix);
        return packed(*message);
    }

    Bytes trackingDataFrame(const std::string& deviceName)
    {
        igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
        message->SetDeviceName(deviceName.c_str());
        igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
        element->SetName("Tool");
        element->SetPosition(1.0f, 2.0f, 3.0f);
        message->AddTrackingDataElement(element);
        return packed(*message);
    }

    // Builds a header without any check on the values, so a test can state a body size or checksum
    // that does not fit the body. The buffer starts as zeros, which pads short names and leaves
    // the time stamp at zero. Type and name are cut to their 12 and 20 bytes.
    Bytes header(uint16_t version, const std::string& type, const std::string& name, uint64_t bodySize, uint64_t crc)
    {
        Bytes bytes(IGTL::Wire::kHeaderSize, 0);
        IGTL::Wire::writeBigEndian16(bytes.data(), version);
        std::memcpy(bytes.data() + IGTL::Wire::kTypeOffset, type.data(), std::min<size_t>(type.size(), 12));
        std::memcpy(bytes.data() + IGTL::Wire::kNameOffset, name.data(), std::min<size_t>(name.size(), 20));
        IGTL::Wire::writeBigEndian64(bytes.data() + IGTL::Wire::kBodySizeOffset, bodySize);
        IGTL::Wire::writeBigEndian64(bytes.data() + IGTL::Wire::kCrcOffset, crc);
        return bytes;
    }

    Bytes frame(const std::string& type, const std::string& name, const Bytes& body, uint16_t version)
    {
        // The checksum covers the body alone and starts from 0. crc64 takes a pointer to non-const
        // data, hence the cast.
        Bytes bytes = header(version, type, name, body.size(),
                             crc64(const_cast<uint8_t*>(body.data()), body.size(), 0));
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    }

    Bytes bodyOf(const Bytes& frame)
    {
        return Bytes(frame.begin() + IGTL::Wire::kHeaderSize, frame.end());
    }

    Bytes version2Frame(const std::string& type, const std::string& name, const Bytes& content,
                        const std::vector<std::pair<std::string, std::string>>& metadata)
    {
        // The metadata header is a 2-byte count followed by 8 bytes per entry: key size, encoding
        // and value size. One pair "a" = "xyz" gives a header of 2 + 8 = 10 bytes and metadata of
        // 1 + 3 = 4, so the body is 12 + content + 14 bytes long.
        Bytes metadataHeader(2);
        Bytes metadataBytes;
        IGTL::Wire::writeBigEndian16(metadataHeader.data(), static_cast<uint16_t>(metadata.size()));
        for (const auto& [key, value] : metadata)
        {
            uint8_t entry[8];
            IGTL::Wire::writeBigEndian16(entry, static_cast<uint16_t>(key.size()));
            IGTL::Wire::writeBigEndian16(entry + 2, 3);  // US-ASCII
            IGTL::Wire::writeBigEndian32(entry + 4, static_cast<uint32_t>(value.size()));
            metadataHeader.insert(metadataHeader.end(), entry, entry + 8);
            // Keys and values are stored back to back without separators, so a reader finds them
            // by the sizes in the header alone. Both buffers must be filled in the same order.
            metadataBytes.insert(metadataBytes.end(), key.begin(), key.end());
            metadataBytes.insert(metadataBytes.end(), value.begin(), value.end());
        }
        // Without metadata the count is left out too, and the extended header then states a
        // metadata header size of 0 instead of 2.
        if (metadata.empty())
            metadataHeader.clear();
        // The extended header gives its own length, 12, then the sizes of the two metadata blocks.
        // It is written last because those sizes are known only after the loop, yet it stands
        // first in the body.
        Bytes body(12);
        IGTL::Wire::writeBigEndian16(body.data(), 12);
        IGTL::Wire::writeBigEndian16(body.data() + 2, static_cast<uint16_t>(metadataHeader.size()));
        IGTL::Wire::writeBigEndian32(body.data() + 4, static_cast<uint32_t>(metadataBytes.size()));
        IGTL::Wire::writeBigEndian32(body.data() + 8, 7);
        body = concat({body, content, metadataHeader, metadataBytes});
        // The content and the metadata are both part of the body here, so the size and checksum in
        // the outer header cover them together.
        return frame(type, name, body, 2);
    }

    Bytes concat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    // One message of each listed kind, each paired with its type name, packed by the library's own
    // code rather than by the byte-level helpers above.
    std::vector<std::pair<std::string, Bytes>> libraryPackedSamples()
    {
        std::vector<std::pair<std::string, Bytes>> samples;

        igtl::SensorMessage::Pointer sensor = igtl::SensorMessage::New();
        sensor->SetDeviceName("Sensor");
        sensor->SetLength(3);
        for (unsigned int i = 0; i < 3; ++i)
            sensor->SetValue(i, 1.5 * i);
        samples.emplace_back("SENSOR", packed(*sensor));

        igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
        image->SetDeviceName("Image");
        image->SetDimensions(6, 5, 3);
        image->SetNumComponents(2);
        image->SetScalarType(igtl::ImageMessage::TYPE_INT16);
        image->AllocateScalars();
        // The scalars exist only after AllocateScalars(). The image has 6 * 5 * 3 voxels of two
        // 2-byte components, 360 bytes, and setting each byte to 3 makes each component 0x0303, or
        // 771.
        std::memset(image->GetScalarPointer(), 3, static_cast<size_t>(image->GetImageSize()));
        samples.emplace_back("IMAGE", packed(*image));

        IGTL::TrackingMessage::Pointer tracking = IGTL::TrackingMessage::New();
        tracking->SetDeviceName("Tool:Tip");
        tracking->quality = 0.5f;
        samples.emplace_back("TRACKING_VLO", packed(*tracking));

        samples.emplace_back("TRANSFORM", transformFrame("Tracker", 4.0f));
        samples.emplace_back("TDATA", trackingDataFrame("Tracker"));

        igtl::PolyDataMessage::Pointer poly = igtl::PolyDataMessage::New();
        poly->SetDeviceName("Mesh");
        igtl::PolyDataPointArray::Pointer points = igtl::PolyDataPointArray::New();
        for (int i = 0; i < 4; ++i)
            points->AddPoint(float(i), float(i * i), 1.0f);
        poly->SetPoints(points);
        igtl::PolyDataCellArray::Pointer polygons = igtl::PolyDataCellArray::New();
        igtlUint32 triangle[3] = {0, 1, 2};
        igtlUint32 quad[4] = {0, 1, 2, 3};
        // A triangle and a quad in the same array: cells of different lengths mean a reader cannot
        // assume a fixed stride.
        polygons->AddCell(3, triangle);
        polygons->AddCell(4, quad);
        poly->SetPolygons(polygons);
        igtl::PolyDataCellArray::Pointer lines = igtl::PolyDataCellArray::New();
        igtlUint32 line[2] = {1, 3};
        lines->AddCell(2, line);
        poly->SetLines(lines);
        // A two-component scalar, a vector, a normal and a tensor; names of odd and even lengths.
        const std::pair<int, int> kinds[] = {{igtl::PolyDataAttribute::POINT_SCALAR, 2},
                                             {igtl::PolyDataAttribute::POINT_VECTOR, 3},
                                             {igtl::PolyDataAttribute::POINT_NORMAL, 3},
                                             {igtl::PolyDataAttribute::POINT_TENSOR, 9}};
        const char* names[] = {"temperature", "v", "normals", "stress"};
        for (int k = 0; k < 4; ++k)
        {
            igtl::PolyDataAttribute::Pointer attribute = igtl::PolyDataAttribute::New();
            attribute->SetType(kinds[k].first, kinds[k].second);
            attribute->SetName(names[k]);
            attribute->SetSize(4);
            // SetData() receives a bare pointer without a length, so the vector must hold one
            // value per component for each of the 4 points. For the tensor that is 4 * 9 = 36.
            std::vector<igtlFloat32> values(static_cast<size_t>(4 * kinds[k].second), 0.25f);
            attribute->SetData(values.data());
            poly->AddAttribute(attribute);
        }
        samples.emplace_back("POLYDATA", packed(*poly));
        return samples;
    }

    Collector::Collector(IGTL::Connection& connection)
    {
        // The handler copies what tests look at into a plain record, so nothing refers to the
        // message after the signal returns. Fields that do not apply to a message's type keep
        // their defaults.
        m_connection = connection.signalMessageReceived.connect([this](const IGTL::ParsedMessage& parsed) {
            Received received;
            received.type = parsed.message->GetDeviceType();
            received.deviceName = parsed.deviceName;
            received.subName = parsed.subName;
            received.timestampMs = parsed.timestampMs;
            received.className = parsed.message->GetNameOfClass();
            if (auto* transform = dynamic_cast<igtl::TransformMessage*>(parsed.message))
            {
                igtl::Matrix4x4 matrix;
                transform->GetMatrix(matrix);
                received.x = matrix[0][3];
            }
            if (auto* image = dynamic_cast<igtl::ImageMessage*>(parsed.message))
            {
                image->GetDimensions(received.dimensions);
                received.scalarType = image->GetScalarType();
            }
            if (auto* tracking = dynamic_cast<igtl::TrackingDataMessage*>(parsed.message))
                received.elements = tracking->GetNumberOfTrackingDataElements();
            // A poly data message may come without points, which counts as zero elements.
            if (auto* poly = dynamic_cast<igtl::PolyDataMessage*>(parsed.message))
                received.elements = poly->GetPoints() ? poly->GetPoints()->GetNumberOfPoints() : 0;
            // The lock is taken after the record is complete, so a waiter is held up for no longer
            // than the append.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(std::move(received));
            m_changed.notify_all();
        });
    }

    Collector::~Collector()
    {
        // The handler uses this object, so it is disconnected before the mutex and the list are
        // destroyed.
        m_connection->disconnect();
    }

    bool Collector::waitForCount(size_t count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is also checked before waiting, so messages that came in earlier count and
        // no notification can be missed. More than count is enough; a test that needs an exact
        // number checks received() afterwards.
        return m_changed.wait_for(lock, bound, [&] { return m_received.size() >= count; });
    }

    std::vector<Received> Collector::received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    LogWaiter::LogWaiter() : m_previousLevel(Log::g_globalLevel.load())
    {
        // What earlier tests held back is written before the capture starts, and every key and gate of the log's
        // limit starts afresh: a link made at the address of an earlier test's does not find its share spent.
        Log::flushHeld();
        // The global level is lowered before the sink is added, so the capture starts with the
        // level already at 0. The old level was saved in the initialiser list and is put back by
        // the destructor.
        Log::g_globalLevel.store(0);
        m_sink = Log::addSink(
            [this](const Log::Record& record) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_records.push_back(record);
                m_changed.notify_all();
            },
            false);
    }

    LogWaiter::~LogWaiter()
    {
        // The sink goes first: its callback writes to this object's members, which are destroyed
        // right after this body.
        Log::removeSink(m_sink);
        Log::g_globalLevel.store(m_previousLevel);
    }

    bool LogWaiter::waitFor(const std::string& text, size_t count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each wake-up counts through all records since construction, so text logged before the
        // call is found too. A repeated wait for the same text must therefore ask for a higher
        // count.
        return m_changed.wait_for(lock, bound, [&] {
            size_t found = 0;
            for (const Log::Record& record : m_records)
                found += record.message.find(text) != std::string::npos;
            return found >= count;
        });
    }

    size_t LogWaiter::count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t found = 0;
        for (const Log::Record& record : m_records)
            found += record.message.find(text) != std::string::npos;
        return found;
    }

    size_t LogWaiter::count(int level, const std::string& category, const std::string& message) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t found = 0;
        // Here all three fields must match exactly, whereas the overload above accepts a message
        // that merely contains the text.
        for (const Log::Record& record : m_records)
            found += record.level == level && record.category == category && record.message == message;
        return found;
    }

    std::vector<Log::Record> LogWaiter::records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    void Event::set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count grows and is not reset, so once set the event stays set: a later wait()
        // returns at once, and waitForCount() refers to the total since construction.
        ++m_count;
        m_changed.notify_all();
    }

    bool Event::wait(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_count > 0; });
    }

    bool Event::waitForCount(int count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_count >= count; });
    }

    int Event::count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    uint64_t residentBytes()
    {
        std::ifstream status("/proc/self/status");
        std::string key;
        while (status >> key)
        {
            if (key == "VmRSS:")
            {
                uint64_t kilobytes = 0;
                // The kernel reports this value in units of 1024 bytes, so a line "VmRSS: 2048 kB"
                // gives 2097152.
                status >> kilobytes;
                return kilobytes * 1024;
            }
            // Drops the rest of the line, so that the next extraction reads a key and not a value.
            // If the key is not found, the function returns 0.
            status.ignore(4096, '\n');
        }
        return 0;
    }

    bool resolved(const std::shared_future<bool>& future, std::chrono::milliseconds bound)
    {
        // get() would block without limit on a future that is not ready, so it is reached only
        // after the bounded wait. A timeout and a result of false look the same to the caller.
        return future.wait_for(bound) == std::future_status::ready && future.get();
    }
}
