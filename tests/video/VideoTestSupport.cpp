/*
 * Makes, transports and measures video data for the tests. Frames carry a counter as black and
 * white tiles, which can be read back after lossy coding. External tools run under a time bound,
 * and their exit status decides whether a result counts. An elementary stream written by the
 * ffmpeg CLI can be cut into packets and decoded through libavcodec, or decoded by the CLI, and
 * the two sets of RGB frames compared. Many helpers report failure as an empty result, so a caller
 * should check for that first.
 */
#include "VideoTestSupport.h"

#include "PeerProcess.h"
#include "Host/image/TypedImage.h"
#include "Stream/video/VideoPacketHeader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Veltrano::Testing
{
    // Draws a colour ramp that moves with the counter, then sixteen 32x32 tiles over it, one for
    // each of the low 16 bits, in two rows of eight. The tiles are written without a bounds check,
    // so the frame must be at least 256x64 with three or four channels. Higher bits are not drawn:
    // 65536 looks like 0 in the tiles.
    std::unique_ptr<MemImage> makeFrame(int width, int height, int channels, int counter)
    {
        auto image = std::make_unique<TypedImage<unsigned char>>(width, height, 1, channels);
        uint8_t* p = image->pointer();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                // Rows follow each other without padding. The cast makes the product a size_t
                // before it is multiplied further.
                uint8_t* px = p + (static_cast<size_t>(y) * width + x) * channels;
                // The ramp wraps at 256: x = 250 with counter 3 gives 259, stored as 3.
                px[0] = static_cast<uint8_t>((x + 3 * counter) & 0xff);
                px[1] = static_cast<uint8_t>((y + 2 * counter) & 0xff);
                px[2] = static_cast<uint8_t>(((x + y) / 2 + counter) & 0xff);
                if (channels == 4)
                    px[3] = 255;
            }
        for (int bit = 0; bit < 16; ++bit)
        {
            // Bit 0 is the top left tile. Bit 9 lands at bx = 32 and by = 32, the second tile of
            // the second row.
            const int bx = (bit % 8) * 32;
            const int by = (bit / 8) * 32;
            // The two values are as far apart as a byte allows, which leaves room for coding
            // losses.
            const uint8_t value = (counter >> bit) & 1 ? 255 : 0;
            for (int y = by; y < by + 32; ++y)
                for (int x = bx; x < bx + 32; ++x)
                {
                    uint8_t* px = p + (static_cast<size_t>(y) * width + x) * channels;
                    // A fourth channel is not touched, so it keeps the 255 set above.
                    px[0] = px[1] = px[2] = value;
                }
        }
        return image;
    }

    // The counterpart of makeFrame: samples one pixel per tile and puts the bits together again.
    // It expects the same tightly packed layout and the undivided width, and it reads as far as x
    // = 240, y = 48.
    int readCounter(const uint8_t* pixels, int width, int channels)
    {
        int counter = 0;
        for (int bit = 0; bit < 16; ++bit)
        {
            // The 16 moves the sample to the middle of the tile, away from edges that lossy coding
            // smears. Bit 9 is read at x = 48, y = 48.
            const int x = (bit % 8) * 32 + 16;
            const int y = (bit / 8) * 32 + 16;
            const uint8_t* px = pixels + (static_cast<size_t>(y) * width + x) * channels;
            // The average of the three colours is compared with half the range. A white tile that
            // comes back as 235 still reads as 1, and a black one that comes back as 16 as 0.
            if ((px[0] + px[1] + px[2]) / 3 > 127)
                counter |= 1 << bit;
        }
        return counter;
    }

    // Runs a program to its end and collects its output lines. The status stays empty if the
    // program did not start or the bound ran out while reading; lines read up to then are still
    // returned.
    ToolResult runTool(std::vector<std::string> argv, std::chrono::milliseconds bound)
    {
        ToolResult result;
        PeerProcess process(std::move(argv));
        if (!process.started())
            return result;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;)
        {
            // Worked out afresh for each line from one fixed deadline, so a program that keeps
            // printing cannot stretch the bound.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return result;
            auto line = process.readLine(left);
            if (!line)
                break;
            result.lines.push_back(*line);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Reading may have used up all the time, which makes the remainder zero or negative. The
        // exit wait still gets 1 ms, so a program that has just finished can report its status.
        result.status = process.waitForExit(std::max(left, std::chrono::milliseconds(1)));
        return result;
    }

    // Runs ffprobe and returns its key=value lines as a map. An empty stream selector leaves the
    // selection out, and a key printed more than once keeps its last value.
    std::map<std::string, std::string> probeFields(const std::string& path, const std::string& entries,
                                                   const std::string& streams)
    {
        std::vector<std::string> argv = {VELTRANO_FFPROBE, "-v", "error", "-count_frames"};
        if (!streams.empty())
            argv.insert(argv.end(), {"-select_streams", streams});
        argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1", path});
        const ToolResult result = runTool(std::move(argv));
        std::map<std::string, std::string> fields;
        // An empty optional is also unequal to 0, so a tool that did not start or timed out ends
        // here as well.
        if (result.status != 0)
            return fields;
        // Splits at the first '=', so a value may contain more of them. Lines without one are
        // skipped.
        for (const std::string& line : result.lines)
            if (const size_t eq = line.find('='); eq != std::string::npos)
                fields[line.substr(0, eq)] = line.substr(eq + 1);
        return fields;
    }

    TempDir::TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrano-video-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // buffer. On failure the path stays empty, which the destructor checks.
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }

    TempDir::~TempDir()
    {
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor.
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }

    // Replaces an existing file. If the file cannot be opened, the stream is already in a failed
    // state, nothing is written and the result is false.
    bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }

    // A file that cannot be opened gives an empty vector, just like an empty file.
    std::vector<uint8_t> readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<ByteBuffer> frameMessage(int codec, int frameId, int width, int height,
                                             const std::vector<uint8_t>& payload)
    {
        VideoPacketHeader header;
        header.codec = codec;
        header.frameId = frameId;
        // A fixed time, so equal arguments give equal bytes.
        header.senderTimeMs = 1700000000000;
        header.width = width;
        header.height = height;
        header.payloadSize = static_cast<int32_t>(payload.size());
        auto message = std::make_unique<ByteBuffer>(VideoPacketHeader::kSize + payload.size());
        header.write(message->data());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!payload.empty())
            std::memcpy(message->data() + VideoPacketHeader::kSize, payload.data(), payload.size());
        return message;
    }

    // Cuts an elementary stream into the packets a decoder expects. The decoder is looked up for
    // its codec id, and the context is there for the parser to work on; it is never opened.
    std::vector<std::vector<uint8_t>> parsePackets(const std::string& codecName, const std::string& path)
    {
        std::vector<std::vector<uint8_t>> packets;
        const AVCodec* codec = avcodec_find_decoder_by_name(codecName.c_str());
        if (!codec)
            return packets;
        AVCodecParserContext* parser = av_parser_init(codec->id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        if (!parser || !context)
        {
            av_parser_close(parser);
            avcodec_free_context(&context);
            return packets;
        }
        std::vector<uint8_t> data = readFile(path);
        const size_t size = data.size();
        // libavcodec may read a little beyond the end of its input, so zeroed padding follows the
        // data. The real size is kept apart and decides where the input ends.
        data.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        size_t offset = 0;
        // The parser holds the last packet back until it is told the stream ended (a null, empty input).
        for (bool flushed = false; !flushed;)
        {
            uint8_t* out = nullptr;
            int outSize = 0;
            const bool atEnd = offset >= size;
            const int used = av_parser_parse2(parser, context, &out, &outSize, atEnd ? nullptr : data.data() + offset,
                                              atEnd ? 0 : static_cast<int>(size - offset), AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used < 0)
                break;
            // The parser may take less than it was offered, or take bytes without giving a packet.
            // The next round goes on from here.
            offset += static_cast<size_t>(used);
            // The output belongs to the parser or points into the input, so the bytes are copied
            // before the next call.
            if (outSize > 0)
                packets.emplace_back(out, out + outSize);
            // A flush that still delivers a packet is followed by another round. The loop ends
            // once a flush brings nothing more.
            if (atEnd && outSize == 0)
                flushed = true;
        }
        av_parser_close(parser);
        avcodec_free_context(&context);
        return packets;
    }

    bool encodeReferenceStream(const std::string& encoder, int width, int height, int frames, const std::string& path)
    {
        // The raw container follows from the encoder. Names other than the two H.26x encoders get
        // "m4v".
        const std::string format = encoder == "libx264" ? "h264" : encoder == "libx265" ? "hevc" : "m4v";
        // Without B-frames the packets are in display order. The key frame expression holds for n
        // = 0 and n = 1, so the first two frames are key frames.
        std::vector<std::string> argv = {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                         "-f", "lavfi", "-i",
                                         "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                             ":rate=30",
                                         "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", encoder,
                                         "-bf", "0", "-force_key_frames", "expr:lt(n,2)"};
        if (encoder == "libx264" || encoder == "libx265")
            argv.insert(argv.end(), {"-tune", "zerolatency", "-forced-idr", "1"});
        if (encoder == "libx265")
            argv.insert(argv.end(), {"-x265-params", "log-level=error"});
        if (encoder == "mpeg4")
            argv.insert(argv.end(), {"-q:v", "3"});
        argv.insert(argv.end(), {"-f", format, path});
        const ToolResult result = runTool(argv);
        return result.status && *result.status == 0;
    }

    // Decodes through a raw file that is written beside the input and left there. The scaler flag
    // matches the one in decodePayloads, so both convert to RGB by the same method.
    std::vector<std::vector<uint8_t>> decodeWithCli(const std::string& path, int width, int height)
    {
        std::vector<std::vector<uint8_t>> frames;
        const std::string raw = path + ".rgb";
        const ToolResult result =
            runTool({VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path, "-sws_flags",
                     "fast_bilinear", "-pix_fmt", "rgb24", "-f", "rawvideo", raw});
        if (!result.status || *result.status != 0)
            return frames;
        const std::vector<uint8_t> bytes = readFile(raw);
        // Raw video has no frame marks, so frames are found by size alone: 160x120 gives 57600
        // bytes each. A wrong size would cut at the wrong places, and an incomplete rest is
        // dropped.
        const size_t frameBytes = static_cast<size_t>(width) * height * 3;
        for (size_t offset = 0; offset + frameBytes <= bytes.size(); offset += frameBytes)
            frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset + frameBytes));
        return frames;
    }

    // Feeds each payload to the decoder as one packet and returns tightly packed RGB frames. The
    // result need not match the payloads one to one, since a decoder may hold frames back until
    // the end.
    std::vector<std::vector<uint8_t>> decodePayloads(const std::string& decoderName,
                                                     const std::vector<std::vector<uint8_t>>& payloads)
    {
        std::vector<std::vector<uint8_t>> frames;
        const AVCodec* codec = avcodec_find_decoder_by_name(decoderName.c_str());
        AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!context || avcodec_open2(context, codec, nullptr) < 0)
        {
            avcodec_free_context(&context);
            return frames;
        }
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwsContext* converter = nullptr;
        const auto receiveAll = [&] {
            while (avcodec_receive_frame(context, frame) == 0)
            {
                // The cached converter is reused while size and pixel format stay the same and
                // rebuilt when they change.
                converter = sws_getCachedContext(converter, frame->width, frame->height,
                                                 static_cast<AVPixelFormat>(frame->format), frame->width,
                                                 frame->height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr,
                                                 nullptr);
                std::vector<uint8_t> rgb(static_cast<size_t>(frame->width) * frame->height * 3);
                uint8_t* planes[1] = {rgb.data()};
                const int strides[1] = {frame->width * 3};
                sws_scale(converter, frame->data, frame->linesize, 0, frame->height, planes, strides);
                frames.push_back(std::move(rgb));
            }
        };
        for (const auto& payload : payloads)
        {
            if (av_new_packet(packet, static_cast<int>(payload.size())) < 0)
                break;
            // The packet has its own padded buffer from av_new_packet, so the caller's payload
            // needs no padding.
            std::memcpy(packet->data, payload.data(), payload.size());
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            receiveAll();
        }
        // A null packet tells the decoder that the input is over, so the last drain also brings
        // out frames it held back.
        avcodec_send_packet(context, nullptr);
        receiveAll();
        sws_freeContext(converter);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        return frames;
    }

    // Copies the first three channels and drops a fourth: with four channels, pixel 2 is read from
    // byte 8 and written to byte 6. The image needs at least three 8-bit channels.
    std::vector<uint8_t> rgbOf(const MemImage& image)
    {
        const auto* p = static_cast<const uint8_t*>(image.rawPointer());
        const size_t pixels = static_cast<size_t>(image.width()) * image.height();
        std::vector<uint8_t> rgb(pixels * 3);
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c)
                rgb[i * 3 + c] = p[i * image.channels() + c];
        return rgb;
    }

    // The pairs (10, 13) and (20, 19) give (3 + 1) / 2 = 2. A count of zero gives 0.
    double meanAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t count)
    {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        return count ? sum / static_cast<double>(count) : 0.0;
    }

    // The ratio in decibels for 8-bit samples: a mean squared error of 1 gives about 48.1, and
    // 65025 gives 0. Equal input would divide by zero, so it returns 99 instead, as does a count
    // of zero.
    double psnr(const uint8_t* a, const uint8_t* b, size_t count)
    {
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            sum += d * d;
        }
        const double mse = count ? sum / static_cast<double>(count) : 0.0;
        return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }

    // Puts one end of a socket pair in place of standard error and reads the other end on a
    // thread. The socket type keeps message borders, so one write becomes one record.
    CapturedStderr::CapturedStderr()
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m_pair), 0);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_pair[1], STDERR_FILENO);
        ::close(m_pair[1]);
        // Reading in the background keeps a writer from blocking once the socket buffer is full.
        m_reader = std::async(std::launch::async, [fd = m_pair[0]] {
            std::vector<std::string> records;
            // A record longer than this is cut, because a packet socket discards what does not fit
            // the buffer.
            char buffer[8192];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                records.emplace_back(buffer, static_cast<size_t>(n));
            return records;
        });
    }

    CapturedStderr::~CapturedStderr()
    {
        if (m_saved >= 0)
            finish();
    }

    // Puts the old standard error back, which closes this process's last writing end and lets the
    // reader's recv return 0. It can run once, since it gives up the saved descriptor and empties
    // the future.
    std::vector<std::string> CapturedStderr::finish()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        // Tells the destructor that the work is done.
        m_saved = -1;
        EXPECT_EQ(m_reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Collected before the socket is closed, since the reader uses that descriptor until it
        // ends.
        std::vector<std::string> records = m_reader.get();
        ::close(m_pair[0]);
        return records;
    }
}
