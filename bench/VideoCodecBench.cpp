// The video encoder and decoder against plain libavcodec loops and the ffmpeg CLI, on CPU time per frame
// (getrusage: this process for ours and the loops, the waited-for children for the CLI). Each case runs ours
// and its references interleaved five times and compares the medians; wall frames per second are printed.
// - Encoder: "mpeg4" (id 6), preset 0, 3 channels, 300 frames fed closed-loop (the next after the previous
//   packet), at 640x480 and 1920x1080. (a) the same encoder, options and converter in a plain loop, no
//   mailbox, thread or framing (goal ours/(a) <= 1.05); (b) the CLI fed the same raw frames through a pipe
//   (goal ours/(b) <= 1.10). Ours is fed images that borrow the same 16 source frames the loop reads.
// - Decoder: the CLI's H.264 stream (id 2) and our mpeg4 stream (id 6), both sizes, messages queued up front
//   and timed to the last decoded image. (a) a plain send/receive/convert loop into one reused buffer (goal
//   ours/(a) <= 1.10); (b) the CLI decoding the raw stream to rgb24 (goal ours/(b) <= 1.15).
// The CLI's figures include its start-up and probing, spread over the frames of one run.
#include "Stream/video/VideoDecoder.h"
#include "Stream/video/VideoEncoder.h"
#include "Stream/video/VideoPacketHeader.h"

