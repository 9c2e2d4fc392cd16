// ImageStreamCache hand-over of 1920 x 1080 RGBA 8-bit frames, each figure against one memcpy of the same
// 8,294,400 bytes into a warm buffer, measured in the same run:
//   BM_HandOverOnGuiThread: parking plus the copy into the cached set, all on the GUI thread (the copy shares
//     the pixels, so this is bookkeeping); goal under 2 % of the memcpy.
//   BM_ProducerParking: what a producing thread pays per frame (a vector swap under an uncontended mutex and
//     one posted event); goal under 1 %.
//   BM_Rate: a 120 Hz source against a GUI thread kept busy like a 60 Hz renderer for 3 s: copies over offered
//     frames (goal near 0.5, never more copies than GUI turns) and the 99th percentile of the latency from
//     emission to updateRequested in GUI periods (goal within 1.5).
// Each prints its ratio on a line of its own and as a counter.
#include "Stream/gui/ImageStreamCache.h"

#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"

#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;

    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;
    constexpr size_t kBytes = static_cast<size_t>(kWidth) * kHeight * 4;

    class BenchStream : public ImageStream
    {
    public:
        BenchStream() : ImageStream("Bench stream") {}
        ~BenchStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        void emitFrame(std::shared_ptr<const StreamData> f) { signalStreamData.emitSignal(std::move(f)); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    std::shared_ptr<ImageStreamData> makeFrame(BenchStream& stream, unsigned char fill)
    {
        auto image = std::make_unique<TypedImage<unsigned char>>(kWidth, kHeight, 1, 4);
        std::memset(image->pointer(), fill, kBytes);
        return std::make_shared<ImageStreamData>(&stream, std::make_shared<SharedImage>(std::move(image)));
    }

    // Nanoseconds of one memcpy of a frame into a warm buffer.
    double memcpyNs()
    {
        static const double ns = [] {
            std::vector<unsigned char> source(kBytes, 1), target(kBytes, 0);
            std::memcpy(target.data(), source.data(), kBytes);
            const int rounds = 50;
            const auto start = Clock::now();
            for (int i = 0; i < rounds; ++i)
            {
                source[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
                std::memcpy(target.data(), source.data(), kBytes);
                benchmark::DoNotOptimize(target.data());
            }
            return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
        }();
        return ns;
    }

    void BM_HandOverOnGuiThread(benchmark::State& state)
    {
        BenchStream stream;
        auto handle = ImageStreamCache::ref().image(&stream);
        std::vector<std::shared_ptr<ImageStreamData>> frames{makeFrame(stream, 1), makeFrame(stream, 2)};
        size_t i = 0;
        const auto start = Clock::now();
        int64_t n = 0;
        for (auto _ : state)
        {
            stream.emitFrame(frames[i++ % 2]);
            ++n;
        }
        const double perFrame = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
        const double ratio = perFrame / memcpyNs();
        state.counters["ratio_to_memcpy"] = ratio;
        std::printf("hand-over on the GUI thread: %.0f ns per frame, %.3f %% of a %.0f ns memcpy\n", perFrame,
                    ratio * 100.0, memcpyNs());
    }
    BENCHMARK(BM_HandOverOnGuiThread)->Unit(benchmark::kMicrosecond);

    void BM_ProducerParking(benchmark::State& state)
    {
        BenchStream stream;
        auto handle = ImageStreamCache::ref().image(&stream);
        auto frame = makeFrame(stream, 3);
        double total = 0;
        int64_t n = 0;
        for (auto _ : state)
        {
            constexpr int batch = 200;
            double seconds = 0;
            std::thread producer([&] {
                const auto start = Clock::now();
                for (int k = 0; k < batch; ++k)
                    stream.emitFrame(frame);
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            });
            producer.join();
            state.SetIterationTime(seconds / batch);
            total += seconds;
            n += batch;
            // The queued notifications are handled outside the timed part.
            QCoreApplication::processEvents();
        }
        const double perFrame = total * 1e9 / static_cast<double>(n);
        const double ratio = perFrame / memcpyNs();
        state.counters["ratio_to_memcpy"] = ratio;
        std::printf("producer-side parking: %.0f ns per frame, %.3f %% of a memcpy\n", perFrame, ratio * 100.0);
    }
    BENCHMARK(BM_ProducerParking)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

    void BM_Rate(benchmark::State& state)
    {
        for (auto _ : state)
        {
            BenchStream stream;
            auto handle = ImageStreamCache::ref().image(&stream);
            std::vector<std::shared_ptr<ImageStreamData>> frames;
            for (int k = 0; k < 4; ++k)
                frames.push_back(makeFrame(stream, static_cast<unsigned char>(k)));
            std::mutex mutex;
            std::map<const void*, Clock::time_point> emitted;  // by pixel address of the frame
            std::vector<double> latencies;
            int copies = 0;
            const auto connection = QObject::connect(&ImageStreamCache::ref(), &ImageStreamCache::updateRequested, [&] {
                ++copies;
                const void* pixels = handle->get(0)->sharedMem()->rawPointer();
                std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - emitted[pixels]).count());
            });
            const auto period = std::chrono::microseconds(1000000 / 120);
            const auto guiPeriod = std::chrono::microseconds(1000000 / 60);
            std::atomic<bool> stop{false};
            int offered = 0;
            std::thread producer([&] {
                auto next = Clock::now();
                for (int k = 0; !stop.load(); ++k)
                {
                    auto& frame = frames[static_cast<size_t>(k) % frames.size()];
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        emitted[frame->images()[0]->sharedMem()->rawPointer()] = Clock::now();
                    }
                    stream.emitFrame(frame);
                    ++offered;
                    next += period;
                    std::this_thread::sleep_until(next);  // the source's own pace, not a synchronisation
                }
            });
            int turns = 0;
            const auto end = Clock::now() + std::chrono::seconds(3);
            while (Clock::now() < end)
            {
                const auto turnStart = Clock::now();
                QCoreApplication::processEvents();
                ++turns;
                while (Clock::now() - turnStart < guiPeriod)
                {
                }  // busy like a renderer
            }
            stop = true;
            producer.join();
            QCoreApplication::processEvents();
            QObject::disconnect(connection);
            std::sort(latencies.begin(), latencies.end());
            const double p99 = latencies.empty() ? 0.0 : latencies[latencies.size() * 99 / 100];
            const double guiMs = std::chrono::duration<double, std::milli>(guiPeriod).count();
            state.counters["copied_over_offered"] = static_cast<double>(copies) / offered;
            state.counters["copies_minus_turns"] = copies - turns;
            state.counters["p99_latency_gui_periods"] = p99 / guiMs;
            std::printf("rate: %d offered, %d copied (%.2f), %d GUI turns, p99 latency %.1f ms = %.2f GUI periods\n",
                        offered, copies, static_cast<double>(copies) / offered, turns, p99, p99 / guiMs);
        }
    }
    BENCHMARK(BM_Rate)->Iterations(1)->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Veltrano::ImageStreamCache::ref();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
