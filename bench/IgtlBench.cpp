// The OpenIGTLink message paths against the library's own, over 127.0.0.1, with the receiving side on a second
// thread.
//
// 1. IMAGE throughput: 1920x1080 RGBA uint8 messages per second, CRC on. Ours is IgtlImageOutStream ->
//    connection -> IgtlImageStream, counting frames in a slot. The reference, in the same run, is the library's
//    Pack, Socket::Send, Receive and Unpack(1) of a pre-filled message. Goals: ours >= 128/s and ours / library
//    >= 3.2. Printed as well: the raw-socket rate for the same bytes, ours / raw, and both message rates with CRC
//    off.
// 1b. The CRC-64 of one such body (image header and pixels): ours against the library's crc64, in GB/s.
// 2. TDATA latency: 16 instruments at 1 kHz for 10 s, IgtlTrackingOutStream -> IgtlTrackingStream, one way
//    from sendStreamData to the frame slot. The reference, interleaved tick by tick, is a raw TCP round trip of
//    the same 1178 bytes plus an 8-byte answer. Goals: p50 <= 3x and p99 <= 2x the raw round trip's; no frame
//    lost or out of order. Printed as well: the same for 16 TRANSFORM messages per frame (to the last one's
//    frame).
// 3. Large IMAGE messages: 1-component uint8 images of 8, 16, 32 and 64 MiB, as version-1 and version-2 frames
//    from a plain socket to our server connection (CRC on), counted in a slot of the connection. Bytes per
//    second at each size (the best of five turns) as a ratio to 8 MiB, in one run. Goal: >= 0.7 at 32 and
//    64 MiB, both versions.
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/Crc64_p.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/IgtlImageStream.h"
#include "Stream/igtl/IgtlTrackingOutStream.h"
#include "Stream/igtl/IgtlTrackingStream.h"

#include "Host/core/Log.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"

