// One frame of a 16-instrument tracking stream: 16 store updates, emitSignals with the flags they returned
// (building the frame from copies of the store's instruments and of the main instrument) and its emission to
// 4 consumers. Reference, in the same run and interleaved batch by batch: one copy of a std::vector of the
// same 16 TrackingInstruments. Goal: ratio = frame time / copy time <= 10.
#include "Stream/core/TrackingStream.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    class BenchTrackingStream : public TrackingStream
    {
    public:
        BenchTrackingStream() : TrackingStream("BenchTrackingStream") {}
        ~BenchTrackingStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        ThreadSafeInstrumentsBase& store() { return *m_instrumentStore; }
        using TrackingStream::emitSignals;

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    std::string idOf(int i)
    {
        char text[16];
        std::snprintf(text, sizeof text, "Instrument%02d", i);
        return text;
    }

    void BM_TrackingStream_Frame16(benchmark::State& state)
    {
        constexpr int instrumentCount = 16;
        constexpr int batch = 256;  // frames (and copies) per timed batch, so the clock reads do not count

        BenchTrackingStream stream;
        std::vector<std::string> ids;
        for (int i = 0; i < instrumentCount; ++i)
        {
            ids.push_back(idOf(i));
            stream.store().create(TrackerID(ids.back(), "Model 8700", "Tool " + std::to_string(i)), true);
        }
        uint64_t received = 0;
        std::vector<std::shared_ptr<SignalConnection>> consumers;
        for (int c = 0; c < 4; ++c)
        {
            consumers.push_back(stream.signalStreamData.connect([&received](std::shared_ptr<const StreamData> frame) {
                benchmark::DoNotOptimize(frame.get());
                received += frame->timestampDevice() != 0 ? 1 : 0;
            }));
        }
        const std::vector<TrackingInstrument> source = stream.instruments();

        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        uint64_t timestamp = 0;
        double oursNs = 0;
        double copyNs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                ++timestamp;
                pose(0, 3) = static_cast<double>(timestamp);
                InstrumentModifications flags;
                for (const std::string& id : ids)
                    flags |= stream.store().update(id, pose, 1.0, timestamp, 0);
                stream.emitSignals(flags);
            }
            const auto t1 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                std::vector<TrackingInstrument> copy = source;
                benchmark::DoNotOptimize(copy.data());
                benchmark::ClobberMemory();
            }
            const auto t2 = Clock::now();
            oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
            copyNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        }
        const double frames = static_cast<double>(state.iterations()) * batch;
        state.counters["frame_ns"] = oursNs / frames;
        state.counters["vector_copy_ns"] = copyNs / frames;
        state.counters["ratio"] = copyNs > 0 ? oursNs / copyNs : 0.0;
        if (received != static_cast<uint64_t>(frames) * 4)
            state.SkipWithError("a consumer missed a frame");
        for (auto& connection : consumers)
            connection->disconnect();
    }
    BENCHMARK(BM_TrackingStream_Frame16)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
}

BENCHMARK_MAIN();
