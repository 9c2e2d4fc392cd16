// The spacing-attached stream and the stream forwarder, each measured against its reference in the same run,
// batch by batch.
// 1. BM_SpacingStream/<channels>/<mode>: a 640 x 480 8-bit frame (1 or 3 channels) emitted by a source runs
//    through the spacing stream's slot, which builds and emits its own frame. Modes: 0 unmirrored and 2
//    "flipY", against a SharedImage clone of the same image (goals 1.2 and 1.5); 1 "flipX" and 3 both, against
//    a plain loop that reverses the same pixels `channels` bytes at a time (goal 1.2).
// 2. BM_StreamForwarder_Emit: a source's emission with the forwarder attached, against the same emission with
//    a slot that calls sendStreamData itself. Goal <= 1.2.
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageOutStream.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/OutputConnection.h"
#include "Stream/processing/SpacingAttachedImageStream.h"
#include "Stream/processing/StreamForwarder.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace Veltrano;

namespace
{
    using Bench::BenchImageStream;
    using Bench::Clock;
    using Bench::nanoseconds;

    // An endpoint that does no transport: it reports itself as always open and just counts, so the
    // forwarding path is timed without the cost of a real output.
    class CountingConnection : public OutputConnection
    {
    public:
        bool openConnection() override { return true; }
        bool closeConnection() override { return true; }
        bool isConnected() const override { return true; }
        bool isCompatible(Data::Kind kind) const override { return kind == Data::KIND_IMAGE; }
        void sendStreamData(const StreamData& data) override
        {
            // Makes the compiler treat the frame as used, so the call is not reduced to the
            // increment.
            benchmark::DoNotOptimize(&data);
            ++sent;
        }
        // Compared at the end with the number of frames emitted on both paths.
        uint64_t sent = 0;
    };

    // Reverses the pixel order of each row (and the row order too with `flipY`), one pixel at a time.
    void reversePixels(const uint8_t* in, uint8_t* out, int width, int height, int channels, bool flipY)
    {
        // Rows are taken as tightly packed, with no padding between them. For 640 pixels of 3
        // channels a row has 1920 bytes.
        const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
        for (int r = 0; r < height; ++r)
        {
            // Starts one past the end of the source row and steps back before each read: with 1920
            // bytes per row the first pixel is read at 1917 and the last at 0. With flipY, output
            // row 0 of 480 comes from input row 479.
            const uint8_t* src = in + static_cast<size_t>(flipY ? height - 1 - r : r) * rowBytes + rowBytes;
            uint8_t* dst = out + static_cast<size_t>(r) * rowBytes;
            for (int x = 0; x < width; ++x)
            {
                src -= channels;
                // The channels are copied forwards, so the pixels change places but the channel
                // order within a pixel stays. The two buffers must not overlap, or pixels would be
                // overwritten before they are read.
                for (int c = 0; c < channels; ++c)
                    dst[c] = src[c];
                dst += channels;
            }
        }
    }

