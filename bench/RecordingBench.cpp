// Recording benches.
// 1. Recording to memory: 2,000 emissions of 1920x1080 RGBA 8-bit frames sharing one pixel buffer into an
//    image recorder, window -1 and window 10 without export. Reference: one memcpy of the 8,294,400 bytes into
//    a warm buffer. Goal: the emitting thread's time per frame <= 0.05 x the memcpy.
// 2. Live export to disk: the same frame size from 8 distinct buffers, window 10, rounds of 40 frames
//    alternating with a plain write() of the same bytes per frame into a file in the same directory, 3 rounds
//    each, each side timed from its start (the recorder's start(), which opens the file; the open()) until its
//    file is closed (neither side syncs: both end in the page cache). The recorder is made before and torn down
//    after its timed round, as the recorder algorithm keeps one across its recordings. One
//    untimed round of each side first: the first 330 MB a process writes land in page-cache pages the machine
//    has not handed out before, which on a virtual machine costs several times the later rounds, and would be
//    charged to whichever side ran first. Goals: export throughput >= 0.85 x write(); the emitting thread's
//    time per frame <= 0.05 x the memcpy. Also printed: FFV1 throughput relative to write().
//    VELTRANO_BENCH_VERBOSE=1 prints each round's times.
// 3. Stop with background saving: the recorder algorithm over an image stream (64 frames of 1920x1080 RGBA)
//    and a tracking stream (10,000 samples of 8 instruments), mode "all"; stop() on the calling thread, median
//    of 10, each save awaited before the next round. Reference: one memcpy of one frame. Goal: <= 2x.
// 4. Restart gap: a simulated 60 Hz 640x480 image stream under an image-samples limit of 30 with automatic
//    restart, beside a 1 kHz tracking stream that numbers its samples, for 50 restarts with background saving.
//    Measure: the sample numbers missing between consecutive parts, i.e. lost periods; the period the source
//    kept is printed beside. Goal: p95 <= 1, at most one sample lost per restart.
// 5. Sustained live-export rate: one exporter fed as fast as it writes (at most 8 frames waiting) from 8
//    distinct buffers of a moving gradient with noise, raw and FFV1, 1920x1080 RGBA and 640x480 mono, for
//    VELTRANO_BENCH_EXPORT_SECONDS (default 60) each, timed until the file is closed. Reference: write() of the
//    same frames' bytes for 5 s. Printed: frames/s of each and the ratio. VELTRANO_BENCH_EXPORT_SYNC=0 turns the
//    exporter's once-a-second fdatasync off, for a comparison.
// 6. Syncing of the live export: the rounds of 2. with 80 frames, alternately with the exporter's once-a-second
//    fdatasync on and off (3 rounds each after one untimed round of each). Printed: the emitting thread's median
//    time per frame of each and their ratio (goal: <= 1.1), and the time until the file is finished (on the disk
//    with syncing, in the page cache without) and its ratio, the price of durability.
// 7. What a frame's pixel CRC-32 costs beside its write: the CRC of each of 40 frames of 1920x1080 RGBA from 8
//    distinct buffers, as the live export's checksum thread computes it (each awaited), against a write() of the
//    same frames into the page cache, in alternating rounds (one untimed round of each first, then 3 of each).
//    Printed: the time per frame of each and their ratio, the share of the exporter's thread the CRC took when
//    that thread computed it before each write.
#include "bench/BenchSupport.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "Host/config/GlobalSettings.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/recording/BackgroundImageExporter.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/sources/FakeImageStream.h"
#include "Host/file/PixelCrcThread.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"
#include "Host/config/Properties.h"

