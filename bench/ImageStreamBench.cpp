// Image frames and the image pool, each measured against its reference in the same run, batch by batch.
// 1. BM_ImageStream_Frame/<consumers>: build an ImageStreamData from a 1920 x 1080 four-channel 8-bit image and
//    emit it from a real ImageStream (frame handler and frame-rate meter included) to 1, 4 or 16 consumers that
//    each read the frame's image. Reference: one memcpy of the pixels. Goal at 16 consumers: ratio < 0.05, i.e.
//    no hidden pixel copy.
// 2. BM_SharedImageRingBuffer_Reuse: getBuffer on the reuse path. Reference: allocating the same image and
//    writing its pixels once (the page faults reuse avoids). Goal: ratio < 0.01.
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/SharedImageRingBuffer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Both benchmarks build from this one descriptor, so each reference handles as many pixels as
    // the measured path: 1920 x 1080 x 4 one-byte channels, or 8,294,400 bytes of pixel data.
    const ImageDescriptor fullHd(PixelType::UByte, 1920, 1080, 1, 4);

    // Has no work of its own: doWork returns no next call, and the benchmark emits frames through
    // signalStreamData from its own thread.
    class BenchImageStream : public ImageStream
    {
    public:
        BenchImageStream() : ImageStream("BenchImageStream") {}
        // The close is waited for here, for at most 10 seconds, because the overrides below can no
        // longer be reached virtually once this destructor has finished.
        ~BenchImageStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    double nanoseconds(Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::nano>(to - from).count();
    }

    // Each pass times a batch of emissions and then a batch of copies, so both sides see the same
    // machine conditions. The library may call this function repeatedly with different iteration
    // counts, so all totals are local.
    void BM_ImageStream_Frame(benchmark::State& state)
    {
        const int consumerCount = static_cast<int>(state.range(0));
        constexpr int batch = 64;

        BenchImageStream stream;
        auto image = std::make_shared<SharedImage>(fullHd);
        const MemImage& pixels = *image->sharedMem();
        // The vector zeroes its storage on construction, so the timed copies don't pay for
        // first-touch page faults.
        std::vector<unsigned char> target(pixels.storageSize());

        // A plain integer captured by reference: this relies on the handlers having run, without
        // overlapping, by the time emitSignal returns.
        uint64_t received = 0;
        std::vector<std::shared_ptr<SignalConnection>> consumers;
        for (int c = 0; c < consumerCount; ++c)
        {
            consumers.push_back(stream.signalStreamData.connect(
                [&received](std::shared_ptr<const StreamData> frame)
                {
                    const auto* imageFrame = dynamic_cast<const ImageStreamData*>(frame.get());
                    // The size check comes before front(), which must not be called on an empty
                    // list. A frame that fails it goes uncounted and shows up in the final check.
                    if (imageFrame && imageFrame->size() == 1)
                    {
                        benchmark::DoNotOptimize(imageFrame->images().front().get());
                        ++received;
                    }
                }));
        }

        uint64_t timestamp = 0;
        double oursNs = 0;
        double copyNs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                // A new frame object is made per emission, so its allocation is part of the
                // measured cost, while the image is shared by all of them.
                auto frame = std::make_shared<ImageStreamData>(&stream, image);
                frame->setTimestampArrival(++timestamp);
                stream.signalStreamData.emitSignal(std::move(frame));
            }
            // Ends the emission interval and starts the copy interval, so nothing may be placed
            // between the two loops without being charged to the copies.
            const auto t1 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                std::memcpy(target.data(), pixels.rawPointer(), target.size());
                benchmark::DoNotOptimize(target.data());
                // Makes the compiler treat the copied bytes as observed, otherwise it could drop
                // repeated copies of unchanged pixels.
                benchmark::ClobberMemory();
            }
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            copyNs += nanoseconds(t1, t2);
        }
        const double frames = static_cast<double>(state.iterations()) * batch;
        state.counters["frame_ns"] = oursNs / frames;
        state.counters["memcpy_ns"] = copyNs / frames;
        state.counters["ratio"] = copyNs > 0 ? oursNs / copyNs : 0.0;
        // Every consumer must see every frame: 2 iterations give 128 frames, so 16 consumers must
        // have counted 2,048.
        if (received != static_cast<uint64_t>(frames) * static_cast<uint64_t>(consumerCount))
            state.SkipWithError("a consumer missed a frame");
        // Disconnects while the counter captured by the handlers is still alive.
        for (auto& connection : consumers)
            connection->disconnect();
    }
    BENCHMARK(BM_ImageStream_Frame)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

    void BM_SharedImageRingBuffer_Reuse(benchmark::State& state)
    {
        constexpr int batch = 16;
        SharedImageRingBuffer pool;
        // Filling the pool before the timed loop, with the same descriptor and memory type as the
        // requests, keeps first allocations out of the reuse figure.
        pool.ensureAllocated(2, fullHd, Image::MEMORY);

        uint64_t allocations = 0;
        double oursNs = 0;
        double allocateNs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                // The handle is dropped at the end of each pass, so this loop holds at most one
                // image at a time.
                auto [image, isNew] = pool.getBuffer(fullHd, Image::MEMORY);
                benchmark::DoNotOptimize(image.get());
                allocations += isNew ? 1 : 0;
            }
            const auto t1 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                auto image = std::make_shared<SharedImage>(fullHd);
                MemImage* mem = image->mem();
                // Writing every byte touches the new pages, whose cost a bare allocation could
                // leave out. Releasing the image at the end of the pass is timed too.
                std::memset(mem->rawPointer(), f, mem->storageSize());
                benchmark::DoNotOptimize(mem->rawPointer());
                benchmark::ClobberMemory();
            }
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            allocateNs += nanoseconds(t1, t2);
        }
        const double calls = static_cast<double>(state.iterations()) * batch;
        state.counters["reuse_ns"] = oursNs / calls;
        state.counters["allocate_write_ns"] = allocateNs / calls;
        state.counters["ratio"] = allocateNs > 0 ? oursNs / allocateNs : 0.0;
        // A single new image invalidates the run, since the ratio would then mix allocation into
        // the reuse time.
        if (allocations != 0)
            state.SkipWithError("the reuse path allocated");
    }
    BENCHMARK(BM_SharedImageRingBuffer_Reuse)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
} // namespace

BENCHMARK_MAIN();
