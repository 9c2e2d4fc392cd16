#include "Host/video/VideoFileRecorder.h"

#include "Host/core/Log.h"
#include "Host/image/MemImage.h"
#include "Host/video/FfmpegError_p.h"
#include "Host/video/PackedPixelFormat_p.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace Veltrano::FFmpegHelper
{
    namespace
    {
        const char* const category = "VideoFileRecorder";

        bool isHardwareEncoder(const std::string& name)
        {
            for (const char* suffix : {"_nvenc", "_qsv", "_vaapi", "_amf", "_v4l2m2m"})
                if (name.find(suffix) != std::string::npos)
                    return true;
            return false;
        }

        const char* softwareEncoderFor(AVCodecID id)
        {
            switch (id)
            {
            case AV_CODEC_ID_H264: return "libx264";
            case AV_CODEC_ID_HEVC: return "libx265";
            default: return nullptr;
            }
        }

        // Whether the opened input holds a video stream of the coding `id` from which a decoder gives a frame:
        // what a player needs of a recording. A muxer may take packets of a coding it cannot describe and write
        // them as a data stream (MPEG-TS with FFV1), or as no stream at all (checksums, timestamps as text).
        bool decodesAFrameOf(AVFormatContext* input, AVCodecID id)
        {
            if (avformat_find_stream_info(input, nullptr) < 0)
                return false;
            int index = -1;
            for (unsigned int i = 0; i < input->nb_streams && index < 0; ++i)
                if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                    input->streams[i]->codecpar->codec_id == id)
                    index = static_cast<int>(i);
            const AVCodec* codec = index < 0 ? nullptr : avcodec_find_decoder(id);
            if (!codec)
                return false;
            AVCodecContext* decoder = avcodec_alloc_context3(codec);
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            bool decoded = false;
            if (decoder && packet && frame &&
                avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) >= 0 &&
                avcodec_open2(decoder, codec, nullptr) >= 0)
            {
                while (!decoded && av_read_frame(input, packet) >= 0)
                {
                    if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0)
                        decoded = avcodec_receive_frame(decoder, frame) >= 0;
                    av_packet_unref(packet);
                }
                if (!decoded && avcodec_send_packet(decoder, nullptr) >= 0)
                    decoded = avcodec_receive_frame(decoder, frame) >= 0;
            }
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&decoder);
            return decoded;
        }

        bool fileDecodesAFrameOf(const std::string& path, AVCodecID id)
        {
            AVFormatContext* input = nullptr;
            if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
                return false;
            const bool decoded = decodesAFrameOf(input, id);
            avformat_close_input(&input);
            return decoded;
        }

        // A file in memory, written by a muxer and read back by a demuxer through avio callbacks.
        struct MemoryFile
        {
            std::vector<uint8_t> bytes;
            size_t position = 0;

            static int write(void* opaque, const uint8_t* data, int size)
            {
                auto& file = *static_cast<MemoryFile*>(opaque);
                const size_t count = size_t(std::max(size, 0));
                if (file.bytes.size() < file.position + count)
                    file.bytes.resize(file.position + count);
                std::memcpy(file.bytes.data() + file.position, data, count);
                file.position += count;
                return size;
            }

            static int writeMutable(void* opaque, uint8_t* data, int size)
            {
                return write(opaque, data, size);
            }

            static int read(void* opaque, uint8_t* data, int size)
            {
                auto& file = *static_cast<MemoryFile*>(opaque);
                const size_t left = file.bytes.size() - std::min(file.position, file.bytes.size());
                const size_t count = std::min(left, size_t(std::max(size, 0)));
                if (count == 0)
                    return AVERROR_EOF;
                std::memcpy(data, file.bytes.data() + file.position, count);
                file.position += count;
                return int(count);
            }

            static int64_t seek(void* opaque, int64_t offset, int whence)
            {
                auto& file = *static_cast<MemoryFile*>(opaque);
                switch (whence & ~AVSEEK_FORCE)
                {
                case AVSEEK_SIZE: return int64_t(file.bytes.size());
                case SEEK_SET: break;
                case SEEK_CUR: offset += int64_t(file.position); break;
                case SEEK_END: offset += int64_t(file.bytes.size()); break;
                default: return AVERROR(EINVAL);
                }
                if (offset < 0)
                    return AVERROR(EINVAL);
                file.position = size_t(offset);
                return offset;
            }

            AVIOContext* context(bool writing)
            {
                constexpr int bufferSize = 32768;
                auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
#if LIBAVFORMAT_VERSION_MAJOR < 61
                auto* writer = writing ? &MemoryFile::writeMutable : nullptr;
#else
                auto* writer = writing ? &MemoryFile::write : nullptr;
#endif
                AVIOContext* io = buffer ? avio_alloc_context(buffer, bufferSize, writing ? 1 : 0, this,
                                                              writing ? nullptr : &MemoryFile::read, writer,
                                                              &MemoryFile::seek)
                                         : nullptr;
                if (!io)
                    av_free(buffer);
                return io;
            }

            static void release(AVIOContext** io)
            {
                if (*io)
                    av_freep(&(*io)->buffer);
                avio_context_free(io);
            }
        };

        // Opens `codec` for frames of the size and rate, as the muxer's flags ask, with the options; the options
        // it did not take stay in `unused`.
        AVCodecContext* openEncoder(const AVCodec* codec, int width, int height, int fps, int muxerFlags,
                                    const std::vector<std::pair<std::string, std::string>>& options,
                                    AVDictionary** unused)
        {
            AVCodecContext* context = avcodec_alloc_context3(codec);
            if (!context)
                return nullptr;
            context->width = width;
            context->height = height;
            context->time_base = AVRational{1, fps};
            context->framerate = AVRational{fps, 1};
            context->pix_fmt = AV_PIX_FMT_YUV420P;
            if (muxerFlags & AVFMT_GLOBALHEADER)
                context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            AVDictionary* dictionary = nullptr;
            for (const auto& [key, value] : options)
                av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
            const bool opened = avcodec_open2(context, codec, &dictionary) >= 0;
            av_dict_free(unused);
            *unused = dictionary;
            if (!opened)
                avcodec_free_context(&context);
            return context;
        }

        constexpr int64_t kMinTrialFrames = 2, kMaxTrialFrames = 32;
        constexpr int64_t kTrialBytes = 4096;

        // Why a file the muxer writes of the encoder's frames holds no video a decoder reads, found by writing
        // grey frames into memory with both and reading it back as a player would (the file's name is given
        // for the guess by extension); empty when it does. A "no" of the muxer to the coding (its query, and no
        // tag for it in its tables: Matroska keeps any coding it has a Video-for-Windows tag for) is taken as it
        // stands; its "yes" is not: some muxers take any coding and write checksums or timestamps instead of it.
        std::string trialFailure(const AVOutputFormat* muxer, const AVCodec* codec, int width, int height, int fps,
                                 const std::vector<std::pair<std::string, std::string>>& options,
                                 const std::string& path)
        {
            unsigned int tag = 0;
            if (avformat_query_codec(muxer, codec->id, FF_COMPLIANCE_NORMAL) == 0 &&
                !(muxer->codec_tag && av_codec_get_tag2(muxer->codec_tag, codec->id, &tag)))
                return "the container's muxer does not store the coding";
            MemoryFile file;
            AVFormatContext* output = nullptr;
            AVCodecContext* encoder = nullptr;
            AVFrame* frame = av_frame_alloc();
            AVPacket* packet = av_packet_alloc();
            std::string why;
            AVDictionary* unused = nullptr;
            if (avformat_alloc_output_context2(&output, muxer, nullptr, path.c_str()) < 0 || !output || !frame ||
                !packet)
                why = "no memory for a trial";
            else if (!(encoder = openEncoder(codec, width, height, fps, muxer->flags, options, &unused)))
                why = "the encoder does not open for a trial";
            av_dict_free(&unused);
            AVStream* stream = why.empty() ? avformat_new_stream(output, nullptr) : nullptr;
            if (why.empty() && (!stream || avcodec_parameters_from_context(stream->codecpar, encoder) < 0 ||
                                !(output->pb = file.context(true))))
                why = "no memory for a trial";
            if (why.empty())
            {
                stream->time_base = encoder->time_base;
                if (const int error = avformat_write_header(output, nullptr); error < 0)
                    why = "the container takes no stream of the coding (" + errorText(error) + ")";
            }
            if (why.empty())
            {
                frame->format = AV_PIX_FMT_YUV420P;
                frame->width = width;
                frame->height = height;
                int error = av_frame_get_buffer(frame, 0);
                if (error >= 0)
                {
                    for (int plane = 0; plane < 3; ++plane)
                        std::memset(frame->data[plane], 128,
                                    size_t(frame->linesize[plane]) * size_t(plane ? (height + 1) / 2 : height));
                }
                // Frames go in until the file is as long as a demuxer needs to tell its format (MPEG-TS: some
                // twenty packets), and at least two: a container may give its last frame no time of its own (an
                // MP4 edit list then leaves a single frame out of what plays). Then the encoder is flushed.
                bool flushed = false;
                for (int64_t k = 0; error >= 0 && !flushed; ++k)
                {
                    const bool more =
                        k < kMinTrialFrames || (k < kMaxTrialFrames && avio_tell(output->pb) < kTrialBytes);
                    frame->pts = k;
                    error = avcodec_send_frame(encoder, more ? frame : nullptr);
                    flushed = !more;
                    while (error >= 0)
                    {
                        const int received = avcodec_receive_packet(encoder, packet);
                        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                            break;
                        error = received;
                        if (error < 0)
                            break;
                        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
                        packet->stream_index = stream->index;
                        error = av_interleaved_write_frame(output, packet);
                        av_packet_unref(packet);
                    }
                }
                if (error >= 0)
                    error = av_write_trailer(output);
                if (error < 0)
                    why = "the container does not take the coding's frames (" + errorText(error) + ")";
            }
            if (output)
            {
                if (output->pb)
                    avio_flush(output->pb);
                MemoryFile::release(&output->pb);
                avformat_free_context(output);
            }
            avcodec_free_context(&encoder);
            av_frame_free(&frame);
            av_packet_free(&packet);
            if (!why.empty())
                return why;

            file.position = 0;
            AVFormatContext* input = avformat_alloc_context();
            AVIOContext* io = input ? file.context(false) : nullptr;
            bool decoded = false;
            if (input && io)
            {
                input->pb = io;
                input->flags |= AVFMT_FLAG_CUSTOM_IO;
                if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) >= 0)
                {
                    decoded = decodesAFrameOf(input, codec->id);
                    avformat_close_input(&input);
                }
            }
            else
                avformat_free_context(input);
            MemoryFile::release(&io);
            return decoded ? std::string() : "the file they write holds no video a decoder reads";
        }

        // What the muxer wrote after the disk refused a write is kept here, so that the file can still be finished
        // (its end written, and what it points at) once the disk takes it again. Bounded: past it the file
        // stays cut.
        constexpr size_t kMaxHeldBytes = size_t(64) << 20;

        // The file under the muxer's buffer. A refused write is not told to the muxer, which would otherwise drop
        // every later byte, cues and trailer included: the sink keeps the bytes (and where they go) and tells its
        // own error, which the recorder looks at after every packet.
        struct FileSink
        {
            int fd = -1;
            int64_t position = 0;
            int64_t end = 0;
            // The first refused write (an AVERROR); 0 while every byte reached the file.
            int error = 0;
            std::vector<std::pair<int64_t, std::vector<uint8_t>>> held;
            size_t heldBytes = 0;
            // More was held back than kMaxHeldBytes: what the file lacks cannot be written any more.
            bool overflowed = false;

            // Writes all of `size` bytes at `offset`; 0, or the system's error.
            int writeAt(int64_t offset, const uint8_t* data, size_t size, size_t* written)
            {
                *written = 0;
                while (*written < size)
                {
                    const ssize_t n = ::pwrite(fd, data + *written, size - *written, offset + int64_t(*written));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0)
                        return AVERROR(errno);
                    if (n == 0)
                        return AVERROR(ENOSPC);
                    *written += size_t(n);
                }
                return 0;
            }

            void hold(int64_t offset, const uint8_t* data, size_t size)
            {
                if (overflowed || heldBytes + size > kMaxHeldBytes)
                {
                    overflowed = true;
                    return;
                }
                held.emplace_back(offset, std::vector<uint8_t>(data, data + size));
                heldBytes += size;
            }

            int write(const uint8_t* data, int size)
            {
                const size_t count = size_t(std::max(size, 0));
                size_t written = 0;
                if (error == 0)
                    error = writeAt(position, data, count, &written);
                if (written < count)
                    hold(position + int64_t(written), data + written, count - written);
                position += int64_t(count);
                end = std::max(end, position);
                return size;
            }

            int64_t seek(int64_t offset, int whence)
            {
                switch (whence & ~AVSEEK_FORCE)
                {
                case AVSEEK_SIZE: return end;
                case SEEK_SET: break;
                case SEEK_CUR: offset += position; break;
                case SEEK_END: offset += end; break;
                default: return AVERROR(EINVAL);
                }
                if (offset < 0)
                    return AVERROR(EINVAL);
                position = offset;
                return position;
            }

            // Writes what was held back, in the order it came; 0 when the file now holds every byte.
            int writeHeld()
            {
                if (overflowed)
                    return error;
                while (!held.empty())
                {
                    auto& [offset, bytes] = held.front();
                    size_t written = 0;
                    const int result = writeAt(offset, bytes.data(), bytes.size(), &written);
                    if (result < 0)
                        return result;
                    heldBytes -= bytes.size();
                    held.erase(held.begin());
                }
                return 0;
            }

            static int writePacket(void* opaque, const uint8_t* data, int size)
            {
                return static_cast<FileSink*>(opaque)->write(data, size);
            }

            static int writePacketMutable(void* opaque, uint8_t* data, int size)
            {
                return writePacket(opaque, data, size);
            }

            static int64_t seekPacket(void* opaque, int64_t offset, int whence)
            {
                return static_cast<FileSink*>(opaque)->seek(offset, whence);
            }
        };

        // The frames a decoder gives from the file's first video stream, read as a player reads a damaged file:
        // a packet that does not decode is passed over, and the reading ends at the first packet that cannot be
        // read. 0 for a file that cannot be opened as a video.
        long long decodableFrames(const std::string& path)
        {
            AVFormatContext* input = nullptr;
            if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
                return 0;
            long long count = 0;
            AVCodecContext* decoder = nullptr;
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            const AVCodec* codec = nullptr;
            const int index = avformat_find_stream_info(input, nullptr) < 0
                                  ? -1
                                  : av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
            if (index >= 0 && codec && packet && frame && (decoder = avcodec_alloc_context3(codec)) &&
                avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) >= 0 &&
                avcodec_open2(decoder, codec, nullptr) >= 0)
            {
                auto drain = [&] {
                    while (avcodec_receive_frame(decoder, frame) >= 0)
                    {
                        ++count;
                        av_frame_unref(frame);
                    }
                };
                while (av_read_frame(input, packet) >= 0)
                {
                    if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0)
                        drain();
                    av_packet_unref(packet);
                }
                if (avcodec_send_packet(decoder, nullptr) >= 0)
                    drain();
            }
            avcodec_free_context(&decoder);
            av_frame_free(&frame);
            av_packet_free(&packet);
            avformat_close_input(&input);
            return count;
        }
    } // namespace

    struct VideoFileRecorder::Impl
    {
        AVFormatContext* format = nullptr;
        AVCodecContext* codec = nullptr;
        AVStream* stream = nullptr;
        AVFrame* frame = nullptr;
        AVPacket* packet = nullptr;
        SwsContext* scaler = nullptr;
        // The source rows copied with a zeroed tail: swscale may read a little beyond the last row.
        std::vector<uint8_t> padded;
        long long frames = 0;
        std::atomic<bool> ready{false};  // read by ok() without the caller's lock
        FileSink sink;
        bool fileOpen = false;
        // The header is written: the muxer can still end the file after a failure.
        bool started = false;
        // The encoder was told the end; the muxer was asked for the container's end (each is done once).
        bool flushed = false;
        bool ended = false;
        // The file was made by this recorder (and is removed when it holds nothing a player can use).
        bool created = false;
        std::string path;
        // Why the file could not be written; empty while it could.
        std::string failure;
        // The container and the encoder, as a failure names them; the finished file must give a frame of a video
        // stream of `codecId`, whatever the muxer answered at the start.
        std::string pair;
        AVCodecID codecId = AV_CODEC_ID_NONE;
        // The frames a decoder reads from the file a failure left on disk; 0 when it was removed.
        long long kept = 0;

        // Sends a frame (null: the end) and writes every packet the encoder gives back; 0, or FFmpeg's error.
        // A write the disk refused shows in the sink's error, which is looked at after every packet unless
        // `salvage` (the end of a file that failed already, whose bytes the sink holds back).
        int encode(AVFrame* input, bool salvage = false)
        {
            int result = avcodec_send_frame(codec, input);
            if (result < 0)
                return result;
            for (;;)
            {
                result = avcodec_receive_packet(codec, packet);
                if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                    return 0;
                if (result < 0)
                    return result;
                av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
                packet->stream_index = stream->index;
                const int written = av_interleaved_write_frame(format, packet);
                av_packet_unref(packet);
                if (written < 0)
                    return written;
                if (!salvage && format->pb && format->pb->error < 0)
                    return format->pb->error;
                if (!salvage && sink.error < 0)
                    return sink.error;
            }
        }

        // The first failure of the file: told once (level 4), frames are refused from then on.
        void fail(const std::string& what, int error)
        {
            ready = false;
            if (!failure.empty())
                return;
            failure = error < 0 ? what + ": " + errorText(error) : what;
            VELTRANO_LOG(4, category, failure);
        }

        int openFile()
        {
            sink = FileSink();
            sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (sink.fd < 0)
                return AVERROR(errno);
            fileOpen = true;
            created = true;
            constexpr int bufferSize = 32768;
            auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
#if LIBAVFORMAT_VERSION_MAJOR < 61
            auto* write = &FileSink::writePacketMutable;
#else
            auto* write = &FileSink::writePacket;
#endif
            format->pb = buffer ? avio_alloc_context(buffer, bufferSize, 1, &sink, nullptr, write,
                                                     &FileSink::seekPacket)
                                : nullptr;
            if (!format->pb)
            {
                av_free(buffer);
                return AVERROR(ENOMEM);
            }
            return 0;
        }

        // A file that failed after its header: the encoder's last frames and the container's end are written as
        // far as the muxer can, so that what reached the disk stays playable. Errors here change nothing: the
        // file has failed already.
        void finishFailedFile()
        {
            if (!started || !format || !fileOpen)
                return;
            if (!flushed)
                encode(nullptr, true);
            if (!ended)
                av_write_trailer(format);
            flushed = ended = true;
        }

        // Closes the file; its close is its last write. What a failure left is kept when a decoder reads a
        // frame from it and removed otherwise; a file that never got a frame is removed and is a failure too:
        // it would stand under its name as if it were a recording.
        void closeFile()
        {
            if (format && fileOpen)
            {
                avio_flush(format->pb);
                if (format->pb->error < 0)
                    fail("Cannot write '" + path + "'", format->pb->error);
                if (sink.error < 0)
                {
                    fail("Cannot write '" + path + "'", sink.error);
                    // A disk that takes bytes again gets what the muxer wrote after the refusal (the file's end).
                    if (sink.writeHeld() < 0)
                        VELTRANO_LOG(3, category, "The end of '" << path << "' could not be written: it is cut");
                }
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
                if (::close(sink.fd) < 0)
                    fail("Cannot close '" + path + "'", AVERROR(errno));
                sink = FileSink();
            }
            fileOpen = false;
            if (created)
            {
                if (failure.empty() && started && frames == 0)
                {
                    failure = "No frame was recorded into '" + path + "'";
                    VELTRANO_LOG(4, category, failure);
                }
                else if (failure.empty() && !fileDecodesAFrameOf(path, codecId))
                {
                    failure = "The " + pair + " wrote no video a decoder reads into '" + path + "'";
                    VELTRANO_LOG(4, category, failure);
                }
                kept = failure.empty() ? 0 : decodableFrames(path);
                std::error_code ignored;
                if (!failure.empty() && kept == 0)
                    std::filesystem::remove(path, ignored);
                else if (!failure.empty())
                    VELTRANO_LOG(3, category, "'" << path << "' is kept as the failure left it: " << kept
                                                  << " frame(s) a player can decode");
            }
            created = false;
            started = flushed = ended = false;
        }

        void release()
        {
            closeFile();
            avformat_free_context(format);
            format = nullptr;
            stream = nullptr;
            avcodec_free_context(&codec);
            av_frame_free(&frame);
            av_packet_free(&packet);
            sws_freeContext(scaler);
            scaler = nullptr;
            ready = false;
        }
    };

    VideoFileRecorder::VideoFileRecorder() : m_impl(std::make_unique<Impl>()) {}

    VideoFileRecorder::~VideoFileRecorder()
    {
        if (m_impl->ready)
            finalize();
        m_impl->release();
    }

    int VideoFileRecorder::initialize(int width, int height, int fps, int outputPixelFormat, const std::string& format,
                                      const std::string& encoder,
                                      const std::vector<std::pair<std::string, std::string>>& options,
                                      const std::string& path)
    {
        Impl& d = *m_impl;
        d.release();
        d.frames = 0;
        d.kept = 0;
        d.failure.clear();
        d.path = path;
        if (width <= 0 || height <= 0 || fps <= 0 || outputPixelFormat != 1)
        {
            d.fail("Cannot record " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                       std::to_string(fps) + " fps in pixel format " + std::to_string(outputPixelFormat),
                   0);
            return EncoderNotOpened;
        }
        if (avformat_alloc_output_context2(&d.format, nullptr, format.c_str(), path.c_str()) < 0 || !d.format)
        {
            d.fail("Unknown container format '" + format + "'", 0);
            d.release();
            return UnknownFormat;
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
        if (!codec)
        {
            d.fail("Unknown encoder '" + encoder + "'", 0);
            d.release();
            return UnknownEncoder;
        }
        const std::string pair = "container '" + format + "' and encoder '" + encoder + "'";
        // Such a muxer opens what it writes itself (other files than the one named, or none): the recording
        // would list a path that holds no video, or does not exist.
        if (d.format->oformat->flags & AVFMT_NOFILE)
        {
            d.fail("The " + pair + " cannot be recorded: the container writes files of its own, not the one file '" +
                       path + "'",
                   0);
            d.release();
            return FormatRefusesEncoder;
        }

        AVDictionary* unused = nullptr;
        d.codec = openEncoder(codec, width, height, fps, d.format->oformat->flags, options, &unused);
        if (!d.codec && isHardwareEncoder(encoder))
        {
            if (const char* fallback = softwareEncoderFor(codec->id))
            {
                if (const AVCodec* software = avcodec_find_encoder_by_name(fallback))
                {
                    VELTRANO_LOG(3, category,
                                 "Encoder '" << encoder << "' cannot be opened here, using '" << fallback << "'");
                    d.codec = openEncoder(software, width, height, fps, d.format->oformat->flags, options, &unused);
                }
            }
        }
        if (!d.codec)
        {
            av_dict_free(&unused);
            d.fail("Cannot open encoder '" + encoder + "'", 0);
            d.release();
            return EncoderNotOpened;
        }
        if (const std::string why =
                trialFailure(d.format->oformat, d.codec->codec, width, height, fps, options, path);
            !why.empty())
        {
            av_dict_free(&unused);
            d.fail("The " + pair + " cannot be stored together as video: " + why, 0);
            d.release();
            return FormatRefusesEncoder;
        }
        d.pair = pair;
        d.codecId = d.codec->codec_id;
        if (av_dict_count(unused) > 0)
        {
            std::string keys;
            const AVDictionaryEntry* entry = nullptr;
            while ((entry = av_dict_get(unused, "", entry, AV_DICT_IGNORE_SUFFIX)))
                keys += (keys.empty() ? "" : ", ") + std::string(entry->key);
            VELTRANO_LOG(3, category, "Encoder options not used: " << keys);
        }
        av_dict_free(&unused);

        d.stream = avformat_new_stream(d.format, nullptr);
        d.frame = av_frame_alloc();
        d.packet = av_packet_alloc();
        if (!d.stream || !d.frame || !d.packet || avcodec_parameters_from_context(d.stream->codecpar, d.codec) < 0)
        {
            d.fail("Cannot set up the encoder '" + encoder + "'", 0);
            d.release();
            return EncoderNotOpened;
        }
        d.stream->time_base = d.codec->time_base;
        d.frame->format = AV_PIX_FMT_YUV420P;
        d.frame->width = width;
        d.frame->height = height;
        if (const int error = av_frame_get_buffer(d.frame, 0); error < 0)
        {
            d.fail("Cannot set up the encoder '" + encoder + "'", error);
            d.release();
            return EncoderNotOpened;
        }

        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        std::error_code error;
        if (!parent.empty())
            std::filesystem::create_directories(parent, error);
        if (!(d.format->oformat->flags & AVFMT_NOFILE))
        {
            if (const int error = d.openFile(); error < 0)
            {
                d.fail("Cannot write '" + path + "'", error);
                d.release();
                return FileNotWritten;
            }
        }
        if (const int error = avformat_write_header(d.format, nullptr); error < 0)
        {
            d.fail("Cannot write the header of '" + path + "'", error);
            d.release();
            return FileNotWritten;
        }
        d.started = true;
        d.ready = true;
        return Success;
    }

    bool VideoFileRecorder::ok() const
    {
        return m_impl->ready;
    }

    long long VideoFileRecorder::framesWritten() const
    {
        return m_impl->frames;
    }

    bool VideoFileRecorder::encodeFrame(const MemImage& image)
    {
        Impl& d = *m_impl;
        if (!d.ready)
            return false;
        const ImageDescriptor desc = image.descriptor();
        const AVPixelFormat source = packedPixelFormat(desc);
        if (source == AV_PIX_FMT_NONE)
            return false;
        d.scaler = sws_getCachedContext(d.scaler, desc.width, desc.height, source, d.codec->width, d.codec->height,
                                        AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP,
                                        nullptr, nullptr, nullptr);
        if (!d.scaler)
            return false;
        const size_t stride = static_cast<size_t>(desc.width) * static_cast<size_t>(desc.channels);
        const size_t bytes = stride * static_cast<size_t>(desc.height);
        d.padded.resize(bytes + 64);
        std::memcpy(d.padded.data(), image.rawPointer(), bytes);
        std::memset(d.padded.data() + bytes, 0, 64);
        if (av_frame_make_writable(d.frame) < 0)
            return false;
        const uint8_t* planes[4] = {d.padded.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
        sws_scale(d.scaler, planes, strides, 0, desc.height, d.frame->data, d.frame->linesize);
        d.frame->pts = d.frames;
        if (const int error = d.encode(d.frame); error < 0)
        {
            d.fail("Cannot write frame " + std::to_string(d.frames + 1) + " of '" + d.path + "'", error);
            return false;
        }
        ++d.frames;
        return true;
    }

    bool VideoFileRecorder::finalize()
    {
        Impl& d = *m_impl;
        if (d.ready)
        {
            d.flushed = true;
            if (const int error = d.encode(nullptr); error < 0)
                d.fail("Cannot write the last frames of '" + d.path + "'", error);
            else
            {
                d.ended = true;
                const int trailer = av_write_trailer(d.format);
                if (trailer < 0 || d.sink.error < 0)
                    d.fail("Cannot write the end of '" + d.path + "'", d.sink.error < 0 ? d.sink.error : trailer);
            }
        }
        if (!d.failure.empty())
            d.finishFailedFile();
        d.release();
        return d.failure.empty();
    }

    std::string VideoFileRecorder::failure() const
    {
        return m_impl->failure;
    }

    long long VideoFileRecorder::framesKept() const
    {
        return m_impl->kept;
    }

    void VideoFileRecorder::clear()
    {
        m_impl->release();
    }
} // namespace Veltrano::FFmpegHelper
