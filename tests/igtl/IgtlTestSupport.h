// Test support for the OpenIGTLink bridge: a raw peer (a plain POSIX socket on 127.0.0.1 that writes bytes
// packed by the library or built by hand), frame builders, a message collector on a connection's signal and a
// log waiter. Every wait is bounded and wakes on the event itself, never on a sleep.
#pragma once

#include "FreePort.h"
#include "PeerProcess.h"
#include "Host/core/Log.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamData.h"
#include "Stream/igtl/Connection.h"

#include <igtlMessageBase.h>
#include <igtlMessageHeader.h>
#include <igtl_header.h>
#include <igtlTransformMessage.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    using Bytes = std::vector<uint8_t>;
    // Generous: under the thread sanitizer on a busy machine a stream's first start makes its GL context, and
    // llvmpipe's context set-up alone can take seconds.
    constexpr std::chrono::milliseconds kBound{30000};

    // One end of a TCP link on 127.0.0.1. Use from one thread.
    class RawPeer
    {
    public:
        ~RawPeer();
        RawPeer(RawPeer&& other) noexcept;
        RawPeer& operator=(RawPeer&& other) noexcept;
        RawPeer(const RawPeer&) = delete;

        // Connects to 127.0.0.1:port; an empty optional when nobody answers. A `receiveBuffer` above 0 sets
        // the socket's receive buffer (bytes) before the connect, as a peer that takes little at a time.
        static std::optional<RawPeer> connect(int port, int receiveBuffer = 0);

        bool write(const Bytes& bytes);
        bool write(const std::string& text);
        // Reads exactly `count` bytes within the bound; empty optional on time-out or close.
        std::optional<Bytes> read(size_t count, std::chrono::milliseconds bound = kBound);
        // Reads one whole OpenIGTLink version-1 frame (header and body).
        std::optional<Bytes> readFrame(std::chrono::milliseconds bound = kBound);
        // Whether the other side closed within the bound (reading and dropping what still arrives).
        bool waitForClose(std::chrono::milliseconds bound = kBound);
        void close();
        int fd() const { return m_fd; }

    private:
        friend class RawServer;
        explicit RawPeer(int fd) : m_fd(fd) {}
        int m_fd = -1;
    };

    // A listening socket on 127.0.0.1 with a port the system chose.
    class RawServer
    {
    public:
        RawServer();
        ~RawServer();
        RawServer(const RawServer&) = delete;
        RawServer& operator=(const RawServer&) = delete;

        int port() const { return m_port; }
        std::optional<RawPeer> accept(std::chrono::milliseconds bound = kBound);

    private:
        int m_fd = -1;
        int m_port = 0;
    };

    // Waits until a socket listens on the port (read from /proc/net/tcp, so that no trial connection is taken
    // for a client); false after the bound.
    bool waitForListen(int port, std::chrono::milliseconds bound = kBound);

    // One of the library's example server programs, listening on a port of its own. A free port is free only
    // until somebody binds it: a listener of another process on it is not taken for the program's, and a program
    // that could not bind is started again on another port.
    struct ExampleProgram
    {
        // `program` is the example's path; the port is its first argument, `arguments` follow.
        ExampleProgram(const std::string& program, const std::vector<std::string>& arguments);

        int port = 0;
        std::unique_ptr<PeerProcess> process;
        bool listening = false;  // the program itself listens on `port`
    };

    // The packed bytes of a library message (Pack() is called).
    Bytes packed(igtl::MessageBase& message);
    // A TRANSFORM of this device name whose translation is (x, 0, 0).
    Bytes transformFrame(const std::string& deviceName, float x);
    // A TDATA of this device name with one element.
    Bytes trackingDataFrame(const std::string& deviceName);
    // A hand-built header: version, type, name, body size and CRC as given; time stamp zero.
    Bytes header(uint16_t version, const std::string& type, const std::string& name, uint64_t bodySize,
                 uint64_t crc = 0);
    // A header with a correct CRC followed by the body.
    Bytes frame(const std::string& type, const std::string& name, const Bytes& body, uint16_t version = 1);
    // The body of a packed frame.
    Bytes bodyOf(const Bytes& frame);
    // A version-2 frame around a content, with the given metadata entries (key, value).
    Bytes version2Frame(const std::string& type, const std::string& name, const Bytes& content,
                        const std::vector<std::pair<std::string, std::string>>& metadata);
    Bytes concat(std::initializer_list<Bytes> parts);

    // What a receiver holds after reading a packed frame: a fresh message of class T, unpacked with the CRC
    // checked. Null when the bytes do not unpack.
    template <typename T>
    typename T::Pointer unpackedAs(const Bytes& bytes)
    {
        if (bytes.size() < IGTL_HEADER_SIZE)
            return nullptr;
        igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
        header->InitPack();
        std::copy(bytes.begin(), bytes.begin() + IGTL_HEADER_SIZE, static_cast<uint8_t*>(header->GetPackPointer()));
        header->Unpack();
        typename T::Pointer message = T::New();
        message->SetMessageHeader(header);
        message->AllocatePack();
        if (static_cast<size_t>(message->GetPackBodySize()) != bytes.size() - IGTL_HEADER_SIZE)
            return nullptr;
        std::copy(bytes.begin() + IGTL_HEADER_SIZE, bytes.end(), static_cast<uint8_t*>(message->GetPackBodyPointer()));
        if (!(message->Unpack(1) & igtl::MessageBase::UNPACK_BODY))
            return nullptr;
        return message;
    }
    // The header's time stamp in seconds.
    double headerSeconds(const Bytes& frame);
    std::string headerName(const Bytes& frame);
    std::string headerType(const Bytes& frame);
    // One library-packed message of every registered type, with content in every part the type has (type
    // name, packed bytes).
    std::vector<std::pair<std::string, Bytes>> libraryPackedSamples();

    // What a collector keeps of one dispatched message.
    struct Received
    {
        std::string type;
        std::string deviceName;
        std::string subName;
        double timestampMs = 0.0;
        float x = 0.0f;  // TRANSFORM and TRACKING_VLO: the translation's x
        std::string className;
        int dimensions[3] = {0, 0, 0};  // IMAGE
        int scalarType = 0;              // IMAGE
        int elements = 0;                // TDATA elements, POLYDATA points
    };

    // Collects every message a connection dispatches.
    class Collector
    {
    public:
        explicit Collector(IGTL::Connection& connection);
        ~Collector();
        // Waits until at least `count` messages arrived; false on time-out.
        bool waitForCount(size_t count, std::chrono::milliseconds bound = kBound);
        std::vector<Received> received() const;

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Received> m_received;
        std::shared_ptr<SignalConnection> m_connection;
    };

    // Waits for log lines. Install before the action whose line is awaited; the log's limit starts afresh.
    class LogWaiter
    {
    public:
        LogWaiter();
        ~LogWaiter();
        // Waits until `count` records whose message contains `text` arrived in all; false on time-out.
        bool waitFor(const std::string& text, size_t count = 1, std::chrono::milliseconds bound = kBound);
        size_t count(const std::string& text) const;
        size_t count(int level, const std::string& category, const std::string& message) const;
        std::vector<Log::Record> records() const;

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Log::Record> m_records;
        int m_sink;
        int m_previousLevel;
    };

    // A one-shot event a slot sets and a test awaits.
    class Event
    {
    public:
        void set();
        bool wait(std::chrono::milliseconds bound = kBound);
        // Waits until set() was called `count` times in all.
        bool waitForCount(int count, std::chrono::milliseconds bound = kBound);
        int count() const;

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_count = 0;
    };

    // Collects a stream's frames as frames of class T (null for a frame of another class).
    template <typename T>
    class StreamFrames
    {
    public:
        explicit StreamFrames(Stream& stream)
        {
            m_slot = stream.signalStreamData.connect([this](std::shared_ptr<const StreamData> frame) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_frames.push_back(std::dynamic_pointer_cast<const T>(frame));
                }
                arrived.set();
            });
        }
        ~StreamFrames() { m_slot->disconnect(); }
        std::vector<std::shared_ptr<const T>> all() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames;
        }

        Event arrived;

    private:
        mutable std::mutex m_mutex;
        std::vector<std::shared_ptr<const T>> m_frames;
        std::shared_ptr<SignalConnection> m_slot;
    };

    // Waits until the future resolves; its value, or false on time-out.
    bool resolved(const std::shared_future<bool>& future, std::chrono::milliseconds bound = kBound);

    // Resident memory of this process in bytes, from /proc.
    uint64_t residentBytes();
}
