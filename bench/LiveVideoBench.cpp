// End-to-end latency of the live video link against the codec alone, in one run.
// - Ours: a manual image stream feeds LiveStreamingAlgorithm ("mpeg4", id 6, preset 0) on 127.0.0.1 and a
//   RemoteVideoStream connects to it; from the input stream's emission to the remote stream's
//   signalStreamData (the server's clone, encoding, WebSocket, decoding, the remote's frame).
// - Reference: the same frames through the same encoder straight into a VideoDecoder (callback ->
//   feedByteBuffer): no network, no clone, no stream.
// 300 frames at 30 fps per run, matched by the 16-block counter each frame carries, at 640x480 and 1920x1080.
// Goals: p50 ours/reference <= 1.25 at 640x480 and <= 1.10 at 1920x1080; p99 ratio <= 1.5 at both. Also
// printed: the 1920x1080 p50 against the 33 ms frame budget, and the time from connect to the first image.
#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Host/image/SharedImage.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"
#include "Stream/video/VideoDecoder.h"
#include "Stream/video/VideoEncoder.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;
    constexpr int kFrames = 300;
    constexpr int kFps = 30;

    // Arrival times of decoded frames by counter, and a wait for the last one.
    class Arrivals
    {
    public:
        Arrivals() : m_times(kFrames, Clock::time_point()) {}

        void record(const SharedImage& image)
        {
            const auto now = Clock::now();
            const MemImage* mem = image.mem();
            if (!mem)
                return;
            const ImageDescriptor d = mem->descriptor();
            const int counter =
                Testing::readCounter(static_cast<const uint8_t*>(mem->rawPointer()), d.width, d.channels);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_first == Clock::time_point())
                m_first = now;
            if (counter >= 0 && counter < kFrames && m_times[static_cast<size_t>(counter)] == Clock::time_point())
                m_times[static_cast<size_t>(counter)] = now;
            m_last = std::max(m_last, counter);
            m_condition.notify_all();
        }

        // Waits (bounded) until a frame numbered at least `counter` arrived.
        void waitFor(int counter)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_last >= counter; });
        }

        std::vector<Clock::time_point> times() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_times;
        }
        Clock::time_point first() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_first;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_condition;
        std::vector<Clock::time_point> m_times;
        Clock::time_point m_first;
        int m_last = -1;
    };

    struct Latencies
    {
        double p50 = 0;
        double p99 = 0;
        int matched = 0;
    };

    Latencies latencies(const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& received)
    {
        std::vector<double> ms;
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i] != Clock::time_point() && received[i] != Clock::time_point())
                ms.push_back(std::chrono::duration<double, std::milli>(received[i] - sent[i]).count());
        Latencies out;
        out.matched = static_cast<int>(ms.size());
        if (ms.empty())
            return out;
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
        out.p50 = at(0.50);
        out.p99 = at(0.99);
        return out;
    }

    // Emits frames 0 .. kFrames-1 at kFps; `handOn` is called with the frame and returns after handing it on.
    // The frame's pixels are made before its time is taken.
    std::vector<Clock::time_point> pace(int width, int height,
                                        const std::function<void(std::unique_ptr<MemImage>)>& handOn)
    {
        std::vector<Clock::time_point> sent(kFrames);
        const auto period = std::chrono::nanoseconds(1000000000 / kFps);
        auto due = Clock::now();
        for (int i = 0; i < kFrames; ++i)
        {
            auto image = Testing::makeFrame(width, height, 3, i);
            std::this_thread::sleep_until(due);
            sent[static_cast<size_t>(i)] = Clock::now();
            handOn(std::move(image));
            due += period;
        }
        return sent;
    }

    Latencies runLink(int width, int height, double& connectToFirstMs)
    {
        Testing::ManualImageStream input;
        LiveStreamingAlgorithm server(input);
        server.setEncoderId(VideoEncoder::MPEG4);
        server.setPreset(VideoEncoder::LowLatency);
        const auto [videoPort, controlPort] = Testing::twoFreePorts();
        server.setVideoTransferPort(videoPort);
        server.setControlTransferPort(controlPort);
        server.compute();
        // The input's meter reads 30 fps before the client comes, as it would for a running source.
        const auto small = MemImage::create(ImageDescriptor(PixelType::UByte, 16, 16, 1, 3));
        for (int i = 0; i <= 60; ++i)
        {
            auto frame = std::make_shared<ImageStreamData>(&input, small.get());
            frame->setTimestampArrival(static_cast<uint64_t>(1000000 + i * 1000 / kFps));
            input.emitFrame(frame);
        }

        RemoteVideoStream remote;
        Arrivals arrivals;
        auto connection = remote.signalStreamData.connect([&](std::shared_ptr<const StreamData> data) {
            const auto* images = dynamic_cast<const ImageStreamData*>(data.get());
            if (images && images->size() > 0)
                arrivals.record(*images->images().front());
        });
        const auto connectStart = Clock::now();
        if (!remote.tryConnect("127.0.0.1", videoPort, controlPort))
            return {};
        remote.startAsync().wait_for(std::chrono::seconds(5));

        std::vector<Clock::time_point> sent = pace(width, height, [&](std::unique_ptr<MemImage> image) {
            input.emitFrame(std::make_shared<ImageStreamData>(&input, std::shared_ptr<SharedImage>(
                                                                          std::make_shared<SharedImage>(std::move(image)))));
        });
        arrivals.waitFor(kFrames - 1);
        connectToFirstMs = std::chrono::duration<double, std::milli>(arrivals.first() - connectStart).count();
        connection->disconnect();
        remote.closeAsync().wait();
        server.stopServers();
        return latencies(sent, arrivals.times());
    }

    Latencies runCodec(int width, int height)
    {
        VideoDecoder decoder;
        Arrivals arrivals;
        decoder.signalDecodedImage.connect([&](std::shared_ptr<SharedImage> image) {
            if (image)
                arrivals.record(*image);
        });
        decoder.setUseHardwareAcceleration(false);
        decoder.start();
        VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> packet, bool) {
            if (packet)
                decoder.feedByteBuffer(std::move(packet));
        });
        encoder.start(VideoEncoder::MPEG4, kFps, VideoEncoder::LowLatency);
        std::vector<Clock::time_point> sent =
            pace(width, height, [&](std::unique_ptr<MemImage> image) { encoder.feedFrame(std::move(image)); });
        arrivals.waitFor(kFrames - 1);
        encoder.stop();
        decoder.stop();
        return latencies(sent, arrivals.times());
    }

    void BM_LiveVideoLatency(benchmark::State& state)
    {
        const int width = static_cast<int>(state.range(0));
        const int height = static_cast<int>(state.range(1));
        Log::g_globalLevel = 5;
        for (auto _ : state)
        {
            double connectMs = 0;
            const Latencies ours = runLink(width, height, connectMs);
            const Latencies reference = runCodec(width, height);
            if (ours.matched == 0 || reference.matched == 0)
            {
                state.SkipWithError("no frame arrived");
                return;
            }
            const double goal50 = width >= 1920 ? 1.10 : 1.25;
            state.counters["ours_p50_ms"] = ours.p50;
            state.counters["ours_p99_ms"] = ours.p99;
            state.counters["codec_p50_ms"] = reference.p50;
            state.counters["codec_p99_ms"] = reference.p99;
            state.counters["ratio_p50"] = ours.p50 / reference.p50;
            state.counters["ratio_p99"] = ours.p99 / reference.p99;
            state.counters["connect_to_first_image_ms"] = connectMs;
            std::printf("%dx%d: link p50 %.2f ms, p99 %.2f ms (%d of %d frames); codec alone p50 %.2f ms, p99 %.2f "
                        "ms (%d); p50 ratio %.3f (goal <= %.2f), p99 ratio %.3f (goal <= 1.50); connect to first "
                        "image %.0f ms",
                        width, height, ours.p50, ours.p99, ours.matched, kFrames, reference.p50, reference.p99,
                        reference.matched, ours.p50 / reference.p50, goal50, ours.p99 / reference.p99, connectMs);
            if (width >= 1920)
                std::printf("; p50 is %.0f %% of the 33 ms frame budget", 100.0 * ours.p50 / (1000.0 / kFps));
            std::printf("\n");
        }
    }
    BENCHMARK(BM_LiveVideoLatency)->Args({640, 480})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);
} // namespace

BENCHMARK_MAIN();
