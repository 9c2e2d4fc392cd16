/*
 * Demuxes and decodes one video stream with FFmpeg and scales its frames into 8-bit images
 * supplied by the caller. The constructor opens input and decoder and settles rate and frame
 * count; after that decodeNext turns packets into frames, both for reading and for stepping
 * forward after a seek. The methods share a single AVFrame, so a decoded picture lasts only until
 * the next decode. The pending flag links seeking to reading: setPosition may leave the wanted
 * frame already decoded, and readNextFrameResized then converts it without decoding again.
 */
#include "Host/video/VideoCapture.h"

#include "Host/image/MemImage.h"
#include "Host/video/FrameScaler.h"
#include "Host/video/FfmpegError_p.h"
#include "Host/video/PackedPixelFormat_p.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Veltrano::FFmpegHelper
{
    // Owns the FFmpeg objects through raw pointers that start as null, so it can be destroyed at
    // whatever point the constructor throws.
    struct VideoCapture::Impl
    {
        AVFormatContext* format = nullptr;
        AVCodecContext* codec = nullptr;
        AVPacket* packet = nullptr;
        AVFrame* frame = nullptr;
        SwsContext* scaler = nullptr;
        int streamIndex = -1;
        int frames = 0;
        double rate = 0.0;
        double lastTime = 0.0;
        int seeks = 0;
        bool draining = false;
        bool ended = false;
        // A frame decoded by a seek and not handed out yet.
        bool pending = false;

        ~Impl()
        {
            sws_freeContext(scaler);
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&codec);
            avformat_close_input(&format);
        }

        // Valid only once the constructor has found a stream; streamIndex is -1 before that.
        AVStream* stream() const { return format->streams[streamIndex]; }

        // In units of the stream's time base. Streams need not start at 0, so seek targets add
        // this value and reported times subtract it; an unknown start counts as 0.
        int64_t startTime() const
        {
            const int64_t start = stream()->start_time;
            return start == AV_NOPTS_VALUE ? 0 : start;
        }

        // Decodes the next frame into `frame`; false at the end.
        bool decodeNext()
        {
            for (;;)
            {
                // Asking the decoder first matters: one packet may yield several frames, and
                // EAGAIN means it has room for the next packet, so the sends below are not refused
                // for a full decoder.
                const int received = avcodec_receive_frame(codec, frame);
                if (received == 0)
                    return true;
                // A decoding error ends the reading just as the end of the stream does; only
                // EAGAIN goes on to fetch more input.
                if (received == AVERROR_EOF || (received != AVERROR(EAGAIN)))
                {
                    ended = true;
                    return false;
                }
                if (draining)
                {
                    ended = true;
                    return false;
                }
                const int read = av_read_frame(format, packet);
                if (read < 0)
                {
                    // The end of the packets: the decoder hands out what it still holds.
                    draining = true;
                    // A null packet puts the decoder into draining mode. It then accepts no more
                    // packets until it is flushed, which is why draining is cleared only next to
                    // avcodec_flush_buffers.
                    avcodec_send_packet(codec, nullptr);
                    continue;
                }
                if (packet->stream_index == streamIndex)
                    avcodec_send_packet(codec, packet);
                // The packet is reused for every read, so its data is released here even when it
                // belonged to another stream.
                av_packet_unref(packet);
            }
        }

        // Seconds from the stream's start; 0 for a frame without a time stamp. With a time base of
        // 1/1000, a start of 500 and a stamp of 900 the result is 0.4.
        double frameTime() const
        {
            const int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE)
                return 0.0;
            return static_cast<double>(pts - startTime()) * av_q2d(stream()->time_base);
        }

        // Needs an opened decoder. The flush drops frames decoded from the old position, and the
        // flags are reset with it so that decodeNext reads packets again.
        void rewind()
        {
            avformat_seek_file(format, streamIndex, INT64_MIN, startTime(), startTime(), AVSEEK_FLAG_BACKWARD);
            avcodec_flush_buffers(codec);
            draining = false;
            ended = false;
            pending = false;
        }
    };

    // A throw here still runs the destructor of Impl, because m_impl is already constructed, so
    // whatever was opened is released.
    VideoCapture::VideoCapture(const std::string& path, bool, int) : m_impl(std::make_unique<Impl>())
    {
        Impl& d = *m_impl;
        int result = avformat_open_input(&d.format, path.c_str(), nullptr, nullptr);
        if (result < 0)
            throw std::runtime_error("Cannot open '" + path + "': " + errorText(result));
        result = avformat_find_stream_info(d.format, nullptr);
        if (result < 0)
            throw std::runtime_error("Cannot read the streams of '" + path + "': " + errorText(result));
        const AVCodec* decoder = nullptr;
        d.streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (d.streamIndex < 0 || !decoder)
            throw std::runtime_error("No video stream with a decoder in '" + path +
                                     "': " + errorText(d.streamIndex < 0 ? d.streamIndex : AVERROR_DECODER_NOT_FOUND));
        d.codec = avcodec_alloc_context3(decoder);
        d.packet = av_packet_alloc();
        d.frame = av_frame_alloc();
        if (!d.codec || !d.packet || !d.frame)
            throw std::runtime_error("Out of memory opening '" + path + "'");
        avcodec_parameters_to_context(d.codec, d.stream()->codecpar);
        d.codec->thread_count = 1;
        result = avcodec_open2(d.codec, decoder, nullptr);
        if (result < 0)
            throw std::runtime_error("Cannot open the decoder of '" + path + "': " + errorText(result));

        const AVRational rate = d.stream()->avg_frame_rate;
        // A rate of 0 stands for unknown and makes setPosition count frames instead of computing a
        // time.
        d.rate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
        if (d.stream()->nb_frames > 0)
            d.frames = static_cast<int>(d.stream()->nb_frames);
        else
        {
            // Counting only demuxes and decodes nothing, but it uses up the whole input, hence the
            // rewind afterwards. The decoder has to be open by then, since rewind flushes it.
            while (av_read_frame(d.format, d.packet) >= 0)
            {
                if (d.packet->stream_index == d.streamIndex)
                    ++d.frames;
                av_packet_unref(d.packet);
            }
            d.rewind();
        }
    }

    // Defined here because unique_ptr needs the complete Impl to delete it.
    VideoCapture::~VideoCapture() = default;

    // The size of the decoded video, independent of the image size given to readNextFrameResized.
    int VideoCapture::width() const
    {
        return m_impl->codec->width;
    }

    int VideoCapture::height() const
    {
        return m_impl->codec->height;
    }

    double VideoCapture::fps() const
    {
        return m_impl->rate;
    }

    int VideoCapture::numFrames() const
    {
        return m_impl->frames;
    }

    double VideoCapture::lastTimestamp() const
    {
        return m_impl->lastTime;
    }

    int VideoCapture::setPositionCalls() const
    {
        return m_impl->seeks;
    }

    bool VideoCapture::setPosition(int index)
    {
        Impl& d = *m_impl;
        // Counted before the checks, so refused and failed calls are included.
        ++d.seeks;
        if (index < 0)
            return false;
        if (d.rate <= 0.0)
        {
            // Without a rate a frame's time is unknown: decode from the start and count.
            d.rewind();
            // Decodes and drops frames 0 to index - 1. Nothing is left pending: the next read
            // decodes frame `index` itself.
            for (int i = 0; i < index; ++i)
                if (!d.decodeNext())
                    return false;
            return true;
        }
        const AVRational timeBase = d.stream()->time_base;
        const double seconds = index / d.rate;
        // At 30 frames per second and a time base of 1/1000, frame 10 lies at 0.3333 s, so target
        // is start + 333 and slack is 16. Frame 9 at 300 gives 316 and is passed over; frame 10 at
        // 333 is accepted.
        const int64_t target = d.startTime() + static_cast<int64_t>(std::llround(seconds / av_q2d(timeBase)));
        // Half a frame of slack: a frame's time stamp may be rounded in the container's time base.
        const int64_t slack = static_cast<int64_t>(0.5 / d.rate / av_q2d(timeBase));
        // With target as the upper limit the seek lands at or before the wanted frame, which
        // decoding forward can then reach. If the seek fails, decoding starts from the beginning
        // instead.
        if (avformat_seek_file(d.format, d.streamIndex, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD) < 0)
            d.rewind();
        avcodec_flush_buffers(d.codec);
        d.draining = false;
        d.ended = false;
        d.pending = false;
        while (d.decodeNext())
        {
            const int64_t pts = d.frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE || pts + slack >= target)
            {
                // The wanted frame is already in `frame`; without this flag the next read would
                // decode past it.
                d.pending = true;
                return true;
            }
        }
        return false;
    }

    bool VideoCapture::readNextFrameResized(MemImage& image)
    {
        Impl& d = *m_impl;
        const ImageDescriptor desc = image.descriptor();
        // Checked before anything is decoded, so an unsuitable image does not cost a frame.
        const AVPixelFormat target = packedPixelFormat(desc);
        if (target == AV_PIX_FMT_NONE)
            return false;
        if (d.pending)
            d.pending = false;
        else if (!d.decodeNext())
            return false;
        // The result must replace the stored pointer, even when null: the call may have freed the
        // old context, which the destructor would otherwise free again.
        d.scaler = cachedFrameScaler(d.scaler, *d.frame, desc.width, desc.height, target, SWS_BILINEAR);
        if (!d.scaler)
            return false;
        uint8_t* planes[4] = {static_cast<uint8_t*>(image.rawPointer()), nullptr, nullptr, nullptr};
        // Rows are written without padding: 640 pixels of RGB take 1920 bytes.
        const int strides[4] = {desc.width * desc.channels, 0, 0, 0};
        // Readers hand over images they never cleared: a picture the scaler did not write in full is no frame.
        if (sws_scale(d.scaler, d.frame->data, d.frame->linesize, 0, d.frame->height, planes, strides) != desc.height)
            return false;
        // Set only after a complete conversion, so a failed read leaves the previous time in
        // place.
        d.lastTime = d.frameTime();
        return true;
    }
} // namespace Veltrano::FFmpegHelper