    void BM_SpacingStream(benchmark::State& state)
    {
        const int channels = static_cast<int>(state.range(0));
        const int mode = static_cast<int>(state.range(1));
        // Mode 3 sets both flags, mode 0 neither.
        const bool flipX = mode == 1 || mode == 3;
        const bool flipY = mode == 2 || mode == 3;
        constexpr int batch = 32;

        BenchImageStream source;
        SpacingAttachedImageStream spacing(&source);
        SpacingAttachedImageStream::Settings settings;
        settings.flipX = flipX;
        settings.flipY = flipY;
        settings.spacing = Eigen::Vector2d(0.2, 0.3);
        // The settings are applied before the start, so they are in place for the first frame.
        spacing.setSettings(settings);
        if (!spacing.startAsync().get())
        {
            state.SkipWithError("the spacing stream did not start");
            return;
        }
        // Counts what comes out of the spacing stream, to prove after the loop that the timed
        // emissions really produced frames.
        uint64_t received = 0;
        auto counter = spacing.signalStreamData.connect([&received](std::shared_ptr<const StreamData> frame) {
            benchmark::DoNotOptimize(frame.get());
            ++received;
        });

        const ImageDescriptor descriptor(PixelType::UByte, 640, 480, 1, channels);
        // One image serves the whole run: the timed loop wraps it in a new frame each time without
        // copying pixels on the source side.
        auto image = std::make_shared<SharedImage>(descriptor);
        auto* pixels = static_cast<uint8_t*>(image->mem()->rawPointer());
        // A varying pattern that wraps at 256: byte 40 gets 280 - 256 = 24.
        for (size_t i = 0; i < image->mem()->storageSize(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 7);
        // Allocated once outside the timed loop, so the mirrored reference pays for moving pixels
        // and not for an allocation, while the clone of the other modes includes its own.
        std::vector<uint8_t> target(image->mem()->storageSize());

        uint64_t timestamp = 0;
        double oursNs = 0;
        double referenceNs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                auto frame = std::make_shared<ImageStreamData>(&source, image);
                // Each frame gets a new, rising arrival time, starting at 1, so no two frames look
                // the same to the stream.
                frame->setTimestampArrival(++timestamp);
                source.signalStreamData.emitSignal(std::move(frame));
            }
            // Ends our part and starts the reference, so both batches lie next to each other in
            // time and share the same conditions.
            const auto t1 = Clock::now();
            for (int f = 0; f < batch; ++f)
            {
                // The reference depends on flipX alone. Mode 2 is compared with a plain clone,
                // which does not reverse the rows.
                if (flipX)
                {
                    reversePixels(pixels, target.data(), 640, 480, channels, flipY);
                    benchmark::DoNotOptimize(target.data());
                    // Together with the line before, this forces the stores into the target to
                    // happen; otherwise the compiler could drop work whose result is never read.
                    benchmark::ClobberMemory();
                }
                else
                {
                    std::unique_ptr<SharedImage> copy = image->clone();
                    benchmark::DoNotOptimize(copy.get());
                }
            }
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            referenceNs += nanoseconds(t1, t2);
        }
        // Each iteration emits 32 frames, so 100 iterations give 3200. The same number divides
        // both times and is checked against the received count.
        const double frames = static_cast<double>(state.iterations()) * batch;
        state.counters["frame_ns"] = oursNs / frames;
        state.counters["reference_ns"] = referenceNs / frames;
        state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0.0;
        // Read straight after the loop without waiting, so the check expects a frame to have been
        // delivered by the time its emission returns.
        if (received != static_cast<uint64_t>(frames))
            state.SkipWithError("the spacing stream missed a frame");
        // The slot writes to a local variable, so it is removed before the stream is stopped and
        // the locals go away.
        counter->disconnect();
        spacing.stopAsync().get();
    }
    // Runs all 8 combinations of channels and mode. To reach the minimum time the library may call
    // the function again with more iterations; the counters are locals, so each call starts from
    // zero.
    BENCHMARK(BM_SpacingStream)
        ->ArgNames({"channels", "mode"})
        ->ArgsProduct({{1, 3}, {0, 1, 2, 3}})
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);

    void BM_StreamForwarder_Emit(benchmark::State& state)
    {
        // Larger than for the spacing stream because one emission is short here: more calls
        // between two clock reads make the cost of reading the clock negligible.
        constexpr int batch = 256;
        CountingConnection connection;
        // Both paths end in this one out-stream and connection, so the difference between the two
        // times is the forwarder itself. It must have started before frames are sent.
        ImageOutStream out(connection, "BenchOut");
        if (!out.startAsync().get())
        {
            state.SkipWithError("the out-stream did not start");
            return;
        }
        BenchImageStream forwarded;
        StreamForwarder forwarder(&forwarded, &out);
        forwarder.attach();
        // A separate source for the reference: on a shared one, each emission would run the
        // forwarder and the plain slot together.
        BenchImageStream direct;
        auto slot = direct.signalStreamData.connect(
            [&out](std::shared_ptr<const StreamData> frame) { out.sendStreamData(*frame); });

        auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 64, 48, 1, 1));
        // Both frames are built once, before the clock starts, and emitted repeatedly, so the loop
        // times the emission and sending and no frame construction.
        const std::shared_ptr<const StreamData> viaForwarder = std::make_shared<ImageStreamData>(&forwarded, image);
        const std::shared_ptr<const StreamData> viaSlot = std::make_shared<ImageStreamData>(&direct, image);

        double oursNs = 0;
        double referenceNs = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            for (int f = 0; f < batch; ++f)
                forwarded.signalStreamData.emitSignal(viaForwarder);
            const auto t1 = Clock::now();
            for (int f = 0; f < batch; ++f)
                direct.signalStreamData.emitSignal(viaSlot);
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            referenceNs += nanoseconds(t1, t2);
        }
        const double frames = static_cast<double>(state.iterations()) * batch;
        state.counters["forwarder_ns"] = oursNs / frames;
        state.counters["direct_ns"] = referenceNs / frames;
        state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0.0;
        // Each path should send each of its frames once: 10 iterations of 256 frames make 2560 per
        // path and 5120 in all.
        if (connection.sent != 2 * static_cast<uint64_t>(frames))
            state.SkipWithError("a frame was not sent");
        // Both sources are cut off before the out-stream stops, so nothing can send into a stopped
        // stream.
        forwarder.detach();
        slot->disconnect();
        out.stopAsync().get();
    }
    BENCHMARK(BM_StreamForwarder_Emit)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
} // namespace

BENCHMARK_MAIN();
