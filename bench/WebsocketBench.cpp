// The WebSocket transport against raw Boost.Beast with the same settings (binary, 1 GiB message limit, no
// compression, one frame per message, 64 KiB write buffer), all on 127.0.0.1 and interleaved in one run:
// - Throughput of binary messages of 1 KiB, 64 KiB and 8 MiB, client to server and server to client. Ours:
//   WebsocketClient and WebsocketServer (one I/O thread), the receiver counting in its slot. Reference: a
//   synchronous Beast stream pair, one side writing on the bench thread and the other reading on its own
//   thread; raw POSIX TCP with 8 KiB reads is printed for scale. Goal: ours/Beast >= 0.8 for 64 KiB and
//   8 MiB, >= 0.6 for 1 KiB.
// - Round trip of 64-byte messages, the client sending the next one from its receive slot (so the transport
//   is measured, not a waiting thread), the server echoing from its slot; reference: a synchronous Beast
//   ping-pong. Goal: p50 at most 1.3x, p99 at most 2x.
// Payload copies for our sends are made before the timed part: the bench measures the transport. Each
// throughput case first sends one untimed batch through all three, then times them on the same batches
// back to back; the ratio checked against the goal is the median of the per-batch ratios, which a load
// change on a shared machine moves far less than the ratio of the totals (printed as well). Both pairs get
// the same CPUs: for throughput the sending side's threads on one CPU and the receiving side's on another;
// the round trip is measured with everything on one CPU and with client and server on two. Our transport
// sets TCP_NODELAY (its writes are whole frames, or runs of queued frames gathered into one write); the Beast
// pair does not, which can only help it: Nagle's rule may join its 1 KiB writes, and the round trip never
// has unacknowledged data outstanding when it writes.
#include "Stream/network/WebsocketClient.h"
#include "Stream/network/WebsocketServer.h"

