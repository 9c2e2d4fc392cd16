// The video file stream against plain references, in one run each:
// - Extraction: all 300 frames of a 1920x1080 H.264 mkv (testsrc2, 30 fps) through the set form of
//   extractFrames, in process CPU time per frame (getrusage: this process for ours and the loop, the waited-for
//   child for the CLI). (a) a plain libavformat/libavcodec/swscale loop into one reused RGB buffer, one decoder
//   thread (goal ours/(a) <= 1.3: our two 6 MB copies per frame, into the frame and into the set, against about
//   5 ms of decoding and conversion); (b) `ffmpeg -threads 1 -i file -pix_fmt rgb24 -f null -` (goal
//   ours/(b) <= 1.4). Ours and the references run interleaved five times; the medians are compared. A third
//   figure, the loop also copying every frame into a buffer kept to the end, shows what holding the frames
//   costs by itself: memory touched for the first time is expensive where page faults are (virtual machines).
// - Playback pacing: 300 frames played at 30 fps; each frame's emission time minus its schedule, p50 and p99,
//   against a plain loop that sleeps to the same deadlines with the same call (a condition variable's
//   wait_until on the steady clock) and reads nothing. Both schedules start at the earliest origin their
//   frames allow, so frame lateness is measured the same way for both. Goal: p99 <= 1.5 x the plain loop's.
#include "Stream/video/VideoFileStream.h"