#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Clock = std::chrono::steady_clock;
    // Rounds per case. Each round runs ours, the loop and the CLI once, one after the other, so a
    // slow drift of the machine touches all three alike before report() takes the medians.
    constexpr int kRounds = 5;
    constexpr int kEncodeFrames = 300;
    // Frames put into each decoder stream. The timed runs count payloads.size() instead, so a
    // stream that came out shorter is still divided by its own length.
    constexpr int kDecodeFrames = 150;

    using Bench::cpuSeconds;
    using Bench::median;
    using Bench::runProgram;

    // One timed run. The CPU figure is what the ratios are built from; the wall figure is read
    // only for ours and has no goal of its own.
    struct Cost
    {
        double cpuPerFrameMs = 0;
        double framesPerSecond = 0;
    };

    // Runs the body once between two readings of the CPU and wall clocks. The divisor is the count
    // passed in, not a count of finished work, so the body has to handle exactly that many frames:
    // 0.6 s of CPU over 300 frames gives 2 ms per frame. With RUSAGE_CHILDREN the kernel adds a
    // child's time only once it has been waited for, so the body must also reap its child before
    // it returns.
    template <typename F>
    Cost measure(int who, int frames, F&& body)
    {
        const double cpu0 = cpuSeconds(who);
        const auto t0 = Clock::now();
        body();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpuSeconds(who) - cpu0;
        return {cpu * 1000.0 / frames, frames / wall};
    }

    // Feeds the CLI's pipe. A write may take fewer bytes than offered, so the pointer and the
    // remaining size move on by what was accepted. An error or a zero result ends the transfer
    // quietly, and the caller is not told.
    void writeAll(int fd, const uint8_t* data, size_t size)
    {
        while (size > 0)
        {
            const ssize_t n = write(fd, data, size);
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Distinct source frames, cycled: a moving gradient with a block per frame.
    std::vector<std::vector<uint8_t>> sourceFrames(int width, int height, int count)
    {
        std::vector<std::vector<uint8_t>> frames;
        for (int f = 0; f < count; ++f)
        {
            // Rows are packed without padding, so every reader can use width * 3 as the stride
            // (5760 bytes at 1920). The cast comes first so that the product is computed in
            // size_t.
            std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                {
                    uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                    // Each channel wraps modulo 256. The pixel x = 100, y = 50 of frame 3 becomes
                    // 112, 56 and (100 ^ 50) + 3 = 89. The frame number shifts the channels by
                    // different amounts, so successive frames differ everywhere and the encoder
                    // has real motion to code.
                    p[0] = static_cast<uint8_t>(x + 4 * f);
                    p[1] = static_cast<uint8_t>(y + 2 * f);
                    p[2] = static_cast<uint8_t>((x ^ y) + f);
                }
            frames.push_back(std::move(rgb));
        }
        return frames;
    }

    // ---- encoder ----

    // A memory image over one of the bench's source frames, so ours reads the very bytes the loop reads (the
    // same few frames, warm in the cache) and no producer copy enters the measurement.
    class BorrowedImage : public MemImage
    {
    public:
        // Stores only the address of the pixels. The vector must outlive the image and must not be
        // resized meanwhile, and it has to hold width * height * 3 bytes, which is not checked
        // here.
        BorrowedImage(const std::vector<uint8_t>& pixels, int width, int height)
            : MemImage(ImageDescriptor(PixelType::UByte, width, height, 1, 3)), m_pixels(pixels.data())
        {
        }
        // There is no copy to hand out: a caller that clones this image gets null.
        std::unique_ptr<MemImage> clone() const override { return nullptr; }
        // The cast only satisfies the non-const override. A write through this pointer would
        // change the source frame for every later image and for the references that read the same
        // bytes.
        void* rawPointer() override { return const_cast<uint8_t*>(m_pixels); }
        const void* rawPointer() const override { return m_pixels; }
        int elementSize() const override { return 1; }

    private:
        const uint8_t* m_pixels;
    };

    // Encodes all frames through VideoEncoder with one frame in flight at a time. The callback
    // counts packets under the mutex, and the feeding loop waits for that count before it goes on.
    // Starting and stopping the encoder fall inside the measured part, as opening and freeing the
    // codec do in encodeLoop.
    Cost encodeOurs(const std::vector<std::vector<uint8_t>>& sources, int width, int height)
    {
        // Built before the clock runs, so wrapping the frames costs nothing in the measurement.
        // Each wrapper is moved into the encoder once and is null afterwards, which is why there
        // is one per frame and not one per source.
        std::vector<std::unique_ptr<MemImage>> images;
        for (int i = 0; i < kEncodeFrames; ++i)
            images.push_back(
                std::make_unique<BorrowedImage>(sources[static_cast<size_t>(i) % sources.size()], width, height));
        std::mutex mutex;
        std::condition_variable cv;
        int packets = 0;
        // Declared after the mutex, the condition variable and the counter its callback uses, so
        // it is destroyed before them.
        VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> packet, bool) {
            benchmark::DoNotOptimize(packet->data());
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++packets;
            }
            cv.notify_one();
        });
        return measure(RUSAGE_SELF, kEncodeFrames, [&] {
            encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency);
            for (int i = 0; i < kEncodeFrames; ++i)
            {
                encoder.feedFrame(std::move(images[static_cast<size_t>(i)]));
                std::unique_lock<std::mutex> lock(mutex);
                // Frame i needs i + 1 packets: after frame 0 the loop waits for the first one.
                // Since the predicate reads the counter, a packet that arrives before the wait
                // begins is not missed. If none comes within 60 s, feeding ends early instead of
                // hanging the bench.
                if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return packets > i; }))
                    break;
            }
            encoder.stop();
        });
    }

    // The bare cost of converting and encoding. These settings and the arguments in encodeCli
    // describe the same job, so a change to the quantizer, the key frame distance or the scaler
    // here has to be made there too, or the ratios compare different work.
    Cost encodeLoop(const std::vector<std::vector<uint8_t>>& sources, int width, int height)
    {
        return measure(RUSAGE_SELF, kEncodeFrames, [&] {
            const AVCodec* codec = avcodec_find_encoder_by_name("mpeg4");
            AVCodecContext* c = avcodec_alloc_context3(codec);
            c->width = width;
            c->height = height;
            // One tick is one frame at 30 fps, so the frame index can serve directly as the pts
            // below.
            c->time_base = AVRational{1, 30};
            c->framerate = AVRational{30, 1};
            c->gop_size = 200;
            c->keyint_min = 1;
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->qmin = 29;
            avcodec_open2(c, codec, nullptr);
            SwsContext* sws = nullptr;
            AVPacket* packet = av_packet_alloc();
            for (int i = 0; i < kEncodeFrames; ++i)
            {
                // A new frame per picture: its buffer is reference counted, so the encoder can
                // hold on to the data while the free at the end of the pass drops only this loop's
                // reference.
                AVFrame* frame = av_frame_alloc();
                frame->width = width;
                frame->height = height;
                frame->format = AV_PIX_FMT_YUV420P;
                frame->pts = i;
                // The first two pictures are forced to be intra coded; from the third on the
                // encoder chooses the type itself. The CLI arguments contain no counterpart to
                // this.
                if (i < 2)
                    frame->pict_type = AV_PICTURE_TYPE_I;
                av_frame_get_buffer(frame, 32);
                // Builds the converter on the first pass, when the context is still null, and
                // returns the same one afterwards because the sizes and formats stay the same.
                sws = sws_getCachedContext(sws, width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P,
                                           SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
                const uint8_t* planes[1] = {sources[static_cast<size_t>(i) % sources.size()].data()};
                const int strides[1] = {width * 3};
                sws_scale(sws, planes, strides, 0, height, frame->data, frame->linesize);
                avcodec_send_frame(c, frame);
                if (avcodec_receive_packet(c, packet) == 0)
                {
                    benchmark::DoNotOptimize(packet->data);
                    av_packet_unref(packet);
                }
                av_frame_free(&frame);
            }
            av_packet_free(&packet);
            sws_freeContext(sws);
            avcodec_free_context(&c);
        });
    }

    // Only the child's CPU time counts here, so what this process spends writing into the pipe
    // stays out of the figure, while the child's own reading of it is included.
    Cost encodeCli(const std::vector<std::vector<uint8_t>>& sources, int width, int height)
    {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        return measure(RUSAGE_CHILDREN, kEncodeFrames, [&] {
            // Raw video carries no header, so the pixel format, size and rate must be given before
            // the input. The null muxer throws the packets away, and one thread keeps the encoder
            // comparable with the loop.
            runProgram({"/usr/bin/ffmpeg", "-nostdin", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size, "-r", "30",
                          "-i", "pipe:0", "-sws_flags", "fast_bilinear", "-pix_fmt", "yuv420p", "-threads", "1", "-c:v",
                          "mpeg4", "-flags", "+qscale", "-qmin", "29", "-g", "200", "-keyint_min", "1", "-f", "null",
                          "-"},
                         [&](int fd) {
                             for (int i = 0; i < kEncodeFrames; ++i)
                             {
                                 const auto& f = sources[static_cast<size_t>(i) % sources.size()];
                                 writeAll(fd, f.data(), f.size());
                             }
                         });
        });
    }

    // Takes the medians first and then divides them, so a ratio is not tied to one round. A ratio
    // below 1 means ours used less CPU: 2.1 ms against 2.0 ms is 1.05. The goals are only printed;
    // missing one does not fail the run.
    void report(benchmark::State& state, const char* what, const std::vector<double>& ours,
                const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& fps,
                double goalA, double goalB)
    {
        const double o = median(ours), ra = median(a), rb = median(b);
        state.counters["ours_cpu_ms_per_frame"] = o;
        state.counters["loop_cpu_ms_per_frame"] = ra;
        state.counters["cli_cpu_ms_per_frame"] = rb;
        state.counters["ratio_ours_to_loop"] = o / ra;
        state.counters["ratio_ours_to_cli"] = o / rb;
        state.counters["ours_wall_fps"] = median(fps);
        std::printf("%s: ours %.3f ms/frame, loop %.3f, cli %.3f; ours/loop = %.3f (goal <= %.2f), "
                    "ours/cli = %.3f (goal <= %.2f), ours %.1f frames/s\n",
                    what, o, ra, rb, o / ra, goalA, o / rb, goalB, median(fps));
    }

    void BM_VideoEncoder_Mpeg4(benchmark::State& state)
    {
        Log::g_globalLevel = 5;
        // Silences the library inside this process. The setting is global and stays in force for
        // the cases that run later.
        av_log_set_level(AV_LOG_QUIET);
        const int width = static_cast<int>(state.range(0));
        const int height = static_cast<int>(state.range(1));
        // Created once per case and shared by all rounds and all three sides. At 1920x1080 the 16
        // frames take about 100 MB, and frame 16 starts again with source 0.
        const auto sources = sourceFrames(width, height, 16);
        std::vector<double> ours, a, b, fps;
        for (auto _ : state)
        {
            for (int round = 0; round < kRounds; ++round)
            {
                const Cost o = encodeOurs(sources, width, height);
                ours.push_back(o.cpuPerFrameMs);
                fps.push_back(o.framesPerSecond);
                a.push_back(encodeLoop(sources, width, height).cpuPerFrameMs);
                b.push_back(encodeCli(sources, width, height).cpuPerFrameMs);
            }
        }
        const std::string what = "encoder mpeg4 " + std::to_string(width) + "x" + std::to_string(height);
        report(state, what.c_str(), ours, a, b, fps, 1.05, 1.10);
    }
    // A single iteration, since the rounds are repeated inside the body. The time that the
    // benchmark library prints therefore covers all rounds of all three sides; the results are in
    // the counters.
    BENCHMARK(BM_VideoEncoder_Mpeg4)->Args({640, 480})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);

    // ---- decoder ----

    struct DecodeInput
    {
        std::string decoderName;
        int codec = 0;
        std::string rawPath;  // the raw stream for the CLI
        std::vector<std::vector<uint8_t>> payloads;
    };

    // Splits a raw stream file into one packet per picture, since such a file has no container to
    // mark the boundaries. The codec context is never opened; the parser only needs it as a place
    // for what it learns. An empty file gives an empty list.
    std::vector<std::vector<uint8_t>> parse(const std::string& decoderName, const std::string& path)
    {
        std::vector<std::vector<uint8_t>> packets;
        const AVCodec* codec = avcodec_find_decoder_by_name(decoderName.c_str());
        AVCodecParserContext* parser = av_parser_init(codec->id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t size = data.size();
        // The parser may read a little past the end of its input, so zeroed padding follows the
        // data. The real length was saved first, and the padding is never offered as stream bytes.
        data.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        size_t offset = 0;
        for (;;)
        {
            uint8_t* out = nullptr;
            int outSize = 0;
            // The parser often knows that a picture is complete only when the next one begins.
            // Once the data is used up, a null input makes it release the last picture; the call
            // after that yields nothing and ends the loop.
            const bool atEnd = offset >= size;
            const int used = av_parser_parse2(parser, context, &out, &outSize, atEnd ? nullptr : data.data() + offset,
                                              atEnd ? 0 : static_cast<int>(size - offset), AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used < 0)
                break;
            offset += static_cast<size_t>(used);
            // Copied at once, because the output pointer refers to memory that is valid only until
            // the next parser call.
            if (outSize > 0)
                packets.emplace_back(out, out + outSize);
            else if (atEnd)
                break;
        }
        av_parser_close(parser);
        avcodec_free_context(&context);
        return packets;
    }

    // Makes the stream for one case: codec 2 comes from the CLI, any other value from our own
    // encoder. Failures are not reported here. They show as missing payloads, and BM_VideoDecoder
    // skips the case when there are none at all.
    DecodeInput makeDecodeInput(int codec, int width, int height, const std::string& dir)
    {
        DecodeInput input;
        input.codec = codec;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (codec == 2)
        {
            input.decoderName = "h264";
            input.rawPath = dir + "/cli-" + size + ".h264";
            // Without B-frames the pictures are stored in display order, so a decoder need not
            // hold one back for reordering. The key frame expression is true for n = 0 and n = 1,
            // which makes the first two pictures IDR frames.
            runProgram({"/usr/bin/ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30",
                          "-frames:v", std::to_string(kDecodeFrames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-tune",
                          "zerolatency", "-bf", "0", "-forced-idr", "1", "-force_key_frames", "expr:lt(n,2)", "-f",
                          "h264", input.rawPath});
            input.payloads = parse("h264", input.rawPath);
        }
        else
        {
            input.decoderName = "mpeg4";
            input.rawPath = dir + "/ours-" + size + ".m4v";
            const auto sources = sourceFrames(width, height, 16);
            std::mutex mutex;
            std::condition_variable cv;
            std::vector<std::vector<uint8_t>> payloads;
            VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> packet, bool) {
                std::lock_guard<std::mutex> lock(mutex);
                // The callback's buffer starts with our packet header. It is cut off here so that
                // the payloads, and the file made from them, are a plain codec stream; message()
                // puts a fresh header in front again.
                payloads.emplace_back(packet->data() + VideoPacketHeader::kSize, packet->data() + packet->size());
                cv.notify_one();
            });
            encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency);
            for (int i = 0; i < kDecodeFrames; ++i)
            {
                auto image = std::make_unique<TypedImage<unsigned char>>(width, height, 1, 3);
                const auto& src = sources[static_cast<size_t>(i) % sources.size()];
                std::memcpy(image->pointer(), src.data(), src.size());
                encoder.feedFrame(std::move(image));
                std::unique_lock<std::mutex> lock(mutex);
                // One frame in flight, as in encodeOurs. The result is not looked at: after a
                // timeout the next frame is fed anyway.
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return payloads.size() > static_cast<size_t>(i); });
            }
            encoder.stop();
            // Moved without taking the mutex, so the encoder has to be stopped before this point.
            input.payloads = std::move(payloads);
            std::ofstream out(input.rawPath, std::ios::binary);
            // The payloads written back to back form the elementary stream, which the CLI can read
            // without a container. The file is closed at the end of this block, before anyone
            // opens it.
            for (const auto& p : input.payloads)
                out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        }
        return input;
    }

    // Frames one payload as VideoDecoder expects it: the header, then the compressed bytes. The
    // index must be below payloads.size(). The payload is copied, so the same packet can be made
    // into a message more than once, as decodeOurs does with the first.
    std::unique_ptr<ByteBuffer> message(const DecodeInput& input, size_t index, int width, int height)
    {
        const auto& payload = input.payloads[index];
        VideoPacketHeader header;
        header.codec = input.codec;
        header.frameId = static_cast<int32_t>(index);
        header.width = width;
        header.height = height;
        header.payloadSize = static_cast<int32_t>(payload.size());
        auto m = std::make_unique<ByteBuffer>(VideoPacketHeader::kSize + payload.size());
        header.write(m->data());
        std::memcpy(m->data() + VideoPacketHeader::kSize, payload.data(), payload.size());
        return m;
    }

    // Times our decoder from the first queued message to the last image. One packet is decoded
    // beforehand as a warm-up, and then the whole stream is sent from the start, which works
    // because it begins with a key frame.
    Cost decodeOurs(const DecodeInput& input, int width, int height)
    {
        VideoDecoder decoder;
        // The references decode in software, so ours is held to the same.
        decoder.setUseHardwareAcceleration(false);
        std::mutex mutex;
        std::condition_variable cv;
        size_t images = 0;
        // The slot only counts and keeps no image, so decoded frames do not pile up during the
        // run.
        decoder.signalDecodedImage.connect([&](std::shared_ptr<SharedImage> image) {
            benchmark::DoNotOptimize(image.get());
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++images;
            }
            cv.notify_one();
        });
        // The thread's start (its OpenGL context, the first opening) happens before the clock runs.
        decoder.start();
        decoder.feedByteBuffer(message(input, 0, width, height));
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return images >= 1; });
        }
        std::vector<std::unique_ptr<ByteBuffer>> messages;
        // Built before the clock runs, so the header and the payload copy are not charged to our
        // decoder. Index 0 is included again although the warm-up has already sent it.
        for (size_t i = 0; i < input.payloads.size(); ++i)
            messages.push_back(message(input, i, width, height));
        // The warm-up image counts too: 150 payloads make 151 images.
        const size_t total = 1 + messages.size();
        // The decoder keeps about a second of packets and drops beyond that, as for a live sender: a few
        // messages ahead of the decoded ones keep it busy without reaching that bound.
        const size_t ahead = 4;
        const Cost cost = measure(RUSAGE_SELF, static_cast<int>(messages.size()), [&] {
            for (size_t i = 0; i < messages.size(); ++i)
            {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // 1 + i is the number of messages sent so far, warm-up included. With one
                    // image decoded, messages 0 to 3 go out at once, and message 4 waits because 5
                    // < 1 + 4 is false. So at most four are undecoded at a time, unless the wait
                    // times out.
                    cv.wait_for(lock, std::chrono::seconds(120), [&] { return 1 + i < images + ahead; });
                }
                decoder.feedByteBuffer(std::move(messages[i]));
            }
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(120), [&] { return images >= total; });
        });
        // This has to come before the return. The decoder was declared before the mutex, the
        // condition variable and the counter, so these are destroyed first, and a slot still
        // running then would use dead objects.
        decoder.stop();
        return cost;
    }

    // The least work a decoder can do here: send a packet, take a frame, convert it into the one
    // buffer. That buffer is sized from the arguments, so the stream must really have this width
    // and height.
    Cost decodeLoop(const DecodeInput& input, int width, int height)
    {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        return measure(RUSAGE_SELF, static_cast<int>(input.payloads.size()), [&] {
            const AVCodec* codec = avcodec_find_decoder_by_name(input.decoderName.c_str());
            AVCodecContext* c = avcodec_alloc_context3(codec);
            avcodec_open2(c, codec, nullptr);
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            SwsContext* sws = nullptr;
            for (const auto& payload : input.payloads)
            {
                // Allocates the payload with the zeroed padding that the decoder requires, which
                // the payload vectors do not have. The copy is part of the loop's measured cost.
                av_new_packet(packet, static_cast<int>(payload.size()));
                std::memcpy(packet->data, payload.data(), payload.size());
                avcodec_send_packet(c, packet);
                av_packet_unref(packet);
                // At most one frame is taken per packet, which suits streams without reordering. A
                // packet that gives no frame is passed over.
                if (avcodec_receive_frame(c, frame) == 0)
                {
                    sws = sws_getCachedContext(sws, frame->width, frame->height,
                                               static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                               AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
                    uint8_t* planes[1] = {rgb.data()};
                    const int strides[1] = {frame->width * 3};
                    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
                    benchmark::DoNotOptimize(rgb.data());
                }
            }
            sws_freeContext(sws);
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&c);
        });
    }

    Cost decodeCli(const DecodeInput& input)
    {
        return measure(RUSAGE_CHILDREN, static_cast<int>(input.payloads.size()), [&] {
            // The thread option stands before the input and so applies to the decoder. Decoded
            // frames are converted to rgb24 like ours and then discarded by the null muxer.
            runProgram({"/usr/bin/ffmpeg", "-nostdin", "-threads", "1", "-i", input.rawPath, "-sws_flags",
                          "fast_bilinear", "-pix_fmt", "rgb24", "-f", "null", "-"});
        });
    }

    void BM_VideoDecoder(benchmark::State& state)
    {
        Log::g_globalLevel = 5;
        av_log_set_level(AV_LOG_QUIET);
        // The three arguments of a case are the codec number, the width and the height, in the
        // order of the Args lists below.
        const int codec = static_cast<int>(state.range(0));
        const int width = static_cast<int>(state.range(1));
        const int height = static_cast<int>(state.range(2));
        char dirTemplate[] = "/tmp/veltrano-videobench-XXXXXX";
        const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
        const DecodeInput input = makeDecodeInput(codec, width, height, dir);
        std::vector<double> ours, a, b, fps;
        for (auto _ : state)
        {
            // With no payloads no round may run: decodeOurs would index the first packet of an
            // empty list, and the cost per frame would be divided by zero.
            for (int round = 0; round < kRounds && !input.payloads.empty(); ++round)
            {
                const Cost o = decodeOurs(input, width, height);
                ours.push_back(o.cpuPerFrameMs);
                fps.push_back(o.framesPerSecond);
                a.push_back(decodeLoop(input, width, height).cpuPerFrameMs);
                b.push_back(decodeCli(input).cpuPerFrameMs);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        // No measurements means no medians to take, so the case is reported as an error instead of
        // printing figures.
        if (ours.empty())
        {
            state.SkipWithError("no input stream");
            return;
        }
        const std::string what = "decoder " + input.decoderName + " " + std::to_string(width) + "x" +
                                 std::to_string(height) + " (" + std::to_string(input.payloads.size()) + " frames)";
        report(state, what.c_str(), ours, a, b, fps, 1.10, 1.15);
    }
    BENCHMARK(BM_VideoDecoder)
        ->Args({2, 640, 480})
        ->Args({2, 1920, 1080})
        ->Args({6, 640, 480})
        ->Args({6, 1920, 1080})
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
}

// Supplies main(), which runs the cases registered above and accepts the library's usual flags,
// such as --benchmark_filter to pick one of them.
BENCHMARK_MAIN();