#include "Host/core/Log.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = net::ip::tcp;
    using Clock = std::chrono::steady_clock;
    using namespace Veltrano;

    constexpr size_t kBatchBytes = 32u << 20;

    double secondsSince(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    uint16_t freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Counts arrivals and lets the bench thread await a total. Only the arrival that completes the awaited
    // total wakes the waiter, so the harness adds no wake-up per message to what is measured.
    struct Arrivals
    {
        std::mutex mutex;
        std::condition_variable changed;
        size_t count = 0;
        size_t target = 0;

        void add()
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (++count == target)
                changed.notify_all();
        }
        void awaitTotal(size_t total)
        {
            std::unique_lock<std::mutex> lock(mutex);
            target = total;
            if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= total; }))
            {
                std::fprintf(stderr, "bench: messages did not arrive\n");
                std::abort();
            }
        }
    };

    // Pins the calling thread (and the threads it creates from now on) to one CPU; false if it cannot.
    bool pinTo(int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    }

    // Two CPUs the bench thread may use; its own affinity is restored when this goes.
    class Placement
    {
    public:
        Placement()
        {
            CPU_ZERO(&m_original);
            if (pthread_getaffinity_np(pthread_self(), sizeof(m_original), &m_original) != 0)
                return;
            for (int cpu = 0; cpu < CPU_SETSIZE && m_cpus.size() < 2; ++cpu)
                if (CPU_ISSET(cpu, &m_original))
                    m_cpus.push_back(cpu);
        }
        ~Placement() { pthread_setaffinity_np(pthread_self(), sizeof(m_original), &m_original); }

        bool ready() const { return m_cpus.size() == 2; }
        int first() const { return m_cpus[0]; }
        int second() const { return m_cpus[1]; }

    private:
        cpu_set_t m_original;
        std::vector<int> m_cpus;
    };

    // Our server and a connected client, one I/O thread each.
    // `beforeClient` runs between starting the server's I/O thread and the client's (which inherit the
    // creating thread's CPU affinity).
    struct OurPair
    {
        explicit OurPair(const std::function<void()>& beforeClient = {})
        {
            const uint16_t port = freePort();
            server = std::make_unique<Network::WebsocketServer<ByteBuffer>>("127.0.0.1", port, 1);
            server->run();
            if (beforeClient)
                beforeClient();
            client = std::make_unique<Network::WebsocketClient<ByteBuffer>>("127.0.0.1", port);
            if (!client->connect(5000))
                std::abort();
            // The server lists the client once its first message came through.
            Arrivals first;
            auto connection = server->signalReceived.connect([&](std::shared_ptr<const ByteBuffer>) { first.add(); });
            client->sendMessage(ByteBuffer::copyFrom("x", 1));
            first.awaitTotal(1);
            connection->disconnect();
        }
        ~OurPair()
        {
            client.reset();
            server.reset();
        }

        std::unique_ptr<Network::WebsocketServer<ByteBuffer>> server;
        std::unique_ptr<Network::WebsocketClient<ByteBuffer>> client;
    };

    // A synchronous Beast stream pair with our settings: `client` and `server` are both open.
    struct BeastPair
    {
        BeastPair() : acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), client(ioc), server(ioc)
        {
            std::thread accepting([this] {
                acceptor.accept(beast::get_lowest_layer(server));
                server.accept();
            });
            beast::get_lowest_layer(client).connect(acceptor.local_endpoint());
            client.handshake("127.0.0.1", "/");
            accepting.join();
            for (auto* ws : {&client, &server})
            {
                ws->binary(true);
                ws->read_message_max(1073741824);
                ws->auto_fragment(false);
                ws->write_buffer_bytes(64 * 1024);
            }
        }

        net::io_context ioc;
        tcp::acceptor acceptor;
        websocket::stream<tcp::socket> client;
        websocket::stream<tcp::socket> server;
    };

    // Plain TCP over loopback: `writer` sends, `reader` is read in 8 KiB pieces.
    struct TcpPair
    {
        TcpPair()
        {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            ::listen(listener, 1);
            writer = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            reader = ::accept(listener, nullptr, nullptr);
            ::close(listener);
        }
        ~TcpPair()
        {
            ::close(writer);
            ::close(reader);
        }

        int writer = -1;
        int reader = -1;
    };

    double percentile(std::vector<double> values, double p)
    {
        std::sort(values.begin(), values.end());
        return values[static_cast<size_t>(p * double(values.size() - 1))];
    }

    void BM_Websocket_Throughput(benchmark::State& state)
    {
        const size_t size = static_cast<size_t>(state.range(0));
        const bool clientToServer = state.range(1) == 1;
        const size_t batch = std::max<size_t>(2, kBatchBytes / size);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 31);

        // Every pair alike: the sending side's threads on one CPU, the receiving side's on another.
        Placement placement;
        if (!placement.ready())
        {
            state.SkipWithError("cannot place the threads on two CPUs");
            return;
        }
        const int sendingCpu = placement.first();
        const int receivingCpu = placement.second();
        pinTo(clientToServer ? receivingCpu : sendingCpu);
        OurPair ours([&] { pinTo(clientToServer ? sendingCpu : receivingCpu); });
        Arrivals ourArrivals;
        auto& receiving = clientToServer ? ours.server->signalReceived : ours.client->signalReceived;
        auto ourConnection = receiving.connect([&](std::shared_ptr<const ByteBuffer> payload) {
            benchmark::DoNotOptimize(payload->data());
            ourArrivals.add();
        });

        BeastPair beastPair;
        auto& beastWriter = clientToServer ? beastPair.client : beastPair.server;
        auto& beastReader = clientToServer ? beastPair.server : beastPair.client;
        Arrivals beastArrivals;
        std::atomic<bool> stopping{false};
        pinTo(receivingCpu);
        std::thread beastReading([&] {
            beast::flat_buffer buffer;
            beast::error_code ec;
            while (!stopping)
            {
                beastReader.read(buffer, ec);
                if (ec)
                    return;
                buffer.consume(buffer.size());
                beastArrivals.add();
            }
        });

        TcpPair tcpPair;
        Arrivals tcpArrivals;
        std::thread tcpReading([&] {
            std::vector<char> chunk(8192);
            size_t total = 0;
            for (;;)
            {
                const ssize_t n = ::recv(tcpPair.reader, chunk.data(), chunk.size(), 0);
                if (n <= 0)
                    return;
                total += static_cast<size_t>(n);
                while (total >= size)
                {
                    total -= size;
                    tcpArrivals.add();
                }
            }
        });

        // One batch of each, sent and awaited like the timed ones: buffers grow, the pages are touched and
        // the sockets' windows open before anything is measured.
        size_t sent = 0;
        const auto sendOurs = [&] {
            std::vector<ByteBuffer> payloads;
            payloads.reserve(batch);
            for (size_t i = 0; i < batch; ++i)
                payloads.push_back(ByteBuffer::copyFrom(bytes.data(), size));
            const auto start = Clock::now();
            for (ByteBuffer& payload : payloads)
            {
                if (clientToServer)
                    ours.client->sendMessage(std::move(payload));
                else
                    ours.server->sendMessage(std::move(payload));
            }
            ourArrivals.awaitTotal(sent + batch);
            return secondsSince(start);
        };
        const auto sendBeast = [&] {
            const auto start = Clock::now();
            for (size_t i = 0; i < batch; ++i)
                beastWriter.write(net::buffer(bytes));
            beastArrivals.awaitTotal(sent + batch);
            return secondsSince(start);
        };
        const auto sendTcp = [&] {
            const auto start = Clock::now();
            for (size_t i = 0; i < batch; ++i)
            {
                size_t done = 0;
                while (done < size)
                    done += static_cast<size_t>(::send(tcpPair.writer, bytes.data() + done, size - done, 0));
            }
            tcpArrivals.awaitTotal(sent + batch);
            return secondsSince(start);
        };
        pinTo(sendingCpu);
        sendOurs();
        sendBeast();
        sendTcp();
        sent += batch;

        // Each iteration times all three on the same batch, back to back, so a change of machine load hits
        // them alike; the median of the per-iteration ratios is what the goal is checked against.
        double ourSeconds = 0, beastSeconds = 0, tcpSeconds = 0;
        size_t timed = 0;
        std::vector<double> ratios;
        for (auto _ : state)
        {
            const double ourBatch = sendOurs();
            const double beastBatch = sendBeast();
            tcpSeconds += sendTcp();
            ourSeconds += ourBatch;
            beastSeconds += beastBatch;
            ratios.push_back(beastBatch / ourBatch);
            sent += batch;
            timed += batch;
        }
        ourConnection->disconnect();
        stopping = true;
        beastPair.client.next_layer().shutdown(tcp::socket::shutdown_both);
        beastPair.server.next_layer().shutdown(tcp::socket::shutdown_both);
        beastReading.join();
        ::shutdown(tcpPair.writer, SHUT_RDWR);
        tcpReading.join();

        const double totalBytes = double(timed) * double(size);
        const double ourRate = totalBytes / ourSeconds / 1e9;
        const double beastRate = totalBytes / beastSeconds / 1e9;
        const double tcpRate = totalBytes / tcpSeconds / 1e9;
        state.SetBytesProcessed(static_cast<int64_t>(totalBytes));
        state.counters["ours_GBps"] = ourRate;
        state.counters["beast_GBps"] = beastRate;
        state.counters["tcp_GBps"] = tcpRate;
        const double medianRatio = percentile(ratios, 0.5);
        state.counters["ratio"] = medianRatio;
        std::printf("throughput %s, %zu-byte messages: ours %.3f GB/s, raw Beast %.3f GB/s, raw TCP %.3f GB/s; "
                    "ours/Beast = %.2f, median of %zu iterations %.2f (goal >= %.1f)\n",
                    clientToServer ? "client to server" : "server to client", size, ourRate, beastRate, tcpRate,
                    ourRate / beastRate, ratios.size(), medianRatio, size <= 1024 ? 0.6 : 0.8);
    }
    BENCHMARK(BM_Websocket_Throughput)
        ->ArgsProduct({{1024, 64 * 1024, 8 * 1024 * 1024}, {1, 0}})
        ->ArgNames({"bytes", "clientToServer"})
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);

    // The round trip is dominated by where the scheduler puts the two ends: a wake-up on a CPU that is
    // already running is several times cheaper than one on an idle CPU (on a virtual machine tens of
    // microseconds). Left to itself the scheduler tends to keep a synchronous ping-pong on one CPU but not
    // an asynchronous one, so both pairs are placed alike: every thread on one CPU (the cost of each hop),
    // or the client's side on one CPU and the server's on another (each hop crosses CPUs).
    void BM_Websocket_RoundTrip64(benchmark::State& state)
    {
        constexpr size_t kRounds = 20000;
        const ByteBuffer message = ByteBuffer::copyFrom(std::string(64, 'r').data(), 64);
        const bool twoCpus = state.range(0) == 1;

        Placement placement;
        if (!placement.ready())
        {
            state.SkipWithError("cannot place the threads on two CPUs");
            return;
        }
        const int serverCpu = placement.first();
        const int clientCpu = twoCpus ? placement.second() : placement.first();
        pinTo(serverCpu);

        OurPair ours([&] { pinTo(clientCpu); });
        auto echo = ours.server->signalReceived.connect(
            [&](std::shared_ptr<const ByteBuffer> payload) { ours.server->sendMessage(*payload); });
        std::vector<double> ourMicros;
        ourMicros.reserve(kRounds);
        Clock::time_point lastSend;
        Arrivals ourDone;
        auto pong = ours.client->signalReceived.connect([&](std::shared_ptr<const ByteBuffer> payload) {
            const auto now = Clock::now();
            ourMicros.push_back(std::chrono::duration<double, std::micro>(now - lastSend).count());
            if (ourMicros.size() % kRounds == 0)
            {
                ourDone.add();
                return;
            }
            lastSend = Clock::now();
            ours.client->sendMessage(*payload);
        });

        BeastPair beastPair;
        pinTo(serverCpu);
        std::thread beastEcho([&] {
            beast::flat_buffer buffer;
            beast::error_code ec;
            for (;;)
            {
                beastPair.server.read(buffer, ec);
                if (ec)
                    return;
                beastPair.server.write(buffer.data(), ec);
                buffer.consume(buffer.size());
                if (ec)
                    return;
            }
        });
        std::vector<double> beastMicros;
        beastMicros.reserve(kRounds);
        pinTo(clientCpu);

        size_t rounds = 0;
        for (auto _ : state)
        {
            lastSend = Clock::now();
            ours.client->sendMessage(message);
            ourDone.awaitTotal(++rounds);

            beast::flat_buffer buffer;
            for (size_t i = 0; i < kRounds; ++i)
            {
                const auto start = Clock::now();
                beastPair.client.write(net::buffer(message.data(), message.size()));
                beastPair.client.read(buffer);
                buffer.consume(buffer.size());
                beastMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
        pong->disconnect();
        echo->disconnect();
        beastPair.client.next_layer().shutdown(tcp::socket::shutdown_both);
        beastEcho.join();

        const double ours50 = percentile(ourMicros, 0.5), ours99 = percentile(ourMicros, 0.99);
        const double beast50 = percentile(beastMicros, 0.5), beast99 = percentile(beastMicros, 0.99);
        state.counters["ours_p50_us"] = ours50;
        state.counters["ours_p99_us"] = ours99;
        state.counters["beast_p50_us"] = beast50;
        state.counters["beast_p99_us"] = beast99;
        std::printf("round trip, 64-byte messages, %s: ours p50 %.1f us p99 %.1f us, raw Beast p50 %.1f us p99 %.1f us; "
                    "ratio p50 %.2f (goal <= 1.3), p99 %.2f (goal <= 2)\n",
                    twoCpus ? "client and server on two CPUs" : "all on one CPU", ours50, ours99, beast50, beast99,
                    ours50 / beast50, ours99 / beast99);
    }
    BENCHMARK(BM_Websocket_RoundTrip64)->ArgName("twoCpus")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    // The transports' progress lines would interleave with the results.
    Log::g_globalLevel = 3;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
