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

#include <atomic>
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
        bool fileOpen = false;
        // The file was made by this recorder (and is removed when it failed).
        bool created = false;
        std::string path;
        // Why the file could not be written; empty while it could.
        std::string failure;

        // Sends a frame (null: the end) and writes every packet the encoder gives back; 0, or FFmpeg's error.
        // The muxer writes through a buffer: a write that fails (a full disk) shows in its error once the
        // buffer is flushed, which is looked at after every packet.
        int encode(AVFrame* input)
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
                if (format->pb && format->pb->error < 0)
                    return format->pb->error;
            }
        }

        // The first failure of the file: told once (level 4), frames are refused from then on, and the file is
        // removed when it is closed.
        void fail(const std::string& what, int error)
        {
            ready = false;
            if (!failure.empty())
                return;
            failure = error < 0 ? what + ": " + errorText(error) : what;
            VELTRANO_LOG(4, category, failure);
        }

        // Closes the file; its close is its last write. A file that failed is removed: it is cut short or lacks
        // its end, and nothing may stand under its name as if it were a recording.
        void closeFile()
        {
            if (format && fileOpen)
            {
                avio_flush(format->pb);
                if (format->pb->error < 0)
                    fail("Cannot write '" + path + "'", format->pb->error);
                const int closed = avio_closep(&format->pb);
                if (closed < 0)
                    fail("Cannot close '" + path + "'", closed);
            }
            fileOpen = false;
            if (created && !failure.empty())
            {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
            created = false;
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

        auto open = [&](const AVCodec* candidate, AVDictionary** unused) -> bool {
            avcodec_free_context(&d.codec);
            d.codec = avcodec_alloc_context3(candidate);
            if (!d.codec)
                return false;
            d.codec->width = width;
            d.codec->height = height;
            d.codec->time_base = AVRational{1, fps};
            d.codec->framerate = AVRational{fps, 1};
            d.codec->pix_fmt = AV_PIX_FMT_YUV420P;
            if (d.format->oformat->flags & AVFMT_GLOBALHEADER)
                d.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            AVDictionary* dictionary = nullptr;
            for (const auto& [key, value] : options)
                av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
            const bool opened = avcodec_open2(d.codec, candidate, &dictionary) >= 0;
            av_dict_free(unused);
            *unused = dictionary;
            return opened;
        };

        AVDictionary* unused = nullptr;
        bool opened = open(codec, &unused);
        if (!opened && isHardwareEncoder(encoder))
        {
            if (const char* fallback = softwareEncoderFor(codec->id))
            {
                if (const AVCodec* software = avcodec_find_encoder_by_name(fallback))
                {
                    VELTRANO_LOG(3, category,
                                 "Encoder '" << encoder << "' cannot be opened here, using '" << fallback << "'");
                    opened = open(software, &unused);
                }
            }
        }
        if (!opened)
        {
            av_dict_free(&unused);
            d.fail("Cannot open encoder '" + encoder + "'", 0);
            d.release();
            return EncoderNotOpened;
        }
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
            if (const int error = avio_open(&d.format->pb, path.c_str(), AVIO_FLAG_WRITE); error < 0)
            {
                d.fail("Cannot write '" + path + "'", error);
                d.release();
                return FileNotWritten;
            }
            d.fileOpen = true;
            d.created = true;
        }
        if (const int error = avformat_write_header(d.format, nullptr); error < 0)
        {
            d.fail("Cannot write the header of '" + path + "'", error);
            d.release();
            return FileNotWritten;
        }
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
            if (const int error = d.encode(nullptr); error < 0)
                d.fail("Cannot write the last frames of '" + d.path + "'", error);
            else if (const int ended = av_write_trailer(d.format); ended < 0)
                d.fail("Cannot write the end of '" + d.path + "'", ended);
        }
        d.release();
        return d.failure.empty();
    }

    std::string VideoFileRecorder::failure() const
    {
        return m_impl->failure;
    }

    void VideoFileRecorder::clear()
    {
        m_impl->release();
    }
} // namespace Veltrano::FFmpegHelper
