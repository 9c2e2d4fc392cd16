// The encoder thread owns the FFmpeg context and the colour converter; producers touch only the mailbox and
// the flags, under m_mutex. The context is opened once per run and reopened on a size or channel change or a
// restart request; a context left unopened by a failed opening is freed when the thread ends.
#include "Stream/video/VideoEncoder.h"

#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Host/image/MemImage.h"
#include "Host/thread/ThreadName.h"
#include "Stream/video/FfmpegLog.h"
#include "Stream/video/VideoPacketHeader.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cassert>
#include <chrono>
#include <cstring>
#include <optional>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "Stream.VideoEncoder";

        // Frees what exists and reports the failure of one image; the caller then returns no packet.
        void onFailEncoding(AVFrame*& frame, AVPacket*& packet, const std::string& message)
        {
            // Both pointers come in by reference and the FFmpeg calls set them to null, so the
            // caller is left with no dangling pointer. Either may still be null when the failure
            // comes before its allocation.
            if (frame)
                av_frame_free(&frame);
            if (packet)
                av_packet_free(&packet);
            VELTRANO_LOG(4, kCategory, message);
        }

        // Does not stop the opening: tryCodec() goes on with the options set so far, so whatever
        // the preset would have chosen stays at the encoder's default.
        void warnUnknownPreset(int preset, const std::string& name)
        {
            VELTRANO_LOG(3, kCategory, "Unknown Preset level: " << preset << " for codec: " << name);
        }

        // Whether the encoder takes RGB with a filler byte as it is.
        bool acceptsRgb0(const AVCodec* codec)
        {
            // An encoder without a format list counts as not taking RGB0, which sends its images
            // through the colour converter. A list that exists ends with AV_PIX_FMT_NONE.
            if (!codec->pix_fmts)
                return false;
            for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
                if (*f == AV_PIX_FMT_RGB0)
                    return true;
            return false;
        }
    }

    VideoEncoder::VideoEncoder(Callback callback)
    {
        // Checked on the parameter because m_callback receives a lambda, which is never empty even
        // when the callback inside it is. The lambda drops the key frame flag that the
        // two-argument callback has no place for.
        assert(callback && "VideoEncoder needs a callback");
        m_callback = [callback = std::move(callback)](std::unique_ptr<ByteBuffer> packet, bool reinitialised, bool) {
            callback(std::move(packet), reinitialised);
        };
    }

    VideoEncoder::VideoEncoder(KeyFrameCallback callback) : m_callback(std::move(callback))
    {
        // Here the member is checked, since the parameter has already been moved from.
        assert(m_callback && "VideoEncoder needs a callback");
    }

    VideoEncoder::~VideoEncoder()
    {
        // Has to come first: it joins the encoder thread, which uses the context and the converter
        // freed below.
        stop();
        // A thread that ended by itself leaves nothing; one stopped by stop() freed its context. What remains
        // is the converter, and a context left by a run that never reached its end.
        freeCodecContext();
        sws_freeContext(m_colorConverter);
        m_colorConverter = nullptr;
    }

    bool VideoEncoder::start(Codec codec, int fps, Preset preset, bool tellFirstOpening)
    {
        // A thread that ended by itself after a failed opening is still joinable, so start() keeps
        // returning false until stop() has joined it.
        if (m_thread.joinable())
            return false;
        // These four are written without the lock because no encoder thread exists at this point;
        // creating the thread below makes them visible to it.
        m_tellFirstOpening = tellFirstOpening;
        m_codec = codec;
        m_fps = fps;
        m_preset = preset;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopRequested = false;
            // An image left from before this start is discarded. The restart flag makes the first
            // image open a context even when its size and channels equal those of the previous
            // run, whose context was freed at its end; without it encodeFrame() would find none. A
            // key frame request is not cleared and carries over.
            m_pendingImage.reset();
            m_restartRequested = true;
        }
        m_thread = std::thread([this] {
            LogOwner::Scope scope(m_logOwner);
            encodeLoop();
        });
        return true;
    }

    bool VideoEncoder::stop()
    {
        if (!m_thread.joinable())
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so that the encoder thread cannot miss it between testing its
            // wait condition and falling asleep.
            m_stopRequested = true;
        }
        m_condition.notify_all();
        // Waits for an encoding or a callback in progress, so no callback runs after stop()
        // returns. The callback runs on the thread being joined, so it must not call stop()
        // itself.
        m_thread.join();
        return true;
    }

    // Hands one image to the encoder thread through a mailbox that holds a single image: a newer
    // image replaces one not yet taken, so a slow encoder skips pictures instead of falling
    // behind. Unsuitable images are refused before the lock is taken and leave the mailbox as it
    // was.
    void VideoEncoder::feedFrame(std::unique_ptr<MemImage> image)
    {
        if (!image)
            return;
        if (image->slices() > 1)
        {
            VELTRANO_LOG(4, kCategory, "Images with multiple slices are not supported");
            return;
        }
        if (image->type() != PixelType::UByte)
        {
            VELTRANO_LOG(4, kCategory, "Only 8bit images are accepted");
            return;
        }
        if (image->channels() != 3 && image->channels() != 4)
        {
            VELTRANO_LOG(4, kCategory,
                         "number of channels of the image must be 3 or 4, provided number of channels: "
                             << image->channels());
            return;
        }
        std::unique_ptr<MemImage> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Must be read before the mailbox is emptied on the next line. Feed A, then B before
            // the thread takes A: A is dropped and the flag is false. Feed C after B was taken:
            // the flag is true.
            m_lastImageProcessed = !m_pendingImage;
            dropped = std::move(m_pendingImage);
            m_pendingImage = std::move(image);
        }
        m_condition.notify_one();
        // `dropped`, the older unencoded image, is freed here, outside the lock.
    }

    // Wakes nobody: the request waits for the next image the thread takes, which may be one
    // already in the mailbox. Several requests before that image cause one reopening.
    void VideoEncoder::restartEncoder()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_restartRequested = true;
    }

    // Like restartEncoder(), takes effect with the next image taken, but keeps the context open
    // and the frame ids running.
    void VideoEncoder::requestKeyFrame()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keyFrameRequested = true;
    }

    // Tells whether the mailbox was empty at the latest feedFrame(), that is, whether the image
    // before it had been taken. The answer does not change when the thread takes the latest image
    // afterwards.
    bool VideoEncoder::lastImageProcessed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastImageProcessed;
    }

    // These are FFmpeg's encoder names, and tryCodec() selects its options by comparing them. A
    // new codec needs an entry here and a branch there.
    std::string VideoEncoder::codecName(Codec codec)
    {
        switch (codec)
        {
        case HEVC_NVENC: return "hevc_nvenc";
        case HEVC_QSV: return "hevc_qsv";
        case H264_NVENC: return "h264_nvenc";
        case H264_QSV: return "h264_qsv";
        case AV1_NVENC: return "av1_nvenc";
        case AV1_AOM: return "libaom-av1";
        case MPEG4: return "mpeg4";
        }
        return "unknown";
    }

    std::vector<VideoEncoder::Codec> VideoEncoder::availableCodecs()
    {
        std::vector<Codec> codecs;
        std::vector<std::string> names;
        // Relies on the enumerators being consecutive from HEVC_NVENC to MPEG4; a codec outside
        // that range is not listed. A name that is found only shows that FFmpeg was built with the
        // encoder: opening it can still fail for lack of hardware.
        for (int id = HEVC_NVENC; id <= MPEG4; ++id)
        {
            const std::string name = codecName(static_cast<Codec>(id));
            if (avcodec_find_encoder_by_name(name.c_str()))
            {
                codecs.push_back(static_cast<Codec>(id));
                names.push_back(name);
            }
        }
        VELTRANO_LOG(1, kCategory, fmt::format("Available Encoders: {}", fmt::join(names, ", ")));
        return codecs;
    }

    void VideoEncoder::freeCodecContext()
    {
        if (m_codecContext)
            avcodec_free_context(&m_codecContext);
    }

    // Takes one image per round, reopens the encoder if needed, encodes and hands the packet to
    // the callback. The context is used on this thread alone during a run, and each way out of the
    // loop frees it.
    void VideoEncoder::encodeLoop()
    {
        Threading::setCurrentThreadName("VideoEncoder");
        bool firstOpening = true;
        for (;;)
        {
            std::unique_ptr<MemImage> image;
            bool reinitialise = false;
            bool forceKeyFrame = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this] { return m_pendingImage || m_stopRequested; });
                // Tested before the image is taken, so a stop wins over a waiting image, which
                // then stays unencoded. The lock is released first so that producers do not wait
                // while the context is freed.
                if (m_stopRequested)
                {
                    lock.unlock();
                    freeCodecContext();
                    return;
                }
                image = std::move(m_pendingImage);
                // Read and cleared with the image, so a restart asked for after this image applies to the next.
                reinitialise = m_restartRequested;
                m_restartRequested = false;
                forceKeyFrame = m_keyFrameRequested;
                m_keyFrameRequested = false;
            }

            // Stays -1 unless the channel count changes, and so also decides whether the change is
            // logged below.
            int previousChannels = -1;
            if (image->channels() != m_channels)
            {
                previousChannels = m_channels;
                m_channels = image->channels();
                reinitialise = true;
            }
            if (image->width() != m_width || image->height() != m_height)
            {
                m_width = image->width();
                m_height = image->height();
                reinitialise = true;
            }
            if (reinitialise)
            {
                // A new context starts with new timestamps. Id 0 also makes encodeFrame() ask for
                // an intra picture, and the ids in the packet headers start over with it.
                m_nextFrameId = 0;
                const std::string opening = fmt::format(
                    "[Server] Reconfiguring VideoEncoder to: {}x{} | num channels: {}", m_width, m_height, m_channels);
                const std::string_view kind =
                    firstOpening ? "encoder openings at the start of a run" : "encoder reopenings within a run";
                const bool told = !firstOpening || m_tellFirstOpening;
                firstOpening = false;
                // Held back: the opening's own lines (FFmpeg's too) stay out with it, its count stands for them.
                const bool report = told && m_log.log(2, kind, opening);
                if (report && previousChannels != -1)
                    VELTRANO_LOG(2, kCategory,
                                 "number of channels changed from " << previousChannels << " to " << m_channels);
                // Lives to the end of this block, so it covers initEncoder() and the clean-up
                // after a failure.
                std::optional<FfmpegLog::HeldLines> quiet;
                if (!report)
                    quiet.emplace();
                // A failed opening ends the thread, not only this image. feedFrame() still accepts
                // images afterwards, but nothing takes them until stop() and start() have been
                // called.
                if (!initEncoder(m_width, m_height, m_channels, report))
                {
                    if (report)
                        m_log.log(4, "encoder openings that failed", "Invalid VideoEncoder, aborting");
                    freeCodecContext();
                    return;
                }
            }

            bool keyFrame = false;
            std::unique_ptr<ByteBuffer> packet = encodeFrame(*image, forceKeyFrame, keyFrame);

            bool stopRequested = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Encoding can take a while, so the flag is read again: a packet finished after a
                // stop request is discarded instead of delivered.
                stopRequested = m_stopRequested;
            }
            if (stopRequested)
            {
                freeCodecContext();
                return;
            }
            // Called without m_mutex held, so the callback may itself call feedFrame(),
            // requestKeyFrame() or restartEncoder(). An image that failed to encode gives no
            // packet, and the loop goes on with the next one.
            if (packet)
                m_callback(std::move(packet), reinitialise, keyFrame);
        }
    }

    bool VideoEncoder::initEncoder(int width, int height, int channels, bool report)
    {
        freeCodecContext();
        const std::string name = codecName(m_codec);
        const bool opened = tryCodec(name, width, height, channels, report);
        if (opened && report)
            VELTRANO_LOG(2, kCategory, "using VideoEncoder '" << name << "'");
        return opened;
    }

    bool VideoEncoder::tryCodec(const std::string& name, int width, int height, int channels, bool report)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (!codec)
        {
            if (report)
                VELTRANO_LOG(1, kCategory, "could not find VideoEncoder: " << name);
            return false;
        }
        m_codecContext = avcodec_alloc_context3(codec);
        if (!m_codecContext)
            return false;
        m_codecContext->width = width;
        m_codecContext->height = height;
        // One tick is one frame, so the frame id serves directly as timestamp: at 25 fps, frame 50
        // stands for second 2.
        m_codecContext->time_base = AVRational{1, m_fps};
        m_codecContext->framerate = AVRational{m_fps, 1};
        // Asks for a key frame at least every 200 pictures, which is 8 seconds at 25 fps. The
        // minimum distance of 1 lets requested key frames follow each other closely.
        m_codecContext->gop_size = 200;
        m_codecContext->keyint_min = 1;
        // The QSV encoders take NV12 only. RGB with a filler byte goes in as it is only where the encoder takes
        // it; every other encoder gets planar YUV 4:2:0 from the converter (the software encoders offer no RGB).
        if (name == "hevc_qsv" || name == "h264_qsv")
            m_codecContext->pix_fmt = AV_PIX_FMT_NV12;
        else if (channels == 4 && acceptsRgb0(codec))
            m_codecContext->pix_fmt = AV_PIX_FMT_RGB0;
        else
            m_codecContext->pix_fmt = AV_PIX_FMT_YUV420P;

        AVDictionary* options = nullptr;
        const auto set = [&options](const char* key, const char* value) { av_dict_set(&options, key, value, 0); };
        const int preset = static_cast<int>(m_preset);
        // Zero delay matters beyond latency, since encodeFrame() expects a packet right after each
        // image. With forced-idr a requested intra picture becomes an IDR picture, from which a
        // decoder can start.
        if (name == "h264_nvenc")
        {
            set("preset", "llhq");
            set("profile", "main");
            set("delay", "0");
            set("zerolatency", "1");
            set("rc", "vbr");
            set("forced-idr", "1");
            switch (preset)
            {
            // Bits per second in units of 1048576: 2, 14 and 20 of them for the three presets.
            case LowLatency: set("b", "2097152"); break;
            case Balanced: set("b", "14680064"); break;
            case HighQuality: set("b", "20971520"); break;
            default:
                if (report)
                    warnUnknownPreset(preset, name);
            }
        }
        else if (name == "hevc_nvenc" || name == "av1_nvenc")
        {
            if (name == "hevc_nvenc")
                set("profile", "main");
            set("forced-idr", "1");
            // No bit rate is set here; two of the presets steer by constant quality instead, where
            // the lower number (9 against 29) gives the finer picture.
            switch (preset)
            {
            case LowLatency:
                set("preset", "ll");
                set("delay", "0");
                set("zerolatency", "1");
                break;
            case Balanced:
                set("preset", "llhq");
                set("cq", "29");
                set("delay", "0");
                set("zerolatency", "1");
                break;
            case HighQuality:
                set("preset", "fast");
                set("cq", "9");
                break;
            default:
                if (report)
                    warnUnknownPreset(preset, name);
            }
        }
        else if (name == "hevc_qsv" || name == "h264_qsv")
        {
            set("profile", "main");
            set("preset", "veryfast");
        }
        else if (name == "libaom-av1")
        {
            switch (preset)
            {
            case LowLatency: set("crf", "38"); break;
            case Balanced: set("crf", "30"); break;
            case HighQuality: set("crf", "20"); break;
            default: break;
            }
            // Relies on the presets being ordered from LowLatency to HighQuality. A value outside
            // that range gets neither crf nor usage.
            if (preset >= LowLatency && preset <= HighQuality)
                set("usage", "realtime");
        }
        else if (name == "mpeg4")
        {
            // A fixed quantiser: frames carry quality 0, so every picture is coded at qmin.
            m_codecContext->flags |= AV_CODEC_FLAG_QSCALE;
            switch (preset)
            {
            case Balanced: m_codecContext->qmin = 18; break;
            case HighQuality: m_codecContext->qmin = 3; break;
            // Covers LowLatency and also any unknown preset, which thus gets the coarsest
            // quantiser without a warning.
            default: m_codecContext->qmin = 29; break;
            }
        }
        else
        {
            // Reached by a codec that FFmpeg knows but that has no branch above. No option has
            // been set on this path, so there is no dictionary to free.
            if (report)
                VELTRANO_LOG(4, kCategory, "unsupported VideoEncoder: " << name);
            return false;
        }

        const int result = avcodec_open2(m_codecContext, codec, &options);
        // avcodec_open2() leaves the options it did not recognise in the dictionary, so it is
        // freed on success and failure alike, before the result is looked at.
        av_dict_free(&options);
        if (result < 0)
        {
            if (report)
                VELTRANO_LOG(4, kCategory,
                             "Could not use: "
                                 << name << " codec. Possible reasons: unsupported hardware, or faulty codec options");
            return false;
        }
        return true;
    }

    // Turns one image into one message of header and payload, or returns null after releasing what
    // it allocated. Needs an open context and m_width and m_height equal to the image's size,
    // which encodeLoop() sees to. `keyFrame` is written only on success.
    std::unique_ptr<ByteBuffer> VideoEncoder::encodeFrame(const MemImage& image, bool forceKeyFrame, bool& keyFrame)
    {
        LoggingTimer::ScopedTimer timer(m_timer, 10000);
        const AVPixelFormat format = m_codecContext->pix_fmt;

        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = nullptr;
        if (!frame)
        {
            onFailEncoding(frame, packet, "could not allocate frame");
            return nullptr;
        }
        packet = av_packet_alloc();
        if (!packet)
        {
            onFailEncoding(frame, packet, "could not allocate packet");
            return nullptr;
        }

        frame->width = m_width;
        frame->height = m_height;
        frame->format = format;
        frame->sample_aspect_ratio = AVRational{1, 1};
        frame->pts = m_nextFrameId;
        if (m_nextFrameId == 0 || m_nextFrameId == 1 || forceKeyFrame)
            frame->pict_type = AV_PICTURE_TYPE_I;
        // Size and format must be set before this call, which derives the planes and their strides
        // from them.
        if (av_frame_get_buffer(frame, 32) < 0)
        {
            onFailEncoding(frame, packet, "could not get ffmpeg frame buffer");
            return nullptr;
        }

        const int channels = image.channels();
        const auto* pixels = static_cast<const uint8_t*>(image.rawPointer());
        if (channels == 4 && format == AV_PIX_FMT_RGB0)
        {
            // Encoded straight from the image's memory. The frame keeps its own buffer reference, so freeing
            // the frame frees the plane it allocated and never the image.
            frame->data[0] = const_cast<uint8_t*>(pixels);
            // Replaces the stride of the allocated plane, which may be padded for alignment, with
            // that of the tightly packed image: 7680 bytes for a width of 1920.
            frame->linesize[0] = m_width * 4;
        }
        else if (channels == 3 || channels == 4)
        {
            const AVPixelFormat source = channels == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGB0;
            // Returns the same converter while sizes and formats stay the same and replaces it
            // otherwise, so the result must be stored back. Source and target size are equal: only
            // the pixel format changes.
            m_colorConverter = sws_getCachedContext(m_colorConverter, image.width(), image.height(), source, m_width,
                                                    m_height, format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            if (!m_colorConverter)
            {
                onFailEncoding(frame, packet, "Cannot initialize the color conversion context");
                return nullptr;
            }
            // A tightly packed image can end at a page boundary, where swscale's over-read of the last row
            // faults. All rows but the last are converted in place (an over-read there lands in the next row);
            // the last row follows as a second slice from a copy with a zeroed tail.
            const int stride = image.width() * channels;
            const int height = image.height();
            constexpr size_t kSwscaleTail = 64;
            // Refilled only when the row length changes; the copy below overwrites just the row,
            // so the tail stays zero.
            if (m_paddedSource.size() != size_t(stride) + kSwscaleTail)
                m_paddedSource.assign(size_t(stride) + kSwscaleTail, 0);
            // For 640x480 with 3 channels the stride is 1920, the buffer 1984 bytes, and the last
            // row starts at byte 919680. The casts keep the product from being computed in int.
            std::memcpy(m_paddedSource.data(), pixels + size_t(stride) * size_t(height - 1), size_t(stride));
            const int sourceStrides[1] = {stride};
            if (height > 1)
            {
                const uint8_t* body[1] = {pixels};
                // Slices must arrive from top to bottom without a gap: rows 0 to height - 2 here,
                // then the last. An image of one row skips this and consists of the last slice
                // alone.
                sws_scale(m_colorConverter, body, sourceStrides, 0, height - 1, frame->data, frame->linesize);
            }
            const uint8_t* lastRow[1] = {m_paddedSource.data()};
            // The source pointer is the start of the slice, not of the image, while the target is
            // the whole frame in both calls.
            sws_scale(m_colorConverter, lastRow, sourceStrides, height - 1, 1, frame->data, frame->linesize);
        }
        else
        {
            onFailEncoding(frame, packet, "wrong number of channels");
            return nullptr;
        }

        if (avcodec_send_frame(m_codecContext, frame) < 0)
        {
            onFailEncoding(frame, packet, "failed to send the frame to VideoEncoder");
            return nullptr;
        }
        // One packet is fetched per image, so an encoder that asks for more input first counts as
        // a failure for this image too.
        if (avcodec_receive_packet(m_codecContext, packet) < 0)
        {
            onFailEncoding(frame, packet, "failed to receive the packet from VideoEncoder");
            return nullptr;
        }

        // Taken after encoding, so the sender time in the header does not include the time spent
        // on it.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        VideoPacketHeader header;
        header.codec = m_codec;
        header.frameId = m_nextFrameId;
        header.senderTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        header.width = m_width;
        header.height = m_height;
        header.payloadSize = packet->size;
        auto message = std::make_unique<ByteBuffer>(VideoPacketHeader::kSize + static_cast<size_t>(packet->size));
        header.write(message->data());
        if (packet->size > 0)
            std::memcpy(message->data() + VideoPacketHeader::kSize, packet->data, static_cast<size_t>(packet->size));
        keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        // Advanced only once a message exists, so an image that failed leaves no gap in the ids a
        // receiver sees.
        ++m_nextFrameId;
        av_frame_free(&frame);
        av_packet_free(&packet);
        return message;
    }
}