#include "Host/data/OwningDataList.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr int width = 1920, height = 1080, channels = 4;
    constexpr size_t frameBytes = size_t(width) * height * channels;

    using Bench::BenchImageStream;

    std::shared_ptr<MemImage> buffer(uint8_t fill)
    {
        auto mem = std::make_shared<TypedImage<unsigned char>>(width, height, 1, channels);
        std::memset(mem->rawPointer(), fill, mem->storageSize());
        return mem;
    }

    std::shared_ptr<ImageStreamData> frameOn(Stream& stream, const std::shared_ptr<MemImage>& mem, uint64_t t)
    {
        auto frame = std::make_shared<ImageStreamData>(&stream, std::make_shared<SharedImage>(std::shared_ptr<Image>(mem)));
        frame->setTimestampArrival(t);
        return frame;
    }

    double memcpyNs()
    {
        std::vector<uint8_t> from(frameBytes, 1), to(frameBytes, 2);
        std::memcpy(to.data(), from.data(), frameBytes);  // warm
        const int n = 50;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
        {
            from[0] = static_cast<uint8_t>(i);
            std::memcpy(to.data(), from.data(), frameBytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    }

    void BM_RecordToMemory(benchmark::State& state)
    {
        const int window = static_cast<int>(state.range(0));
        BenchImageStream stream;
        auto mem = buffer(7);
        double oursNs = 0, frames = 0;
        for (auto _ : state)
        {
            ImageStreamRecorder recorder(stream);
            recorder.setMaxImagesKeptInMemory(window);
            recorder.start();
            std::vector<std::shared_ptr<ImageStreamData>> prepared;
            prepared.reserve(2000);
            for (int i = 0; i < 2000; ++i)
                prepared.push_back(frameOn(stream, mem, static_cast<uint64_t>(i)));
            const auto t0 = Clock::now();
            for (auto& f : prepared)
                stream.emitFrame(f);
            oursNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            frames += 2000;
            recorder.stop();
            if (recorder.recordedSamples() != 2000)
                state.SkipWithError("frames were lost");
        }
        const double reference = memcpyNs();
        state.counters["frame_ns"] = oursNs / frames;
        state.counters["memcpy_ns"] = reference;
        state.counters["ratio"] = oursNs / frames / reference;
    }
    BENCHMARK(BM_RecordToMemory)->Arg(-1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

    struct Round
    {
        double totalNs = 0;
        double emitNs = 0;
    };

    Round exportRound(BenchImageStream& stream, const std::vector<std::shared_ptr<MemImage>>& buffers,
                      const std::string& base, bool compress, int frames = 40,
                      std::vector<double>* emitNsPerFrame = nullptr)
    {
        Round r;
        // A recorder outlives its recordings (the algorithm makes one per stream and restarts it): its making and
        // its pool's teardown are no part of a recording, and the write() side pays for nothing like them.
        ImageStreamRecorder recorder(stream);
        recorder.setMaxImagesKeptInMemory(10);
        recorder.setNextAsyncRecordingOptions(base, compress);
        const auto t0 = Clock::now();
        recorder.start();
        for (int i = 0; i < frames; ++i)
        {
            auto f = frameOn(stream, buffers[static_cast<size_t>(i % 8)], static_cast<uint64_t>(i));
            const auto e0 = Clock::now();
            stream.emitFrame(f);
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - e0).count();
            r.emitNs += ns;
            if (emitNsPerFrame)
                emitNsPerFrame->push_back(ns);
        }
        recorder.stop();
        // Until the file is closed (and, when syncing, on the disk): as the write() side ends with its close().
        for (const ImageStreamRecorder::LiveFile& file : recorder.takeLiveFiles())
            file.second.wait();
        r.totalNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        recorder.takeOutput();
        return r;
    }

    double writeRound(const std::vector<std::shared_ptr<MemImage>>& buffers, const std::string& path)
    {
        const auto t0 = Clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < 40 && fd >= 0; ++i)
        {
            const auto* p = static_cast<const char*>(buffers[static_cast<size_t>(i % 8)]->rawPointer());
            size_t done = 0;
            while (done < frameBytes)
            {
                const ssize_t n = ::write(fd, p + done, frameBytes - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
        }
        if (fd >= 0)
            ::close(fd);
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }

    // A frame of a moving gradient with a little noise: content as a camera gives it, neither constant (which
    // FFV1 compresses for free) nor random (which it cannot compress at all).
    std::shared_ptr<SharedImage> gradientImage(int w, int h, int c, int phase)
    {
        auto mem = std::make_shared<TypedImage<unsigned char>>(w, h, 1, c);
        auto* p = static_cast<uint8_t*>(mem->rawPointer());
        uint32_t noise = 12345u + static_cast<uint32_t>(phase);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < c; ++k)
                {
                    noise = noise * 1664525u + 1013904223u;
                    *p++ = static_cast<uint8_t>(x / 4 + y / 3 + phase * 5 + k * 40 + ((noise >> 28) & 3));
                }
        return std::make_shared<SharedImage>(std::shared_ptr<Image>(mem));
    }

    void BM_LiveExportRate(benchmark::State& state)
    {
        const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
        const int c = static_cast<int>(state.range(2));
        const bool compress = state.range(3) != 0;
        const char* secondsText = std::getenv("VELTRANO_BENCH_EXPORT_SECONDS");
        const double seconds = secondsText ? std::atof(secondsText) : 60.0;
        const char* syncText = std::getenv("VELTRANO_BENCH_EXPORT_SYNC");
        const bool sync = !syncText || std::string(syncText) != "0";
        BackgroundImageExporter::setSyncEnabledForTesting(sync);
        const auto dir = std::filesystem::temp_directory_path() / ("export-rate-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::vector<std::shared_ptr<SharedImage>> images;
        for (int i = 0; i < 8; ++i)
            images.push_back(gradientImage(w, h, c, i));
        const size_t bytes = size_t(w) * size_t(h) * size_t(c);
        double exportRate = 0, writeRate = 0;
        for (auto _ : state)
        {
            SharedImageSet set;
            set.add(images[0]);
            long frames = 0;
            const auto t0 = Clock::now();
            const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            {
                BackgroundImageExporter exporter;
                exporter.initializeFile(&set, (dir / "rate.bin").string(), compress);
                while (Clock::now() < end)
                {
                    if (exporter.queuedFrames() >= 8)
                    {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                        continue;
                    }
                    exporter.addImage(images[static_cast<size_t>(frames % 8)], 0.04 * static_cast<double>(frames),
                                      std::nullopt);
                    ++frames;
                }
                exporter.finalizeFile();
            }
            exportRate = static_cast<double>(frames) / std::chrono::duration<double>(Clock::now() - t0).count();
            std::filesystem::remove(dir / "rate.bin");

            long written = 0;
            const auto w0 = Clock::now();
            const int fd = ::open((dir / "plain.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            while (fd >= 0 && Clock::now() < w0 + std::chrono::seconds(5))
            {
                const auto* p = static_cast<const char*>(images[static_cast<size_t>(written % 8)]->sharedMem()->rawPointer());
                size_t done = 0;
                while (done < bytes)
                {
                    const ssize_t n = ::write(fd, p + done, bytes - done);
                    if (n <= 0)
                        break;
                    done += static_cast<size_t>(n);
                }
                ++written;
            }
            if (fd >= 0)
                ::close(fd);
            writeRate = static_cast<double>(written) / std::chrono::duration<double>(Clock::now() - w0).count();
            std::filesystem::remove(dir / "plain.raw");
        }
        state.counters["export_fps"] = exportRate;
        state.counters["write_fps"] = writeRate;
        BackgroundImageExporter::setSyncEnabledForTesting(true);
        std::printf("live export %dx%dx%d %s%s: %.1f frames/s over %.0f s; write() of the same bytes %.1f frames/s "
                    "(ratio %.2f)\n",
                    w, h, c, compress ? "FFV1" : "raw", sync ? "" : " unsynced", exportRate, seconds, writeRate,
                    exportRate / writeRate);
        std::filesystem::remove_all(dir);
    }
    BENCHMARK(BM_LiveExportRate)
        ->Args({1920, 1080, 4, 0})
        ->Args({1920, 1080, 4, 1})
        ->Args({640, 480, 1, 0})
        ->Args({640, 480, 1, 1})
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();

    void BM_LiveExport(benchmark::State& state)
    {
        const auto dir = std::filesystem::temp_directory_path() / ("recording-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::vector<std::shared_ptr<MemImage>> buffers;
        for (int i = 0; i < 8; ++i)
            buffers.push_back(buffer(static_cast<uint8_t>(i * 30)));
        BenchImageStream stream;
        double exportNs = 0, emitNs = 0, writeNs = 0, ffv1Ns = 0;
        const bool verbose = std::getenv("VELTRANO_BENCH_VERBOSE") != nullptr;
        // Both sides end in the page cache; what syncing costs is measured by BM_LiveExportSync.
        BackgroundImageExporter::setSyncEnabledForTesting(false);
        for (auto _ : state)
        {
            exportRound(stream, buffers, (dir / "export").string(), false);
            std::filesystem::remove(dir / "export.bin");
            writeRound(buffers, (dir / "plain.raw").string());
            std::filesystem::remove(dir / "plain.raw");
            for (int round = 0; round < 3; ++round)
            {
                const Round r = exportRound(stream, buffers, (dir / "export").string(), false);
                exportNs += r.totalNs;
                emitNs += r.emitNs;
                std::filesystem::remove(dir / "export.bin");
                const double w = writeRound(buffers, (dir / "plain.raw").string());
                writeNs += w;
                std::filesystem::remove(dir / "plain.raw");
                if (verbose)
                    std::fprintf(stderr, "round %d: export %.1f ms (emitting %.2f ms), write %.1f ms\n", round,
                                 r.totalNs / 1e6, r.emitNs / 1e6, w / 1e6);
            }
            const double f = exportRound(stream, buffers, (dir / "ffv1").string(), true).totalNs;
            ffv1Ns += f;
            std::filesystem::remove(dir / "ffv1.bin");
            if (verbose)
                std::fprintf(stderr, "FFV1: %.1f ms\n", f / 1e6);
        }
        const double reference = memcpyNs();
        state.counters["export_vs_write_throughput"] = writeNs / exportNs;
        state.counters["emit_ns_per_frame"] = emitNs / (3 * 40);
        state.counters["emit_vs_memcpy"] = emitNs / (3 * 40) / reference;
        state.counters["ffv1_vs_write_throughput"] = (writeNs / 3) / ffv1Ns;
        BackgroundImageExporter::setSyncEnabledForTesting(true);
        std::filesystem::remove_all(dir);
    }
    BENCHMARK(BM_LiveExport)->Iterations(1)->Unit(benchmark::kMillisecond);

    void BM_LiveExportSync(benchmark::State& state)
    {
        const auto dir = std::filesystem::temp_directory_path() / ("recording-sync-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::vector<std::shared_ptr<MemImage>> buffers;
        for (int i = 0; i < 8; ++i)
            buffers.push_back(buffer(static_cast<uint8_t>(i * 30 + 1)));
        BenchImageStream stream;
        constexpr int frames = 80, rounds = 3;
        Round synced, unsynced;
        std::vector<double> syncedEmits, unsyncedEmits;
        const bool verbose = std::getenv("VELTRANO_BENCH_VERBOSE") != nullptr;
        for (auto _ : state)
        {
            // Untimed first rounds of both: fresh page-cache pages would be charged to whichever side ran first.
            for (bool sync : {false, true})
            {
                BackgroundImageExporter::setSyncEnabledForTesting(sync);
                exportRound(stream, buffers, (dir / "warm").string(), false, frames);
                std::filesystem::remove(dir / "warm.bin");
            }
            for (int round = 0; round < rounds; ++round)
                for (bool sync : {false, true})
                {
                    BackgroundImageExporter::setSyncEnabledForTesting(sync);
                    const Round r = exportRound(stream, buffers, (dir / "export").string(), false, frames,
                                                sync ? &syncedEmits : &unsyncedEmits);
                    Round& sum = sync ? synced : unsynced;
                    sum.totalNs += r.totalNs;
                    sum.emitNs += r.emitNs;
                    std::filesystem::remove(dir / "export.bin");
                    if (verbose)
                        std::fprintf(stderr, "round %d %s: %.1f ms until the file is finished (emitting %.2f ms)\n",
                                     round, sync ? "synced" : "unsynced", r.totalNs / 1e6, r.emitNs / 1e6);
                }
        }
        BackgroundImageExporter::setSyncEnabledForTesting(true);
        // Medians: a frame that meets a page-cache allocation or a busy core costs tens of microseconds on either
        // side, which would swamp a mean of a few microseconds.
        auto median = [](std::vector<double> v)
        {
            std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        const double syncedMedian = median(syncedEmits), unsyncedMedian = median(unsyncedEmits);
        const double n = double(frames) * rounds;
        state.counters["emit_median_ns_synced"] = syncedMedian;
        state.counters["emit_median_ns_unsynced"] = unsyncedMedian;
        state.counters["emit_ratio"] = syncedMedian / unsyncedMedian;
        state.counters["finished_ratio"] = synced.totalNs / unsynced.totalNs;
        std::printf("live export %dx%dx%d, %d frames a round: the emitting thread takes %.0f ns a frame synced, %.0f "
                    "unsynced (medians, ratio %.2f; means %.0f and %.0f); the file is finished after %.0f ms synced "
                    "(on the disk), %.0f unsynced (in the page cache; ratio %.2f)\n",
                    width, height, channels, frames, syncedMedian, unsyncedMedian, syncedMedian / unsyncedMedian,
                    synced.emitNs / n, unsynced.emitNs / n, synced.totalNs / rounds / 1e6,
                    unsynced.totalNs / rounds / 1e6, synced.totalNs / unsynced.totalNs);
        std::filesystem::remove_all(dir);
    }
    BENCHMARK(BM_LiveExportSync)->Iterations(1)->Unit(benchmark::kMillisecond);

    void BM_LiveExportPixelCrc(benchmark::State& state)
    {
        const auto dir = std::filesystem::temp_directory_path() / ("recording-crc-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::vector<std::shared_ptr<MemImage>> buffers;
        for (int i = 0; i < 8; ++i)
            buffers.push_back(buffer(static_cast<uint8_t>(i * 30 + 2)));
        constexpr int frames = 40, rounds = 3;
        double crcNs = 0, writeNs = 0;
        uint32_t sink = 0;
        PixelCrcThread crcs;
        for (auto _ : state)
        {
            for (int round = -1; round < rounds; ++round)
            {
                const auto c0 = Clock::now();
                for (int i = 0; i < frames; ++i)
                    sink ^= crcs.submit(buffers[static_cast<size_t>(i % 8)]).value.get();
                const double c = std::chrono::duration<double, std::nano>(Clock::now() - c0).count();
                const double w = writeRound(buffers, (dir / "plain.raw").string());
                std::filesystem::remove(dir / "plain.raw");
                if (round < 0)
                    continue; // fresh page-cache pages would be charged to the first round
                crcNs += c;
                writeNs += w;
            }
        }
        benchmark::DoNotOptimize(sink);
        const double n = double(frames) * rounds;
        state.counters["crc_ns_per_frame"] = crcNs / n;
        state.counters["write_ns_per_frame"] = writeNs / n;
        state.counters["crc_vs_write"] = crcNs / writeNs;
        std::printf("pixel CRC-32 of a %dx%dx%d frame: %.0f us; its write() into the page cache: %.0f us (ratio %.2f)\n",
                    width, height, channels, crcNs / n / 1e3, writeNs / n / 1e3, crcNs / writeNs);
        std::filesystem::remove_all(dir);
    }
    BENCHMARK(BM_LiveExportPixelCrc)->Iterations(1)->Unit(benchmark::kMillisecond);
}

namespace
{
    class BenchTrackingStream : public TrackingStream
    {
    public:
        BenchTrackingStream() : TrackingStream("BenchTrackingStream") {}
        ~BenchTrackingStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        ThreadSafeInstrumentsBase& store() { return *m_instrumentStore; }
        void emit(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(std::move(frame)); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    void BM_StopWithBackgroundSave(benchmark::State& state)
    {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("veltrano-stop-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        GlobalSettings::setLocation(dir.string());
        BenchImageStream image;
        BenchTrackingStream tracking;
        std::vector<TrackingInstrument> instruments;
        for (int k = 0; k < 8; ++k)
        {
            const TrackerID id("bench-" + std::to_string(k), "m", "instrument");
            tracking.store().create(id, true);
            TrackingInstrument instrument(id, true);
            instrument.quality = 1.0;
            instruments.push_back(instrument);
        }
        auto mem = buffer(9);
        std::vector<double> stops;
        for (auto _ : state)
        {
            for (int round = 0; round < 10; ++round)
            {
                StreamRecorderAlgorithm alg({&image, &tracking});
                alg.setSavePath((dir / "recordings").string());
                alg.setDataCombinationMode(StreamRecorderAlgorithm::All);
                alg.start();
                for (int i = 0; i < 64; ++i)
                    image.emitFrame(frameOn(image, mem, static_cast<uint64_t>(i)));
                for (int i = 0; i < 10000; ++i)
                {
                    auto frame = std::make_shared<TrackingStreamData>(&tracking, instruments);
                    frame->setTimestampArrival(static_cast<uint64_t>(i));
                    tracking.emit(frame);
                }
                const auto t0 = Clock::now();
                alg.stop();
                stops.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
                OwningDataList output = alg.takeOutput(); // awaits the save
                if (output.size() != 1)
                    state.SkipWithError("the recording was not combined into one tracked set");
                std::filesystem::remove_all(dir / "recordings");
            }
        }
        std::sort(stops.begin(), stops.end());
        const double median = stops[stops.size() / 2];
        const double reference = memcpyNs();
        state.counters["stop_ns"] = median;
        state.counters["memcpy_ns"] = reference;
        state.counters["ratio"] = median / reference;
        GlobalSettings::setLocation("");
        std::filesystem::remove_all(dir);
    }
    BENCHMARK(BM_StopWithBackgroundSave)->Iterations(1)->Unit(benchmark::kMillisecond);
}

namespace
{
    // A 1 kHz tracking source whose samples carry their number as device timestamp (in ms). It keeps to a 1 ms
    // grid and, when its worker was held up, delivers every number it owes at once, as a device with a buffer
    // would; so a number missing from the recording was delivered and dropped by the recorder, never skipped by
    // the source. How late the worker ran behind its grid is kept for the report.
    class NumberedTrackingStream : public TrackingStream
    {
    public:
        NumberedTrackingStream() : TrackingStream("NumberedTracking")
        {
            m_instrument = TrackingInstrument(TrackerID("numbered", "m", "instrument"), true);
            m_instrument.quality = 1.0;
            m_instrumentStore->create(m_instrument.id, true);
        }
        ~NumberedTrackingStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        // Only once the stream is closed.
        double maxLateMs() const { return m_maxLateMs; }
        double periodMs() const { return m_number > 1 ? m_elapsedMs / static_cast<double>(m_number - 1) : 0.0; }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override
        {
            m_first = m_due = Clock::now();
            return true;
        }
        bool stopImpl() override { return true; }
        NextCall doWork() override
        {
            const auto now = Clock::now();
            m_maxLateMs = std::max(m_maxLateMs, std::chrono::duration<double, std::milli>(now - m_due).count());
            TrackingInstrument sample = m_instrument;
            sample.timestamp = ++m_number;
            auto frame = std::make_shared<TrackingStreamData>(this, std::vector<TrackingInstrument>{sample});
            frame->setTimestampArrival(std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now()));
            signalStreamData.emitSignal(std::move(frame));
            m_elapsedMs = std::chrono::duration<double, std::milli>(now - m_first).count();
            m_due += std::chrono::milliseconds(1);
            const auto after = Clock::now();
            if (m_due <= after)
                return NextCall(std::optional<TimePoint>()); // owed numbers go out at once
            return NextCall(std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(m_due - after)));
        }

    private:
        TrackingInstrument m_instrument;
        Clock::time_point m_first, m_due;
        uint64_t m_number = 0;
        double m_maxLateMs = 0.0;
        double m_elapsedMs = 0.0;
    };

    void BM_RestartGap(benchmark::State& state)
    {
        constexpr size_t restarts = 50;
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("veltrano-restart-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        GlobalSettings::setLocation(dir.string());
        std::vector<double> gaps;
        double period = 0, maxLate = 0;
        for (auto _ : state)
        {
            FakeImageStream image(640, 480, 1, 3);
            NumberedTrackingStream tracking;
            Properties imageRecord;
            imageRecord.setParam("fps", 60.0);
            image.configure(&imageRecord);
            image.openAsync().wait();
            tracking.openAsync().wait();
            image.startAsync().wait();
            tracking.startAsync().wait();

            StreamRecorderAlgorithm alg({&image, &tracking});
            alg.setSavePath((dir / "recordings").string());
            alg.setDataCombinationMode(StreamRecorderAlgorithm::All);
            alg.setLimits(0, 0, 30, 0, 0);
            alg.setAutomaticLimitRestart(true);
            // The sample numbers, not the arrival times: a worker the busy machine held up is no recorder loss.
            alg.setTimestampSource(false, true);
            alg.start();
            // A benchmark may poll: 50 restarts take about 25 s, bounded at four times that.
            const auto deadline = Clock::now() + std::chrono::seconds(100);
            while (alg.numPendingOutputs() < restarts && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            alg.stop();
            image.closeAsync().wait();
            tracking.closeAsync().wait();
            OwningDataList output = alg.takeOutput(); // awaits the saves

            // Each part's sample numbers, oldest part first.
            std::vector<std::vector<int64_t>> parts;
            for (size_t i = 0; i < output.size(); ++i)
                if (auto* set = dynamic_cast<TrackedSharedImageSet*>(output[i]); set && set->numTracking() > 0)
                {
                    const TrackingSequence* sequence = set->tracking(0);
                    std::vector<int64_t> numbers;
                    for (int k = 0; k < sequence->size(); ++k)
                        numbers.push_back(std::llround(sequence->timestamp(k) * 1000.0));
                    if (!numbers.empty())
                        parts.push_back(std::move(numbers));
                }
            std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
            if (parts.size() < restarts)
            {
                state.SkipWithError("fewer parts than restarts were recorded");
                break;
            }
            for (size_t p = 1; p < parts.size(); ++p)
                gaps.push_back(static_cast<double>(std::max<int64_t>(0, parts[p].front() - parts[p - 1].back() - 1)));
            period = tracking.periodMs();
            maxLate = tracking.maxLateMs();
        }
        if (!gaps.empty())
        {
            std::sort(gaps.begin(), gaps.end());
            state.counters["restarts"] = static_cast<double>(gaps.size());
            state.counters["period_ms"] = period;
            state.counters["lost_p50"] = gaps[gaps.size() / 2];
            state.counters["lost_p95"] = gaps[std::min(gaps.size() - 1, gaps.size() * 95 / 100)];
            state.counters["lost_max"] = gaps.back();
            state.counters["stream_late_max_ms"] = maxLate;
            if (std::getenv("VELTRANO_BENCH_VERBOSE"))
            {
                for (double gap : gaps)
                    std::fprintf(stderr, "%g ", gap);
                std::fprintf(stderr, "\n");
            }
        }
        GlobalSettings::setLocation("");
        std::filesystem::remove_all(dir);
    }
    BENCHMARK(BM_RestartGap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

BENCHMARK_MAIN();
