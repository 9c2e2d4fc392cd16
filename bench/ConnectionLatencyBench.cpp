// The latency test's own cost against what it measures. The case is the receive path of one time-stamp line
// on a receiver: recognition, line split, the rest check, queue entry and the echo handed to a connection stub
// that only counts. Its reference, in the same run, is the p50 of a raw loopback TCP ping-pong of the same
// line (TCP_NODELAY, blocking threads). Ratio = ours / raw p50; goal <= 0.01, so that the instrument disturbs
// the fastest path it measures by less than its own error. For information, the run also prints the tool's
// average echo round trip between two of our algorithms over TCP at a 1 ms interval; its time stamps are whole
// milliseconds, so it reads 0 to 1 ms.
#include "Stream/network/ConnectionFactory.h"
#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"

#include "Host/core/Log.h"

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
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;
    using Network::ConnectionLatencyMeasuringAlgorithm;

    const std::string kLine = "[TIMESTAMP]:1765555555555[ID]:123456\n";

    // A text connection that only counts what it is asked to send.
    class CountingConnection : public Network::TypedConnectionBase<std::string>
    {
    public:
        CountingConnection() : Network::TypedConnectionBase<std::string>("CountingConnection") {}
        void sendMessage(std::string) override { sent.fetch_add(1, std::memory_order_relaxed); }
        std::atomic<size_t> sent{0};
    };

    CountingConnection* g_lastCounting = nullptr;

    void registerCountingStub()
    {
        static const bool registered = [] {
            Network::ConnectionBlueprint<std::string> stub;
            stub.name = "Counting Stub";
            stub.connectionProperties = [] { return Properties(); };
            stub.createConnection = [](const Properties&) -> std::unique_ptr<Network::TypedConnectionBase<std::string>> {
                auto connection = std::make_unique<CountingConnection>();
                g_lastCounting = connection.get();
                return connection;
            };
            Network::ConnectionFactory<std::string>::instance().registerBlueprint(std::move(stub));
            return true;
        }();
        (void)registered;
    }

    int listenLoopback(uint16_t& port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd, 4);
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    }

    int connectLoopback(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }

    bool transfer(int fd, char* data, size_t size, bool write)
    {
        while (size > 0)
        {
            const ssize_t done = write ? ::write(fd, data, size) : ::read(fd, data, size);
            if (done <= 0)
                return false;
            data += done;
            size -= size_t(done);
        }
        return true;
    }

    // p50 in microseconds of a blocking ping-pong of the line over loopback TCP.
    double rawPingPongP50Us(int rounds)
    {
        uint16_t port = 0;
        const int listener = listenLoopback(port);
        const int near = connectLoopback(port);
        const int far = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread echoer([&] {
            std::string buffer(kLine.size(), '\0');
            while (transfer(far, buffer.data(), buffer.size(), false) &&
                   transfer(far, buffer.data(), buffer.size(), true))
            {
            }
        });
        std::string out = kLine, in(kLine.size(), '\0');
        std::vector<double> samples;
        samples.reserve(size_t(rounds));
        for (int i = 0; i < rounds + 1000; ++i)
        {
            const auto start = Clock::now();
            if (!transfer(near, out.data(), out.size(), true) || !transfer(near, in.data(), in.size(), false))
                break;
            if (i >= 1000)
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        ::shutdown(near, SHUT_RDWR);
        echoer.join();
        ::close(near);
        ::close(far);
        ::close(listener);
        if (samples.empty())
            return 0;
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        return samples[samples.size() / 2];
    }

    // Collects one number from a log line with a given prefix, and counts lines with another.
    class LogProbe
    {
    public:
        LogProbe()
        {
            m_sink = Log::addSink(
                [this](const Log::Record& record) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (record.message.rfind("Forwarding: ", 0) == 0)
                        ++m_forwarded;
                    else if (record.message.rfind("Average Echo Latency: ", 0) == 0)
                        m_echo = std::stod(record.message.substr(22));
                    else if (record.message.rfind("Lost Echo Messages: ", 0) == 0)
                        m_lost = std::stod(record.message.substr(20));
                    m_changed.notify_all();
                },
                false);
        }
        ~LogProbe() { Log::removeSink(m_sink); }
        bool waitForwarded(int count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_forwarded >= count; });
        }
        double echo() const { return m_echo; }
        double lost() const { return m_lost; }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_forwarded = 0;
        double m_echo = -1;
        double m_lost = -1;
        int m_sink;
    };

    // The tool's average echo round trip in ms between two of our algorithms over TCP at a 1 ms interval.
    std::pair<double, double> toolEchoOverTcp(int lines)
    {
        uint16_t port = 0;
        ::close(listenLoopback(port));
        const int previousLevel = Log::g_globalLevel.exchange(1);
        LogProbe probe;
        double echo = -1, lost = -1;
        {
            ConnectionLatencyMeasuringAlgorithm receiver, sender;
            receiver.p_connectionProtocol.setValue("TCP Socket Server");
            sender.p_connectionProtocol.setValue("TCP Socket Client");
            for (auto* algorithm : {&receiver, &sender})
            {
                Properties record;
                algorithm->configuration(&record);
                Properties* settings = record.subProperties("Connection Properties");
                settings->setParam("host", std::string("127.0.0.1"));
                settings->setParam("hostPort", int(port));
                algorithm->configure(&record);
                algorithm->compute();
            }
            sender.p_timeBetweenMessagesMs.setValue(1);
            sender.start();
            if (probe.waitForwarded(lines))
            {
                sender.stop();
                echo = probe.echo() * 2;  // the log shows half the round trip
                lost = probe.lost();
            }
        }
        Log::g_globalLevel = previousLevel;
        return {echo, lost};
    }

    void BM_LatencyReceivePath_OneLine(benchmark::State& state)
    {
        registerCountingStub();
        ConnectionLatencyMeasuringAlgorithm algorithm;
        algorithm.p_connectionProtocol.setValue("Counting Stub");
        algorithm.compute();
        CountingConnection* connection = g_lastCounting;
        connection->signalReceived.emitSignal(std::make_shared<const std::string>("START"));
        const auto payload = std::make_shared<const std::string>(kLine);

        const auto start = Clock::now();
        for (auto _ : state)
            connection->signalReceived.emitSignal(payload);
        const double oursUs =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(state.iterations());
        if (connection->sent.load() < size_t(state.iterations()))
            state.SkipWithError("not every line was echoed");

        const double rawP50Us = rawPingPongP50Us(20000);
        const auto [toolEchoMs, lost] = toolEchoOverTcp(500);
        state.counters["ours_us"] = oursUs;
        state.counters["raw_p50_us"] = rawP50Us;
        state.counters["ratio"] = oursUs / rawP50Us;
        std::printf("Latency test receive path of one line: ours %.3f us, raw loopback TCP ping-pong p50 %.1f us, "
                    "ratio %.4f (goal <= 0.01); the tool's average echo over TCP at 1 ms: %.3f ms round trip, "
                    "%.0f lost, beside the raw p50 %.3f ms (information)\n",
                    oursUs, rawP50Us, oursUs / rawP50Us, toolEchoMs, lost, rawP50Us / 1000.0);
    }
    BENCHMARK(BM_LatencyReceivePath_OneLine)->Iterations(1000000)->Unit(benchmark::kNanosecond);
}

BENCHMARK_MAIN();
