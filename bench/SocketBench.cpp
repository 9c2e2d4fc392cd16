// TCP and UDP transports against raw POSIX sockets on 127.0.0.1, each pair measured in the same run and
// its ratio printed.
// - TCP throughput client to server for 1 KiB, 64 KiB and 8 MiB messages. Reference: one blocking write()
//   per message to a reader that reads 8192 bytes at a time, as one-read-one-message allows (ratio = ours /
//   raw; goals 1.5, 0.8 and 0.5). Reads of 1 MiB are printed for information.
// - Round trips of 64 B and 1 KiB: our client to our server's echo slot and back, the next message sent from
//   the client's receive slot; reference: a blocking ping-pong with TCP_NODELAY (ratio = ours / raw at p50
//   and p99; goals 1.3 and 2). The figure with a caller thread waiting for each reply is printed for
//   information. UDP the same way, two of our sockets against a raw UDP ping-pong.
#include "Stream/network/TCPSocketClient.h"
#include "Stream/network/TCPSocketServer.h"
#include "Stream/network/UDPSocket.h"

#include "Host/core/ByteBuffer.h"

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
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;
    // Upper limit for one wait on the receiving side, so a message that never arrives ends the
    // wait after a minute instead of hanging the benchmark.
    constexpr auto kBound = std::chrono::seconds(60);

    double seconds(Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double>(to - from).count();
    }

    // A byte counter that a receiver advances and a measuring thread awaits.
    class ByteCounter
    {
    public:
        // Called on the receiver's thread. The notification waits for the target, so a batch that
        // arrives in thousands of pieces does not wake the measuring thread at each one.
        void add(size_t count)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_count += count;
            if (m_count >= m_target)
                m_reached.notify_all();
        }
        // Must run before the first byte of a batch is sent: it sets the count back to zero, so
        // bytes that had already arrived would be lost and the wait would never reach its target.
        void expect(size_t target)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_count = 0;
            m_target = target;
        }
        // Returns false when the target was not reached within the bound. The predicate is checked
        // before sleeping, so a batch that has fully arrived before the call returns at once.
        bool wait()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_reached.wait_for(lock, kBound, [&] { return m_count >= m_target; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_reached;
        size_t m_count = 0;
        // Until the first expect() the target is out of reach, so early bytes notify nobody.
        size_t m_target = SIZE_MAX;
    };

    // A loopback listener on an ephemeral port.
    int listenLoopback(uint16_t& port, int type = SOCK_STREAM)
    {
        // With SOCK_DGRAM the result is simply a bound UDP socket. The caller owns the descriptor
        // and closes it.
        const int fd = ::socket(AF_INET, type, 0);
        // The port stays zero from the initialisation, which makes bind() pick a free one;
        // getsockname() below reads back which one it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // Datagram sockets have no connection queue, so listen() applies to TCP alone.
        if (type == SOCK_STREAM)
            ::listen(fd, 16);
        // An in-out argument: getsockname() needs the size of the buffer on entry and overwrites
        // it with the size of the address.
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    }

    int connectLoopback(uint16_t port, bool noDelay)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // Written for both values, so the state of Nagle's algorithm is explicit: off for the
        // round trips, where a small message must leave at once, and on for the throughput stream.
        const int one = noDelay ? 1 : 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }

    // Loops because write() may take just part of the data. A message the kernel accepts whole
    // costs exactly one call, which is what the throughput reference counts on. Returns false at
    // the first error, with part of the data possibly sent.
    bool writeAll(int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const ssize_t written = ::write(fd, data, size);
            if (written <= 0)
                return false;
            data += written;
            size -= size_t(written);
        }
        return true;
    }

    // TCP keeps no message boundaries, so a reply may come in several pieces; this reads until
    // exactly size bytes are there. Returns false on an error or when the peer closes before that.
    bool readAll(int fd, char* data, size_t size)
    {
        while (size > 0)
        {
            const ssize_t got = ::read(fd, data, size);
            if (got <= 0)
                return false;
            data += got;
            size -= size_t(got);
        }
        return true;
    }

    // The raw reference of the throughput: one connection, a reader thread with the given read size.
    class RawStream
    {
    public:
        explicit RawStream(size_t readSize)
        {
            uint16_t port = 0;
            const int listener = listenLoopback(port);
            // Connecting before accept() on the same thread works because the kernel completes the
            // handshake from the listen queue; accept() then picks up the finished connection.
            m_writer = connectLoopback(port, false);
            const int reader = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            // Started last, when the counter and the writer are ready. The thread owns the reader
            // descriptor and closes it when its loop ends, at end of stream or on an error.
            m_thread = std::thread([this, reader, readSize] {
                std::vector<char> buffer(readSize);
                for (;;)
                {
                    const ssize_t got = ::read(reader, buffer.data(), buffer.size());
                    if (got <= 0)
                        break;
                    counter.add(size_t(got));
                }
                ::close(reader);
            });
        }
        // The order matters: closing the writer makes the reader's read() return 0, which ends its
        // loop. Joining first would wait for a thread still blocked in read().
        ~RawStream()
        {
            ::close(m_writer);
            m_thread.join();
        }
        // Writes the messages, one write() each, and waits until the reader has them all.
        double send(const std::vector<char>& message, size_t count)
        {
            // Set before the first write, since the reader starts counting as soon as bytes
            // arrive. For 1 KiB messages the target is 65536 x 1024 = 67108864 bytes.
            counter.expect(message.size() * count);
            const auto start = Clock::now();
            for (size_t i = 0; i < count; ++i)
                writeAll(m_writer, message.data(), message.size());
            // The clock runs until the reader has taken the last byte, not until the last write()
            // returns, when data can still sit in the socket buffers.
            counter.wait();
            return seconds(start, Clock::now());
        }

        ByteCounter counter;

    private:
        int m_writer = -1;
        std::thread m_thread;
    };

    // Ours: a binary client to a binary server with one I/O thread that counts what it receives.
    class OurStream
    {
    public:
        OurStream()
        {
            // Binds a temporary listener to learn a free port, then closes it so that the server
            // can bind the same number.
            uint16_t port = 0;
            ::close(listenLoopback(port));
            m_server = std::make_unique<Network::TCPSocketServer<ByteBuffer>>("127.0.0.1", port, 1);
            m_server->run();
            // Connected before the client exists, so no message can arrive without being counted.
            // Bytes are summed rather than messages, which makes the target the same as for the
            // raw stream.
            m_server->signalReceived.connect(
                [this](std::shared_ptr<const ByteBuffer> message) { counter.add(message->size()); });
            m_client = std::make_unique<Network::TCPSocketClient<ByteBuffer>>("127.0.0.1", port);
            m_client->connect(5000);
        }
        // The payloads are made before the clock starts: the transport is measured, not the caller.
        double send(const std::vector<char>& message, size_t count)
        {
            // All copies of a batch exist at once, about 64 MiB for the three sizes used here, so
            // each send can move its buffer instead of copying it inside the timed part.
            std::vector<ByteBuffer> payloads;
            payloads.reserve(count);
            for (size_t i = 0; i < count; ++i)
                payloads.push_back(ByteBuffer::copyFrom(message.data(), message.size()));
            counter.expect(message.size() * count);
            const auto start = Clock::now();
            for (ByteBuffer& payload : payloads)
                m_client->sendMessage(std::move(payload));
            // sendMessage() returning is not taken as delivery: the time ends when the server's
            // slot has counted the whole batch, as on the raw side.
            counter.wait();
            return seconds(start, Clock::now());
        }

        // Declared before the server and the client, so it is destroyed after them and outlives
        // the slot that adds to it.
        ByteCounter counter;

    private:
        std::unique_ptr<Network::TCPSocketServer<ByteBuffer>> m_server;
        std::unique_ptr<Network::TCPSocketClient<ByteBuffer>> m_client;
    };

    // About 64 MiB per batch, at least 8 messages.
    size_t batchCount(size_t size)
    {
        // 1 KiB gives 65536 messages, 64 KiB gives 1024 and 8 MiB gives 8. The lower limit takes
        // effect above 8 MiB, where the division would leave fewer.
        return std::max<size_t>(8, (size_t(64) << 20) / size);
    }

    void BM_TcpThroughput_ClientToServer(benchmark::State& state)
    {
        const size_t size = size_t(state.range(0));
        const size_t count = batchCount(size);
        const std::vector<char> message(size, 'm');
        // The three connections are opened once, outside the timed loop, so connection setup is
        // not part of the figures and later batches run on warm connections.
        OurStream ours;
        RawStream raw8k(8192);
        RawStream raw1m(1 << 20);
        double oursSeconds = 0;
        double rawSeconds = 0;
        double raw1mSeconds = 0;
        for (auto _ : state)
        {
            // The three transports take turns within each iteration, so a slow phase of the
            // machine touches all of them rather than one side of the ratio.
            oursSeconds += ours.send(message, count);
            rawSeconds += raw8k.send(message, count);
            raw1mSeconds += raw1m.send(message, count);
        }
        // The bytes that each transport moved, not their sum: 64 MiB per batch times 5 iterations
        // is 335544320.
        const double bytes = double(size) * double(count) * double(state.iterations());
        state.SetBytesProcessed(int64_t(bytes));
        state.counters["ours_GBps"] = bytes / oursSeconds / 1e9;
        state.counters["raw8k_GBps"] = bytes / rawSeconds / 1e9;
        state.counters["raw1M_GBps"] = bytes / raw1mSeconds / 1e9;
        // Both sides moved the same bytes, so the inverse ratio of the times equals the ratio of
        // the throughputs: 0.2 s raw against 0.1 s ours gives 2, and higher is better.
        state.counters["ratio"] = rawSeconds / oursSeconds;
        // The limits are the sizes registered below, so 1 KiB gets 1.5, 64 KiB gets 0.8 and 8 MiB
        // gets 0.5.
        const double goal = size <= 1024 ? 1.5 : size <= 65536 ? 0.8 : 0.5;
        std::printf("TCP throughput %zu B: ours %.3f GB/s, raw 8 KiB reads %.3f GB/s, ratio %.2f (goal >= %.1f); "
                    "raw 1 MiB reads %.3f GB/s, ratio %.2f (information)\n",
                    size, bytes / oursSeconds / 1e9, bytes / rawSeconds / 1e9, rawSeconds / oursSeconds, goal,
                    bytes / raw1mSeconds / 1e9, raw1mSeconds / oursSeconds);
    }
    // A fixed iteration count skips the library's trial runs, so the summary line is printed once
    // per size. Real time is used because much of the work happens on other threads, which the CPU
    // time of this one does not show.
    BENCHMARK(BM_TcpThroughput_ClientToServer)
        ->Arg(1024)
        ->Arg(64 << 10)
        ->Arg(8 << 20)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // In microseconds. The zeros remain when there were no samples.
    struct Percentiles
    {
        double p50 = 0;
        double p99 = 0;
    };

    // Takes the samples by value, so sorting leaves the caller's order alone. With 20000 samples
    // p50 is element 10000 and p99 element 19800 of the sorted list; no values are interpolated.
    Percentiles percentiles(std::vector<double> samples)
    {
        std::sort(samples.begin(), samples.end());
        if (samples.empty())
            return {};
        return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
    }

    // These first round trips are made but not recorded, so start-up effects such as cold caches
    // stay out of the percentiles.
    constexpr int kWarmUp = 500;
    constexpr int kSamples = 20000;

    // Round trips driven from the receive slot: each reply (all its bytes) triggers the next message.
    class SlotDrivenRoundTrips
    {
    public:
        using Send = std::function<void()>;
        explicit SlotDrivenRoundTrips(size_t size) : m_size(size) {}

        // Called from the receive slot with the size of one arrived piece.
        void received(size_t count)
        {
            // A stream may deliver a reply in pieces: with a size of 1024, a piece of 600 bytes
            // returns early and the next one of 424 completes the reply and leaves zero pending.
            m_pending += count;
            if (m_pending < m_size)
                return;
            // Subtracting instead of clearing keeps any surplus for the next reply.
            m_pending -= m_size;
            // Read before the sample is stored, so the cost of recording does not count towards
            // the round trip.
            const auto now = Clock::now();
            // m_done is still the number of earlier replies here, so replies 0 to 499 are skipped
            // and 500 to 20499 give the 20000 samples.
            if (m_done >= kWarmUp)
                m_samples.push_back(std::chrono::duration<double, std::micro>(now - m_sentAt).count());
            // The next message leaves from inside the receive slot, so no other thread has to be
            // woken between two trips. One message is in flight at a time, which is why a single
            // send time is enough.
            if (++m_done < kWarmUp + kSamples)
                next();
            else
            {
                // Setting the flag under the mutex also publishes the samples to the thread in
                // run(), which reads them after it has seen the flag.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_finished = true;
                m_changed.notify_all();
            }
        }

        // The calling thread sends just the first message; the replies drive the rest. The receive
        // slot must be connected to received() before this call. The counters are not reset, so an
        // object serves one run.
        Percentiles run(Send send)
        {
            m_send = std::move(send);
            next();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, kBound, [&] { return m_finished; });
            return percentiles(m_samples);
        }

    private:
        void next()
        {
            // Must precede the send: the reply can arrive on the receiving thread before m_send()
            // returns, and received() would then use the time of the previous trip.
            m_sentAt = Clock::now();
            m_send();
        }

        const size_t m_size;
        Send m_send;
        size_t m_pending = 0;
        int m_done = 0;
        Clock::time_point m_sentAt;
        std::vector<double> m_samples;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_finished = false;
    };

    // A caller thread sends and waits for each whole reply.
    template <typename Send>
    Percentiles waitingRoundTrips(size_t size, Send send, std::function<void(std::function<void(size_t)>)> listen)
    {
        std::mutex mutex;
        std::condition_variable arrived;
        size_t pending = 0;
        // The way to connect a slot is passed in, so the same loop serves the TCP client and the
        // UDP socket. Listening starts before the first send, so the first reply is not missed.
        listen([&](size_t count) {
            std::lock_guard<std::mutex> lock(mutex);
            pending += count;
            arrived.notify_all();
        });
        std::vector<double> samples;
        for (int i = 0; i < kWarmUp + kSamples; ++i)
        {
            const auto start = Clock::now();
            send();
            // Locked after the send, so the slot can take the mutex meanwhile. The lock ends with
            // each iteration. A reply that came before this point is already in pending, and the
            // wait returns without sleeping.
            std::unique_lock<std::mutex> lock(mutex);
            // Without a whole reply within the bound, the loop stops and the percentiles come from
            // the samples gathered so far.
            if (!arrived.wait_for(lock, kBound, [&] { return pending >= size; }))
                break;
            pending -= size;
            // Unlike the slot-driven figure, this time includes waking the caller thread from its
            // wait.
            if (i >= kWarmUp)
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return percentiles(samples);
    }

    // The raw reference: a blocking ping-pong between two threads.
    template <typename Exchange, typename Echo>
    Percentiles rawRoundTrips(Exchange exchange, Echo echo)
    {
        // Both loops make the same 20500 turns, one echo per exchange, so the echo thread ends by
        // itself and join() returns once the last exchange is done.
        std::thread echoer([&] {
            for (int i = 0; i < kWarmUp + kSamples; ++i)
                echo();
        });
        std::vector<double> samples;
        for (int i = 0; i < kWarmUp + kSamples; ++i)
        {
            const auto start = Clock::now();
            exchange();
            if (i >= kWarmUp)
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        echoer.join();
        return percentiles(samples);
    }

    // The ratios here are times, ours over raw, so lower is better, the reverse of the throughput
    // ratio. The waiting caller's figures go to the printed line and not into the counters.
    void report(benchmark::State& state, const char* what, size_t size, Percentiles ours, Percentiles raw,
                Percentiles waiting)
    {
        state.counters["ours_p50_us"] = ours.p50;
        state.counters["ours_p99_us"] = ours.p99;
        state.counters["raw_p50_us"] = raw.p50;
        state.counters["raw_p99_us"] = raw.p99;
        state.counters["ratio_p50"] = ours.p50 / raw.p50;
        state.counters["ratio_p99"] = ours.p99 / raw.p99;
        std::printf("%s round trip %zu B: ours p50 %.1f us p99 %.1f us, raw p50 %.1f us p99 %.1f us, ratio p50 %.2f "
                    "(goal <= 1.3) p99 %.2f (goal <= 2); waiting caller p50 %.1f us p99 %.1f us, ratio p50 %.2f "
                    "p99 %.2f (information)\n",
                    what, size, ours.p50, ours.p99, raw.p50, raw.p99, ours.p50 / raw.p50, ours.p99 / raw.p99,
                    waiting.p50, waiting.p99, waiting.p50 / raw.p50, waiting.p99 / raw.p99);
    }

    void BM_TcpRoundTrip(benchmark::State& state)
    {
        const size_t size = size_t(state.range(0));
        const std::string message(size, 'r');
        for (auto _ : state)
        {
            uint16_t port = 0;
            ::close(listenLoopback(port));
            Network::TCPSocketServer<std::string> server("127.0.0.1", port, 1);
            // The echo is sent from the server's own receive slot, so no further thread takes part
            // on the server side. The slot is in place before run().
            server.signalReceived.connect(
                [&](std::shared_ptr<const std::string> received) { server.sendMessage(*received); });
            server.run();
            Network::TCPSocketClient<std::string> client("127.0.0.1", port);
            client.connect(5000);

            // The size counts the bytes of a whole reply; the echo returns the message unchanged,
            // so it equals the size sent.
            SlotDrivenRoundTrips trips(size);
            auto connection =
                client.signalReceived.connect([&](std::shared_ptr<const std::string> reply) { trips.received(reply->size()); });
            const Percentiles ours = trips.run([&] { client.sendMessage(message); });
            // Ends the slot-driven phase before the next one: the waiting caller then has its own
            // slot alone, and its figures do not carry the cost of this one.
            connection->disconnect();
            const Percentiles waiting = waitingRoundTrips(
                size, [&] { client.sendMessage(message); },
                [&](std::function<void(size_t)> onBytes) {
                    client.signalReceived.connect(
                        [onBytes](std::shared_ptr<const std::string> reply) { onBytes(reply->size()); });
                });

            uint16_t rawPort = 0;
            const int listener = listenLoopback(rawPort);
            const int near = connectLoopback(rawPort, true);
            const int far = ::accept(listener, nullptr, nullptr);
            // TCP_NODELAY belongs to one socket, not to the connection. The near end got it when
            // connecting, and the accepted end needs its own call.
            const int one = 1;
            ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::vector<char> nearBuffer(size), farBuffer(size);
            // The calling thread plays the client and the extra thread the echo. Reads loop until
            // the whole message is there, so a trip ends at its last byte, as in our measurement.
            const Percentiles raw = rawRoundTrips(
                [&] {
                    writeAll(near, message.data(), size);
                    readAll(near, nearBuffer.data(), size);
                },
                [&] {
                    readAll(far, farBuffer.data(), size);
                    writeAll(far, farBuffer.data(), size);
                });
            ::close(near);
            ::close(far);
            ::close(listener);
            client.signalReceived.disconnectAll();
            client.disconnect();
            report(state, "TCP", size, ours, raw, waiting);
        }
    }
    // One iteration already holds 20500 trips of each of the three kinds, so repeating it is not
    // needed for the percentiles.
    BENCHMARK(BM_TcpRoundTrip)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

    void BM_UdpRoundTrip(benchmark::State& state)
    {
        const size_t size = size_t(state.range(0));
        const std::string message(size, 'u');
        for (auto _ : state)
        {
            uint16_t nearPort = 0;
            uint16_t farPort = 0;
            ::close(listenLoopback(nearPort, SOCK_DGRAM));
            ::close(listenLoopback(farPort, SOCK_DGRAM));
            // The two sockets get the same pair of ports in opposite order, which makes each the
            // peer of the other.
            Network::UDPSocket<std::string> far("127.0.0.1", nearPort, "127.0.0.1", farPort);
            Network::UDPSocket<std::string> near("127.0.0.1", farPort, "127.0.0.1", nearPort);
            far.signalReceived.connect([&](std::shared_ptr<const std::string> received) { far.sendMessage(*received); });
            // Both run before the first message, so neither side sends to a port that nobody has
            // bound yet.
            far.run();
            near.run();

            SlotDrivenRoundTrips trips(size);
            auto connection =
                near.signalReceived.connect([&](std::shared_ptr<const std::string> reply) { trips.received(reply->size()); });
            const Percentiles ours = trips.run([&] { near.sendMessage(message); });
            connection->disconnect();
            const Percentiles waiting = waitingRoundTrips(
                size, [&] { near.sendMessage(message); },
                [&](std::function<void(size_t)> onBytes) {
                    near.signalReceived.connect(
                        [onBytes](std::shared_ptr<const std::string> reply) { onBytes(reply->size()); });
                });

            uint16_t rawNearPort = 0;
            uint16_t rawFarPort = 0;
            const int rawNear = listenLoopback(rawNearPort, SOCK_DGRAM);
            const int rawFar = listenLoopback(rawFarPort, SOCK_DGRAM);
            // The raw sockets are not connected to each other, so each datagram names its
            // destination. The near side needs this address; the far side learns where to answer
            // from each datagram.
            sockaddr_in farAddress{};
            farAddress.sin_family = AF_INET;
            farAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            farAddress.sin_port = htons(rawFarPort);
            // Larger than the biggest UDP payload, so recv() cannot cut a datagram short. No loop
            // is needed as with TCP, since one call returns one whole datagram.
            std::vector<char> nearBuffer(65536), farBuffer(65536);
            const Percentiles raw = rawRoundTrips(
                [&] {
                    ::sendto(rawNear, message.data(), size, 0, reinterpret_cast<sockaddr*>(&farAddress),
                             sizeof(farAddress));
                    ::recv(rawNear, nearBuffer.data(), nearBuffer.size(), 0);
                },
                [&] {
                    sockaddr_in sender{};
                    // Reset for each datagram, since recvfrom() reads it as the buffer size and
                    // then overwrites it with the length of the sender's address.
                    socklen_t length = sizeof(sender);
                    // A failed receive returns -1. The lower limit of zero below keeps that from
                    // becoming a huge size when it is converted to size_t.
                    const ssize_t got = ::recvfrom(rawFar, farBuffer.data(), farBuffer.size(), 0,
                                                   reinterpret_cast<sockaddr*>(&sender), &length);
                    ::sendto(rawFar, farBuffer.data(), size_t(std::max<ssize_t>(got, 0)), 0,
                             reinterpret_cast<sockaddr*>(&sender), length);
                });
            ::close(rawNear);
            ::close(rawFar);
            near.signalReceived.disconnectAll();
            report(state, "UDP", size, ours, raw, waiting);
        }
    }
    BENCHMARK(BM_UdpRoundTrip)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