#include <igtlClientSocket.h>
#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlServerSocket.h>
#include <igtl_header.h>
#include <igtl_util.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;
    constexpr auto kBound = std::chrono::seconds(10);
    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;
    // Enough that a busy machine's pauses average out over a run, for each of the three paths alike.
    constexpr int kImageMessages = 48;

    // A port nobody listens on right now (the system's pick for a socket bound and closed again).
    int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no free port");
        ::close(fd);
        return ntohs(address.sin_port);
    }

    double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

    // A counter a slot bumps and the bench awaits.
    struct Counter
    {
        void add()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++count;
            }
            changed.notify_all();
        }
        bool waitFor(size_t wanted, Clock::duration bound = kBound)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, bound, [&] { return count >= wanted; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        size_t count = 0;
    };

    // Our server and client connections, linked.
    struct Link
    {
        explicit Link(bool crcCheck)
            : port(freePort()),
              server("BenchServer", "127.0.0.1", port, true, crcCheck, false),
              client("BenchClient", "127.0.0.1", port, false, crcCheck, false)
        {
            Counter accepted;
            auto slot = server.signalClientConnected.connect([&] { accepted.add(); });
            server.openAsync().wait_for(kBound);
            // The server's accept thread listens some time after its open returns; a client that came before
            // would find no one. The state has no signal: it is polled, within the bound.
            const auto deadline = Clock::now() + kBound;
            while (server.state() != IGTL::Connection::WaitingForClient && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            client.openAsync().wait_for(kBound);
            if (!accepted.waitFor(1) || !client.isConnected())
                throw std::runtime_error("the connections did not link");
            slot->disconnect();
        }
        int port;
        IGTL::Connection server;
        IGTL::Connection client;
    };

    bool ready(Stream& stream)
    {
        return stream.openAsync().wait_for(kBound) == std::future_status::ready &&
               stream.startAsync().wait_for(kBound) == std::future_status::ready &&
               stream.currentState() == Stream::Running;
    }

    // Messages per second through our streams.
    double oursImageRate(bool crcCheck, const MemImage& image)
    {
        Link link(crcCheck);
        IGTL::IgtlImageStream input(&link.server, "Image");
        IGTL::IgtlImageOutStream output(link.client, "Image");
        if (!ready(input) || !ready(output))
            throw std::runtime_error("the image streams did not start");
        Counter frames;
        auto slot = input.signalStreamData.connect([&](std::shared_ptr<const StreamData>) { frames.add(); });
        const ImageStreamData frame(nullptr, &image);
        // One message first, so that the first allocation of every buffer on the way is not measured.
        output.sendStreamData(frame);
        if (!frames.waitFor(1))
            throw std::runtime_error("no image frame arrived");
        const auto start = Clock::now();
        for (int i = 0; i < kImageMessages; ++i)
            output.sendStreamData(frame);
        if (!frames.waitFor(kImageMessages + 1))
            throw std::runtime_error("image frames were lost");
        const double rate = kImageMessages / seconds(Clock::now() - start);
        slot->disconnect();
        return rate;
    }

    // Messages per second through the library's own sockets, packing and unpacking.
    double libraryImageRate(bool crcCheck)
    {
        const int port = freePort();
        igtl::ServerSocket::Pointer listener = igtl::ServerSocket::New();
        if (listener->CreateServer(port) != 0)
            throw std::runtime_error("the library's server did not listen");
        igtl::ClientSocket::Pointer sender = igtl::ClientSocket::New();
        std::thread connector([&] { sender->ConnectToServer("127.0.0.1", port); });
        igtl::ClientSocket::Pointer receiver = listener->WaitForConnection(10000);
        connector.join();
        if (!receiver)
            throw std::runtime_error("the library's sockets did not link");

        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDimensions(kWidth, kHeight, 1);
        message->SetScalarTypeToUint8();
        message->SetNumComponents(4);
        message->SetDeviceName("Image");
        message->AllocateScalars();
        std::memset(message->GetScalarPointer(), 0x5a, message->GetImageSize());

        std::atomic<int> received{0};
        std::thread reading([&] {
            igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
            igtl::ImageMessage::Pointer incoming = igtl::ImageMessage::New();
            for (int i = 0; i < kImageMessages + 1; ++i)
            {
                header->InitPack();
                if (receiver->Receive(header->GetPackPointer(), header->GetPackSize()) !=
                    header->GetPackSize())
                    return;
                header->Unpack();
                incoming->SetMessageHeader(header);
                incoming->AllocatePack();
                if (receiver->Receive(incoming->GetPackBodyPointer(), incoming->GetPackBodySize()) !=
                    incoming->GetPackBodySize())
                    return;
                if (incoming->Unpack(crcCheck ? 1 : 0) & igtl::MessageHeader::UNPACK_BODY)
                    received.fetch_add(1);
            }
        });
        message->Pack();
        sender->Send(message->GetPackPointer(), message->GetPackSize());
        while (received.load() < 1)
            std::this_thread::yield();
        const auto start = Clock::now();
        for (int i = 0; i < kImageMessages; ++i)
        {
            message->Pack();
            sender->Send(message->GetPackPointer(), message->GetPackSize());
        }
        reading.join();
        const double rate = kImageMessages / seconds(Clock::now() - start);
        if (received.load() != kImageMessages + 1)
            throw std::runtime_error("the library's receiver lost messages");
        return rate;
    }

    // A pair of plain TCP sockets on 127.0.0.1, TCP_NODELAY on both ends.
    struct RawPair
    {
        RawPair()
        {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listener, 1);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            a = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error("raw connect failed");
            b = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            const int one = 1;
            ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ~RawPair()
        {
            ::close(a);
            ::close(b);
        }
        int a = -1;
        int b = -1;
    };

    bool writeAll(int fd, const uint8_t* data, size_t size)
    {
        while (size > 0)
        {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    bool readAll(int fd, uint8_t* data, size_t size)
    {
        while (size > 0)
        {
            const ssize_t n = ::recv(fd, data, size, 0);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // The same bytes per second over plain sockets, with no packing or checking.
    double rawImageRate()
    {
        RawPair pair;
        const size_t size = 58 + 72 + size_t(kWidth) * kHeight * 4;
        std::vector<uint8_t> out(size, 0x5a);
        std::thread reading([&] {
            std::vector<uint8_t> in(size);
            for (int i = 0; i < kImageMessages + 1; ++i)
                if (!readAll(pair.b, in.data(), size))
                    return;
        });
        writeAll(pair.a, out.data(), size);
        const auto start = Clock::now();
        for (int i = 0; i < kImageMessages; ++i)
            writeAll(pair.a, out.data(), size);
        reading.join();
        return kImageMessages / seconds(Clock::now() - start);
    }

    void BM_IgtlImageThroughput(benchmark::State& state)
    {
        TypedImage<unsigned char> image(kWidth, kHeight, 1, 4);
        std::memset(image.pointer(), 0x5a, image.descriptor().byteSize());
        double ours = 0, library = 0, raw = 0, oursNoCrc = 0, libraryNoCrc = 0;
        for (auto _ : state)
        {
            ours = oursImageRate(true, image);
            library = libraryImageRate(true);
            raw = rawImageRate();
            oursNoCrc = oursImageRate(false, image);
            libraryNoCrc = libraryImageRate(false);
        }
        state.counters["ours_per_s"] = ours;
        state.counters["library_per_s"] = library;
        state.counters["ratio"] = ours / library;
        std::printf("IMAGE 1920x1080 RGBA, CRC on: ours %.1f/s (goal >= 128), library %.1f/s, ratio ours/library "
                    "%.2f (goal >= 3.2)\n",
                    ours, library, ours / library);
        std::printf("  raw socket, same bytes: %.1f/s, ours/raw %.3f\n", raw, ours / raw);
        std::printf("  CRC off: ours %.1f/s, library %.1f/s, ratio %.2f\n", oursNoCrc, libraryNoCrc,
                    oursNoCrc / libraryNoCrc);
    }
    BENCHMARK(BM_IgtlImageThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

    // The body of one 1080p RGBA IMAGE message through each CRC, best of several passes.
    void BM_IgtlCrc64(benchmark::State& state)
    {
        std::vector<uint8_t> body(72 + size_t(kWidth) * kHeight * 4);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        auto best = [&](auto&& crc) {
            double fastest = 1e9;
            uint64_t value = 0;
            for (int pass = 0; pass < 5; ++pass)
            {
                const auto start = Clock::now();
                value ^= crc();
                fastest = std::min(fastest, seconds(Clock::now() - start));
            }
            benchmark::DoNotOptimize(value);
            return body.size() / fastest / 1e9;
        };
        double ours = 0, library = 0;
        for (auto _ : state)
        {
            ours = best([&] { return IGTL::Wire::crc64(body.data(), body.size()); });
            library = best([&] { return crc64(body.data(), body.size(), 0); });
        }
        state.counters["ours_GBps"] = ours;
        state.counters["ratio"] = ours / library;
        std::printf("CRC-64 of a 1080p RGBA body: ours %.2f GB/s, library %.2f GB/s, ratio %.1f\n", ours, library,
                    ours / library);
    }
    BENCHMARK(BM_IgtlCrc64)->Iterations(1)->Unit(benchmark::kMillisecond);

    struct Percentiles
    {
        double p50 = 0;
        double p99 = 0;
    };

    Percentiles percentiles(std::vector<double> values)
    {
        if (values.empty())
            return {};
        std::sort(values.begin(), values.end());
        return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
    }

    // The raw round trip: 1178 bytes out, 8 bytes back, answered by a thread of its own.
    class RawEcho
    {
    public:
        RawEcho()
            : m_thread([this] {
                  std::vector<uint8_t> in(kRequest);
                  const uint8_t answer[kAnswer] = {};
                  while (readAll(m_pair.b, in.data(), in.size()) && writeAll(m_pair.b, answer, kAnswer))
                  {
                  }
              })
        {
        }
        ~RawEcho()
        {
            ::shutdown(m_pair.a, SHUT_RDWR);
            m_thread.join();
        }
        double roundTripMicros()
        {
            const auto start = Clock::now();
            writeAll(m_pair.a, m_request.data(), m_request.size());
            uint8_t answer[kAnswer];
            readAll(m_pair.a, answer, kAnswer);
            return micros(Clock::now() - start);
        }

    private:
        static constexpr size_t kRequest = 1178;  // a TDATA of 16 elements: 58 + 16 x 70
        static constexpr size_t kAnswer = 8;
        RawPair m_pair;
        std::vector<uint8_t> m_request = std::vector<uint8_t>(kRequest, 0x33);
        std::thread m_thread;
    };

    struct LatencyRun
    {
        Percentiles ours;
        Percentiles raw;
        size_t lost = 0;
        size_t outOfOrder = 0;
    };

    // One frame of 16 instruments per millisecond; each tick measures ours, then one raw round trip.
    LatencyRun trackingLatency(const std::string& igtlType, int ticks)
    {
        constexpr int instrumentCount = 16;
        const size_t framesPerSend = igtlType == "TDATA" ? 1 : instrumentCount;
        Link link(true);
        IGTL::IgtlTrackingStream input(&link.server, "Tracking", igtlType);
        IGTL::IgtlTrackingOutStream output(link.client, "Tracking", igtlType);
        if (!ready(input) || output.currentState() != Stream::Running)
            throw std::runtime_error("the tracking streams did not start");

        Counter frames;
        std::vector<Clock::time_point> arrivals(size_t(ticks) * framesPerSend);
        std::vector<uint64_t> stamps(arrivals.size());
        auto slot = input.signalStreamData.connect([&](std::shared_ptr<const StreamData> frame) {
            const auto now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(frames.mutex);
                if (frames.count < arrivals.size())
                {
                    arrivals[frames.count] = now;
                    stamps[frames.count] = frame->timestampDevice();
                }
            }
            frames.add();
        });

        std::vector<TrackingInstrument> instruments;
        for (int i = 0; i < instrumentCount; ++i)
        {
            char name[16];
            std::snprintf(name, sizeof name, "Tool%02d", i);
            TrackingInstrument instrument(TrackerID(name, "", name), true);
            instrument.matrix(0, 3) = i;
            instrument.quality = 1.0;
            instruments.push_back(instrument);
        }

        RawEcho echo;
        LatencyRun run;
        std::vector<double> ours;
        std::vector<double> raw;
        ours.reserve(size_t(ticks));
        raw.reserve(size_t(ticks));
        const auto start = Clock::now();
        for (int tick = 0; tick < ticks; ++tick)
        {
            // Pacing only: the waits below are on the events themselves.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
            const uint64_t stamp = uint64_t(tick) + 1;
            for (TrackingInstrument& instrument : instruments)
                instrument.timestamp = stamp;
            TrackingStreamData frame(nullptr, instruments);
            frame.setTimestampDevice(stamp);
            const size_t wanted = (size_t(tick) + 1) * framesPerSend;
            const auto sent = Clock::now();
            output.sendStreamData(frame);
            if (frames.waitFor(wanted, std::chrono::seconds(1)))
            {
                std::lock_guard<std::mutex> lock(frames.mutex);
                ours.push_back(micros(arrivals[wanted - 1] - sent));
            }
            raw.push_back(echo.roundTripMicros());
        }
        frames.waitFor(size_t(ticks) * framesPerSend, std::chrono::seconds(1));
        slot->disconnect();
        {
            std::lock_guard<std::mutex> lock(frames.mutex);
            run.lost = arrivals.size() - std::min(arrivals.size(), frames.count);
            // A TRANSFORM's stamp goes through seconds as a fraction and may come back 1 ms low: order is what
            // is checked, a frame whose stamp is below its predecessor's.
            for (size_t i = 1; i < std::min(arrivals.size(), frames.count); ++i)
                if (stamps[i] < stamps[i - 1])
                    ++run.outOfOrder;
        }
        run.ours = percentiles(ours);
        run.raw = percentiles(raw);
        return run;
    }

    void BM_IgtlTrackingLatency(benchmark::State& state)
    {
        LatencyRun tdata;
        LatencyRun transform;
        for (auto _ : state)
        {
            tdata = trackingLatency("TDATA", 10000);
            transform = trackingLatency("TRANSFORM", 3000);
        }
        state.counters["p50_ratio"] = tdata.ours.p50 / tdata.raw.p50;
        state.counters["p99_ratio"] = tdata.ours.p99 / tdata.raw.p99;
        std::printf("TDATA 16 instruments at 1 kHz for 10 s: ours p50 %.1f us p99 %.1f us; raw round trip p50 %.1f us "
                    "p99 %.1f us; ratios p50 %.2f (goal <= 3), p99 %.2f (goal <= 2); lost %zu, out of order %zu\n",
                    tdata.ours.p50, tdata.ours.p99, tdata.raw.p50, tdata.raw.p99, tdata.ours.p50 / tdata.raw.p50,
                    tdata.ours.p99 / tdata.raw.p99, tdata.lost, tdata.outOfOrder);
        std::printf("  16 TRANSFORM per frame for 3 s (to the last one's frame): ours p50 %.1f us p99 %.1f us; raw "
                    "p50 %.1f us p99 %.1f us; ratios p50 %.2f, p99 %.2f; lost %zu, out of order %zu\n",
                    transform.ours.p50, transform.ours.p99, transform.raw.p50, transform.raw.p99,
                    transform.ours.p50 / transform.raw.p50, transform.ours.p99 / transform.raw.p99, transform.lost,
                    transform.outOfOrder);
    }
    BENCHMARK(BM_IgtlTrackingLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
    // One IMAGE frame of a 1-component uint8 image of `bytes` pixel bytes (width 4096), as version 1 or 2, with
    // its CRC.
    std::vector<uint8_t> largeImageFrame(size_t bytes, uint16_t version)
    {
        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDimensions(4096, static_cast<int>(bytes / 4096), 1);
        message->SetScalarTypeToUint8();
        message->SetNumComponents(1);
        message->SetDeviceName("Large");
        message->AllocateScalars();
        auto* pixels = static_cast<uint8_t*>(message->GetScalarPointer());
        for (size_t i = 0; i < bytes; ++i)
            pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        // The library's own CRC would take long on these sizes: the header is written with ours.
        message->Pack();
        const auto* packed = static_cast<const uint8_t*>(message->GetPackPointer());
        std::vector<uint8_t> body(packed + IGTL_HEADER_SIZE, packed + message->GetPackSize());
        if (version == 2)
        {
            // The extended header (12 bytes, no metadata) before the same content.
            std::vector<uint8_t> extended(12, 0);
            extended[1] = 12;
            body.insert(body.begin(), extended.begin(), extended.end());
        }
        std::vector<uint8_t> frame(packed, packed + IGTL_HEADER_SIZE);
        const auto put64 = [&](size_t offset, uint64_t value) {
            for (int i = 0; i < 8; ++i)
                frame[offset + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
        };
        frame[0] = 0;
        frame[1] = static_cast<uint8_t>(version);
        put64(42, body.size());
        put64(50, IGTL::Wire::crc64(body.data(), body.size()));
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    }

    // Content bytes per second that our server connection receives, unpacks and dispatches from a plain socket
    // sending `frame` back to back: measured from the arrival of the second message to the last one, so that
    // the first message of the size, which makes every buffer, is not measured.
    double largeImageBytesPerSecond(const std::vector<uint8_t>& frame, size_t contentBytes, int messages)
    {
        const int port = freePort();
        IGTL::Connection server("BenchServer", "127.0.0.1", port, true, true, false);
        Counter accepted;
        auto acceptedSlot = server.signalClientConnected.connect([&] { accepted.add(); });
        server.openAsync().wait_for(kBound);
        const auto deadline = Clock::now() + kBound;
        while (server.state() != IGTL::Connection::WaitingForClient && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Clock::time_point> arrivals;
        auto slot = server.signalMessageReceived.connect([&](const IGTL::ParsedMessage&) {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(Clock::now());
            changed.notify_all();
        });

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !accepted.waitFor(1))
            throw std::runtime_error("the large-image link did not come up");
        std::thread sending([&] {
            for (int i = 0; i < messages + 1; ++i)
                if (!writeAll(fd, frame.data(), frame.size()))
                    return;
        });
        bool complete;
        {
            std::unique_lock<std::mutex> lock(mutex);
            complete = changed.wait_for(lock, std::chrono::seconds(300),
                                        [&] { return arrivals.size() >= size_t(messages) + 1; });
        }
        ::shutdown(fd, SHUT_RDWR);
        sending.join();
        ::close(fd);
        slot->disconnect();
        acceptedSlot->disconnect();
        if (!complete)
            throw std::runtime_error("large images were lost");
        std::lock_guard<std::mutex> lock(mutex);
        return double(messages - 1) * double(contentBytes) / seconds(arrivals[size_t(messages)] - arrivals[1]);
    }

    void BM_IgtlLargeImages(benchmark::State& state)
    {
        const size_t mebibyte = 1024 * 1024;
        const size_t sizes[] = {8 * mebibyte, 16 * mebibyte, 32 * mebibyte, 64 * mebibyte};
        // The same bytes at every size: 256 MiB, at least 6 messages. The sizes take turns, five rounds, and
        // each keeps its best: a busy machine slows single runs, not the sizes in turn.
        const size_t total = 256 * mebibyte;
        constexpr int kRounds = 5;
        double rates[2][4] = {};
        for (auto _ : state)
        {
            for (int version = 1; version <= 2; ++version)
            {
                std::vector<std::vector<uint8_t>> frames;
                for (size_t size : sizes)
                    frames.push_back(largeImageFrame(size, static_cast<uint16_t>(version)));
                for (int round = 0; round < kRounds; ++round)
                    for (size_t i = 0; i < 4; ++i)
                    {
                        const int messages = static_cast<int>(std::max<size_t>(6, total / sizes[i]));
                        rates[version - 1][i] = std::max(rates[version - 1][i],
                                                         largeImageBytesPerSecond(frames[i], sizes[i], messages));
                    }
            }
        }
        std::printf("Large IMAGE messages, CRC on, bytes per second as a ratio to 8 MiB (goal >= 0.7 at 32 and "
                    "64 MiB):\n");
        for (int version = 1; version <= 2; ++version)
        {
            std::printf("  version %d:", version);
            for (size_t i = 0; i < 4; ++i)
                std::printf("  %zu MiB %.0f MB/s (%.2f)", sizes[i] / mebibyte, rates[version - 1][i] / 1e6,
                            rates[version - 1][i] / rates[version - 1][0]);
            std::printf("\n");
            state.counters["v" + std::to_string(version) + "_ratio_32"] = rates[version - 1][2] / rates[version - 1][0];
            state.counters["v" + std::to_string(version) + "_ratio_64"] = rates[version - 1][3] / rates[version - 1][0];
        }
    }
    BENCHMARK(BM_IgtlLargeImages)->Iterations(1)->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
    // The streams' own log lines would interleave with the results.
    Veltrano::Log::g_globalLevel = 4;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