#include "Host/core/Log.h"
#include "Host/data/Selection.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/StreamData.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 5;
    constexpr int kFrames = 300;
    constexpr int kFps = 30;

    using Bench::cpuSeconds;
    using Bench::median;
    using Bench::runProgram;

    // CPU milliseconds per frame of `body`, which answers the frames it handled.
    template <typename F>
    double cpuPerFrameMs(int who, F&& body)
    {
        const double cpu0 = cpuSeconds(who);
        const int frames = body();
        const double cpu = cpuSeconds(who) - cpu0;
        return frames > 0 ? cpu * 1000.0 / frames : 0.0;
    }

    // The bench's input file, written once per process by the CLI.
    struct InputFile
    {
        InputFile(int width, int height)
        {
            dir = std::filesystem::temp_directory_path() /
                  ("veltrano-videofile-bench-" + std::to_string(getpid()) + "-" + std::to_string(width));
            std::filesystem::create_directories(dir);
            path = (dir / "input.mkv").string();
            const std::string source = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=" + std::to_string(kFps);
            ok = runProgram({"/usr/bin/ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v",
                      std::to_string(kFrames), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path}) == 0;
        }
        ~InputFile()
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        std::filesystem::path dir;
        std::string path;
        bool ok = false;
    };

    // ---- extraction ----

    // Ours on an open stream: the set form of extractFrames over every frame. Answers the frames extracted.
    int extractOurs(VideoFileStream& stream)
    {
        Selection all;
        all.setAll(stream.numFrames());
        const std::unique_ptr<SharedImageSet> set = stream.extractFrames(all, nullptr);
        return set ? set->size() : 0;
    }

    // The plain loop: demux, decode with one thread, convert bilinearly into one reused RGB buffer. With `keep`
    // each frame is also copied into a new buffer that is kept to the end, as any image set of the frames must
    // be: that isolates what holding 300 frames (1.8 GB touched for the first time) costs on this machine.
    int extractLoop(const std::string& path, bool keep = false)
    {
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
            return 0;
        avformat_find_stream_info(format, nullptr);
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0)
        {
            avformat_close_input(&format);
            return 0;
        }
        const AVCodecParameters* parameters = format->streams[index]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        AVCodecContext* decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, parameters);
        decoder->thread_count = 1;
        avcodec_open2(decoder, codec, nullptr);
        const int width = decoder->width;
        const int height = decoder->height;
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        SwsContext* scaler = nullptr;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        int frames = 0;
        std::vector<std::unique_ptr<uint8_t[]>> kept;
        auto drain = [&] {
            while (avcodec_receive_frame(decoder, frame) == 0)
            {
                scaler = sws_getCachedContext(scaler, frame->width, frame->height,
                                              static_cast<AVPixelFormat>(frame->format), width, height,
                                              AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
                uint8_t* planes[1] = {rgb.data()};
                const int strides[1] = {width * 3};
                sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
                benchmark::DoNotOptimize(rgb.data());
                if (keep)
                {
                    kept.emplace_back(new uint8_t[rgb.size()]);
                    std::memcpy(kept.back().get(), rgb.data(), rgb.size());
                }
                ++frames;
            }
        };
        while (av_read_frame(format, packet) >= 0)
        {
            if (packet->stream_index == index)
            {
                avcodec_send_packet(decoder, packet);
                drain();
            }
            av_packet_unref(packet);
        }
        avcodec_send_packet(decoder, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
        sws_freeContext(scaler);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
        return frames;
    }

    int extractCli(const std::string& path)
    {
        return runProgram({"/usr/bin/ffmpeg", "-nostdin", "-threads", "1", "-i", path, "-pix_fmt", "rgb24", "-f", "null",
                    "-"}) == 0
                   ? kFrames
                   : 0;
    }

    void BM_VideoFileStream_Extraction(benchmark::State& state)
    {
        Log::g_globalLevel = 5;
        av_log_set_level(AV_LOG_QUIET);
        const InputFile input(1920, 1080);
        VideoFileStream stream;
        stream.setFilename(input.path);
        if (!input.ok || !stream.openAsync().get() || stream.numFrames() != kFrames)
        {
            state.SkipWithError("no input file");
            return;
        }
        std::vector<double> ours, a, kept, b;
        for (auto _ : state)
            for (int round = 0; round < kRounds; ++round)
            {
                ours.push_back(cpuPerFrameMs(RUSAGE_SELF, [&] { return extractOurs(stream); }));
                a.push_back(cpuPerFrameMs(RUSAGE_SELF, [&] { return extractLoop(input.path); }));
                kept.push_back(cpuPerFrameMs(RUSAGE_SELF, [&] { return extractLoop(input.path, true); }));
                b.push_back(cpuPerFrameMs(RUSAGE_CHILDREN, [&] { return extractCli(input.path); }));
            }
        stream.closeAsync().wait();
        const double o = median(ours), ra = median(a), rk = median(kept), rb = median(b);
        state.counters["ours_cpu_ms_per_frame"] = o;
        state.counters["loop_cpu_ms_per_frame"] = ra;
        state.counters["cli_cpu_ms_per_frame"] = rb;
        state.counters["ratio_ours_to_loop"] = o / ra;
        state.counters["ratio_ours_to_cli"] = o / rb;
        state.counters["ratio_ours_to_loop_keeping_frames"] = o / rk;
        std::printf("extraction 1920x1080 h264, %d frames: ours %.3f ms/frame, loop %.3f, cli %.3f; "
                    "ours/loop = %.3f (goal <= 1.3), ours/cli = %.3f (goal <= 1.4); the loop keeping a copy of "
                    "every frame %.3f, ours/that = %.3f\n",
                    kFrames, o, ra, rb, o / ra, o / rb, rk, o / rk);
    }
    BENCHMARK(BM_VideoFileStream_Extraction)->Iterations(1)->Unit(benchmark::kSecond);

    // ---- playback pacing ----

    constexpr auto kPeriod = std::chrono::nanoseconds(1000000000 / kFps);

    struct Lateness
    {
        double p50Ms = 0;
        double p99Ms = 0;
    };

    // Each time's distance from its frame's place on a schedule of kPeriod steps, the schedule starting at the
    // earliest origin the times allow (so the best frame is exactly on time).
    Lateness lateness(const std::vector<Clock::time_point>& times)
    {
        if (times.empty())
            return {};
        Clock::time_point origin = times[0];
        for (size_t i = 0; i < times.size(); ++i)
            origin = std::min(origin, times[i] - kPeriod * static_cast<int64_t>(i));
        std::vector<double> late;
        for (size_t i = 0; i < times.size(); ++i)
            late.push_back(std::chrono::duration<double, std::milli>(times[i] - origin -
                                                                     kPeriod * static_cast<int64_t>(i))
                               .count());
        std::sort(late.begin(), late.end());
        return {late[late.size() / 2], late[std::min(late.size() - 1, late.size() * 99 / 100)]};
    }

    // Ours: the stream plays the file once; the emission times are taken in a slot on the capture thread.
    std::vector<Clock::time_point> playOurs(const std::string& path)
    {
        VideoFileStream stream;
        stream.setFilename(path);
        std::vector<Clock::time_point> times;
        times.reserve(kFrames);
        std::promise<void> ended;
        auto frames = stream.signalStreamData.connect([&](const std::shared_ptr<const StreamData>&) {
            times.push_back(Clock::now());
        });
        auto states = stream.signalStateChanged.connect([&](const Stream::StateChange& change) {
            if (change.oldState == Stream::Stopping && change.newState == Stream::Open)
                ended.set_value();
        });
        if (stream.startAsync().get())
            ended.get_future().wait_for(std::chrono::seconds(60));
        stream.closeAsync().wait();
        frames->disconnect();
        states->disconnect();
        return times;
    }

    // The reference: the capture thread's loop with the same wait for the same deadlines, reading nothing.
    std::vector<Clock::time_point> playPlain()
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> stopped{false};
        std::vector<Clock::time_point> times;
        times.reserve(kFrames);
        Clock::time_point deadline = Clock::now();
        while (times.size() < static_cast<size_t>(kFrames))
        {
            if (Clock::now() < deadline)
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait_until(lock, deadline, [&] { return stopped.load(); });
                continue;
            }
            deadline += kPeriod;
            times.push_back(Clock::now());
        }
        return times;
    }

    void BM_VideoFileStream_PlaybackPacing(benchmark::State& state)
    {
        Log::g_globalLevel = 5;
        av_log_set_level(AV_LOG_QUIET);
        const int width = static_cast<int>(state.range(0));
        const int height = static_cast<int>(state.range(1));
        const InputFile input(width, height);
        if (!input.ok)
        {
            state.SkipWithError("no input file");
            return;
        }
        std::vector<double> ours50, ours99, plain50, plain99;
        size_t frames = 0;
        for (auto _ : state)
        {
            const auto played = playOurs(input.path);
            frames = played.size();
            const Lateness o = lateness(played);
            const Lateness p = lateness(playPlain());
            ours50.push_back(o.p50Ms);
            ours99.push_back(o.p99Ms);
            plain50.push_back(p.p50Ms);
            plain99.push_back(p.p99Ms);
        }
        const double o50 = median(ours50), o99 = median(ours99), p50 = median(plain50), p99 = median(plain99);
        state.counters["ours_p50_ms"] = o50;
        state.counters["ours_p99_ms"] = o99;
        state.counters["plain_p50_ms"] = p50;
        state.counters["plain_p99_ms"] = p99;
        state.counters["ratio_p99"] = o99 / p99;
        std::printf("pacing %dx%d, %zu frames at %d fps: ours p50 %.3f ms p99 %.3f ms, plain loop p50 %.3f ms "
                    "p99 %.3f ms; ours/plain p99 = %.2f (goal <= 1.5)\n",
                    width, height, frames, kFps, o50, o99, p50, p99, o99 / p99);
    }
    BENCHMARK(BM_VideoFileStream_PlaybackPacing)
        ->Args({640, 480})
        ->Args({1920, 1080})
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
} // namespace

BENCHMARK_MAIN();
