// The decode thread owns the FFmpeg context and the converter. Locks: the queue mutex for the queue and the
// flags, the size mutex for the detected size, the statistics mutex for the records and estimates; only the
// size change nests (size mutex, then queue mutex); the log limiters lock only themselves. Invalid messages are
// dropped as they are fed; they, and messages that arrive while no decoder is open, count in no statistics.
#include "Stream/video/VideoDecoder.h"
#include "Stream/video/VideoDecoder_p.h"

#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Host/core/LogSource.h"
#include "Host/gl/ContextManager.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/video/FrameScaler.h"
#include "Stream/video/FfmpegLog.h"
#include "Stream/video/VideoPacketHeader.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "Stream.VideoDecoder";
        // The kinds of the lines an opening writes when it follows another.
        constexpr std::string_view kReopenings = "decoder reopenings";
        constexpr std::string_view kCodecSwitches = "decoder openings for another codec id";

        std::mutex g_nameOverrideMutex;
        std::map<int, std::string> g_nameOverrides;  // guarded by g_nameOverrideMutex

        void freeFrameAndPacket(AVFrame*& frame, AVPacket*& packet)
        {
            if (frame)
                av_frame_free(&frame);
            if (packet)
                av_packet_free(&packet);
        }

        // Annex B start codes: calls `unit` with the byte after each "00 00 01" (the unit's header) until it
        // answers a decision.
        template <typename F> std::optional<bool> forEachStartCode(const uint8_t* data, size_t size, F unit)
        {
            for (size_t i = 0; i + 3 < size; ++i)
            {
                if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
                    continue;
                if (const std::optional<bool> decided = unit(data[i + 3]))
                    return decided;
                i += 2;
            }
            return std::nullopt;
        }

        // AV1 in the low-overhead format: a sequence of OBUs, each with its size field.
        bool av1HasSequenceHeader(const uint8_t* data, size_t size)
        {
            size_t at = 0;
            while (at < size)
            {
                const uint8_t header = data[at];
                const int type = (header >> 3) & 0x0F;
                const bool extension = (header & 0x04) != 0;
                const bool hasSize = (header & 0x02) != 0;
                if (type == 1)
                    return true;
                at += extension ? 2 : 1;
                if (!hasSize)
                    return false;  // the OBU runs to the end of the data
                uint64_t obuSize = 0;
                for (int shift = 0; shift < 56; shift += 7)
                {
                    if (at >= size)
                        return false;
                    const uint8_t byte = data[at++];
                    obuSize |= static_cast<uint64_t>(byte & 0x7F) << shift;
                    if (!(byte & 0x80))
                        break;
                }
                if (obuSize > size - std::min(at, size))
                    return false;
                at += static_cast<size_t>(obuSize);
            }
            return false;
        }

        int64_t nowMs()
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }
    }

    std::string FFmpegResultMessage(int result)
    {
        if (result == AVERROR(EAGAIN))
            return "output is not available";
        if (result == AVERROR(EINVAL))
            return " codec not opened, or it is an encoder > ";
        if (result == AVERROR_EOF)
            return "the VideoDecoder has been fully flushed, and there will be no more output frames ";
        return "unknown result, code: " + std::to_string(result);
    }

    bool isKeyFramePayload(int codec, const uint8_t* data, size_t size)
    {
        if (!data || size == 0)
            return false;
        switch (codec)
        {
        case 2:
        case 3:
            // The first picture slice decides: IDR (5) or not (1 to 4).
            return forEachStartCode(data, size, [](uint8_t header) -> std::optional<bool> {
                       const int type = header & 0x1F;
                       if (type >= 1 && type <= 5)
                           return type == 5;
                       return std::nullopt;
                   })
                .value_or(false);
        case 4:
        case 5: return av1HasSequenceHeader(data, size);
        case 6:
            // The first VOP start code (B6); its next two bits are the coding type, 0 for intra.
            for (size_t i = 0; i + 4 < size; ++i)
                if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6)
                    return (data[i + 4] >> 6) == 0;
            return false;
        default:
            // The first picture slice decides: an IRAP picture (16 to 23) or not (0 to 15, 24 to 31).
            return forEachStartCode(data, size, [](uint8_t header) -> std::optional<bool> {
                       const int type = (header >> 1) & 0x3F;
                       if (type <= 31)
                           return type >= 16 && type <= 23;
                       return std::nullopt;
                   })
                .value_or(false);
        }
    }

    void VideoDecoderTesting::overrideDecoderName(int codec, std::optional<std::string> name)
    {
        std::lock_guard<std::mutex> lock(g_nameOverrideMutex);
        if (name)
            g_nameOverrides[codec] = *name;
        else
            g_nameOverrides.erase(codec);
    }

    void VideoDecoderTestAccess::decodeOnCallingThread(VideoDecoder& decoder, const ByteBuffer& message)
    {
        if (!decoder.m_codecContext && !decoder.initDecoder())
            return;
        bool restart = false;
        {
            std::lock_guard<std::mutex> lock(decoder.m_queueMutex);
            restart = decoder.m_restartRequested;
        }
        const auto [width, height] = decoder.detectedImageSize();
        if (restart && width > 0 && height > 0)
        {
            if (!decoder.initDecoder(kReopenings))
                return;
            std::lock_guard<std::mutex> lock(decoder.m_queueMutex);
            decoder.m_restartRequested = false;
        }
        decoder.decodeFrame(message);
    }

    bool VideoDecoderTestAccess::awaitIdle(VideoDecoder& decoder, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(decoder.m_queueMutex);
        ++decoder.m_idleWaiters;
        const bool idle = decoder.m_condition.wait_for(
            lock, bound, [&] { return decoder.m_decodeThreadIdle && decoder.m_queue.empty(); });
        --decoder.m_idleWaiters;
        return idle;
    }

    VideoDecoder::VideoDecoder() : m_log(kCategory, this, "servers")
    {
        // FFmpeg's decoders log through this callback, which keeps their floods down too.
        FfmpegLog::writeWholeLines();
    }

    VideoDecoder::~VideoDecoder()
    {
        stop();
        freeCodecContext();
        sws_freeContext(m_colorConverter);
        m_colorConverter = nullptr;
    }

    bool VideoDecoder::start()
    {
        if ((m_decodeThread && m_decodeThread->joinable()) || (m_statisticsThread && m_statisticsThread->joinable()))
            return false;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_stopRequested = false;
        }
        {
            std::lock_guard<std::mutex> lock(m_statisticsMutex);
            m_estimatedBytesPerSecond = 0;
            m_estimatedFps = 0.0;
            m_decodedInWindow = 0;
        }
        m_decodeThread = std::make_unique<std::thread>(&VideoDecoder::decodeLoop, this);
        m_statisticsThread = std::make_unique<std::thread>(&VideoDecoder::statsEstimationLoop, this);
        return true;
    }

    bool VideoDecoder::stop()
    {
        std::deque<QueuedMessage> dropped;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            dropped.swap(m_queue);
            m_queuedBytes = 0;
            m_takenThisSecond = 0;
            m_decodePace = 0;
            m_keyFrameGate.reset();
            m_stopRequested = true;
        }
        dropped.clear();
        m_condition.notify_all();
        if (m_decodeThread && m_decodeThread->joinable())
            m_decodeThread->join();
        if (m_statisticsThread && m_statisticsThread->joinable())
            m_statisticsThread->join();
        return true;
    }

    void VideoDecoder::feedByteBuffer(std::unique_ptr<ByteBuffer> message)
    {
        if (!message)
            return;
        // A hostile or damaged message must not be read beyond its end, nor take room in the queue.
        const std::optional<VideoPacketHeader> header = VideoPacketHeader::read(message->view());
        if (!header)
        {
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                if (m_stopRequested)
                    return;
            }
            m_log.log(4, "undecodable video packets",
                      "invalid video packet of " + std::to_string(message->size()) + " bytes, dropped");
            return;
        }
        const size_t cost = message->size() + kQueueOverheadPerMessage;

        enum class Notice { None, Dropping, Resuming } notice = Notice::None;
        uint64_t dropped = 0;
        bool wasEmpty = false;
        std::unique_ptr<ByteBuffer> discarded;  // released outside the lock
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_stopRequested)
                return;
            // An empty queue always takes the message, however large, so that a big key frame gets through.
            const bool room = m_queue.empty() ||
                              (m_queuedBytes + cost <= kQueueBytes &&
                               m_queue.size() < std::max(m_decodePace, kQueueMinMessages));
            // Only a drop that waits for a key frame reads the payload, and only when the key frame would fit.
            const KeyFrameGate::Step step = m_keyFrameGate.next(room, [&] {
                return isKeyFramePayload(header->codec, message->data() + VideoPacketHeader::kSize,
                                         static_cast<size_t>(header->payloadSize));
            });
            if (step == KeyFrameGate::Step::Take || step == KeyFrameGate::Step::Resume)
            {
                if (step == KeyFrameGate::Step::Resume)
                    notice = Notice::Resuming;
                wasEmpty = m_queue.empty();
                m_queuedBytes += cost;
                m_queue.push_back(QueuedMessage{std::move(message), cost});
            }
            else
            {
                // The pictures up to the next key frame depend on this one: they go too.
                // Told every time: the log's repeat limit keeps the sender's pace from deciding how often.
                if (step == KeyFrameGate::Step::StartDropping)
                    notice = Notice::Dropping;
                ++m_droppedPackets;
                discarded = std::move(message);
            }
            dropped = m_droppedPackets;
        }
        discarded.reset();
        if (notice == Notice::Dropping)
            m_log.log(3, "packet drops",
                      "Video packets come faster than they are decoded: dropping packets up to the next key frame (" +
                          std::to_string(dropped) + " dropped so far)");
        else if (notice == Notice::Resuming)
            m_log.log(2, "decoding resumes",
                      "Decoding resumes at a key frame (" + std::to_string(dropped) + " packets dropped so far)");
        // The decode thread waits only while the queue is empty, so only the first message of a backlog needs
        // to wake it. All, not one: the statistics thread waits on the same condition for its stop request.
        if (wasEmpty)
            m_condition.notify_all();
    }

    uint64_t VideoDecoder::droppedPackets() const
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return m_droppedPackets;
    }

    void VideoDecoder::setUseHardwareAcceleration(bool use)
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_useHardwareAcceleration = use;
    }

    bool VideoDecoder::useHardwareAcceleration() const
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return m_useHardwareAcceleration;
    }

    bool VideoDecoder::hardwareAccelerationUsed() const
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return m_hardwareAccelerationUsed;
    }

    uint64_t VideoDecoder::estimatedBytesPerSeconds() const
    {
        std::lock_guard<std::mutex> lock(m_statisticsMutex);
        return m_estimatedBytesPerSecond;
    }

    double VideoDecoder::estimatedFPS() const
    {
        std::lock_guard<std::mutex> lock(m_statisticsMutex);
        return m_estimatedFps;
    }

    std::pair<int, int> VideoDecoder::detectedImageSize() const
    {
        std::lock_guard<std::mutex> lock(m_sizeMutex);
        return {m_width, m_height};
    }

    void VideoDecoder::restartDecoder()
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_restartRequested = true;
    }

    void VideoDecoder::restartWithoutHardwareAcceleration()
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (!m_hardwareAccelerationUsed)
                return;
            m_useHardwareAcceleration = false;
            m_hardwareAccelerationUsed = false;
        }
        VELTRANO_LOG(2, kCategory, "Decoding failed! retrying without hardware acceleration");
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_restartRequested = true;
    }

    std::string VideoDecoder::decoderName(int codec, bool useHardwareAcceleration) const
    {
        {
            std::lock_guard<std::mutex> lock(g_nameOverrideMutex);
            auto it = g_nameOverrides.find(codec);
            if (it != g_nameOverrides.end())
                return it->second;
        }
        switch (codec)
        {
        case 2:
        case 3: return "h264";
        // FFmpeg's "av1" decodes only on a hardware device; without one, the software AV1 decoder is used.
        case 4:
        case 5: return useHardwareAcceleration ? "av1" : "libaom-av1";
        case 6: return "mpeg4";
        default: return "hevc";
        }
    }

    void VideoDecoder::freeCodecContext()
    {
        if (m_codecContext)
            avcodec_free_context(&m_codecContext);
    }

    void VideoDecoder::decodeLoop()
    {
        GL::ContextManager::get().ensureLocalContext();
        if (!initDecoder())
        {
            freeCodecContext();
            return;
        }
        for (;;)
        {
            std::unique_ptr<ByteBuffer> message;
            bool restart = false;
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                if (m_queue.empty() && !m_stopRequested)
                {
                    m_decodeThreadIdle = true;
                    // Nobody else waits for this: the statistics thread is not woken for it.
                    if (m_idleWaiters > 0)
                        m_condition.notify_all();
                }
                m_condition.wait(lock, [this] { return !m_queue.empty() || m_stopRequested; });
                m_decodeThreadIdle = false;
                if (m_stopRequested)
                {
                    lock.unlock();
                    freeCodecContext();
                    return;
                }
                message = std::move(m_queue.front().message);
                m_queuedBytes -= m_queue.front().cost;
                m_queue.pop_front();
                ++m_takenThisSecond;
                restart = m_restartRequested;
            }
            if (restart)
            {
                const auto [width, height] = detectedImageSize();
                if (width > 0 && height > 0)
                {
                    if (!initDecoder(kReopenings))
                    {
                        freeCodecContext();
                        return;
                    }
                    std::lock_guard<std::mutex> lock(m_queueMutex);
                    m_restartRequested = false;
                }
            }
            if (message)
                decodeFrame(*message);
        }
    }

    bool VideoDecoder::initDecoder(std::string_view reopening)
    {
        freeCodecContext();
        bool wish = false;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            wish = m_useHardwareAcceleration;
            m_hardwareAccelerationUsed = false;
        }

        // The device comes first: whether one is attached decides the AV1 decoder's name.
        const bool deviceWanted = wish && m_codec <= 5;
        AVBufferRef* device = nullptr;
        if (deviceWanted && av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0)
            device = nullptr;
        const std::string name = decoderName(m_codec, device != nullptr);
        int width = 0, height = 0;
        {
            std::lock_guard<std::mutex> lock(m_sizeMutex);
            width = m_width;
            height = m_height;
        }
        const std::string configuring =
            fmt::format("[Client] Configuring VideoDecoder to: {}x{} | codec decoder: {}", width, height, name);

        // A sender that changes the codec id (or the picture size) with every packet reopens the decoder each
        // time: the configuration line of such an opening goes to the log under its kind, and the opening's
        // other lines follow it or stay out with it.
        bool lines = true;
        if (!reopening.empty())
            lines = m_log.log(2, reopening, configuring);
        else
            VELTRANO_LOG(2, kCategory, configuring);
        if (lines && deviceWanted)
            VELTRANO_LOG(2, kCategory, "Requesting hardware acceleration");
        if (device && lines)
        {
            VELTRANO_LOG(2, kCategory,
                         "Using '" << av_hwdevice_get_type_name(AV_HWDEVICE_TYPE_CUDA)
                                   << "' hardware acceleration for decoding");
            VELTRANO_LOG(3, kCategory,
                         "Current build does NOT support CUDA based color conversion! Thus, hardware "
                         "acceleration is slowed by downloading the frame to RAM.");
        }
        else if (deviceWanted && !device)
            m_log.log(3, "openings without a hardware device",
                      "Could not find any device for hardware acceleration, reverting to CPU based decoding");
        if (lines && wish && m_codec > 5)
            VELTRANO_LOG(2, kCategory, "Hardware acceleration is not supported for '" << name << "'. Option ignored!");

        const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
        if (!codec)
        {
            av_buffer_unref(&device);
            m_log.log(4, "decoders that could not be opened", "Invalid VideoDecoder, aborting");
            return false;
        }
        m_codecContext = avcodec_alloc_context3(codec);
        if (!m_codecContext)
        {
            av_buffer_unref(&device);
            m_log.log(4, "decoders that could not be opened", "Invalid VideoDecoder, aborting");
            return false;
        }
        if (device)
        {
            m_codecContext->hw_device_ctx = device;  // the context takes this reference
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_hardwareAccelerationUsed = true;
        }
        if (avcodec_open2(m_codecContext, codec, nullptr) < 0)
        {
            m_log.log(4, "decoders that could not be opened", "Invalid VideoDecoder, aborting");
            return false;
        }
        return true;
    }

    void VideoDecoder::decodeFrame(const ByteBuffer& message)
    {
        LoggingTimer::ScopedTimer timer(m_timer, 10000);

        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = nullptr;
        if (!frame)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets", "failed to allocate frame");
            return;
        }
        packet = av_packet_alloc();
        if (!packet)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets", "failed to allocate packet");
            return;
        }

        // A hostile or damaged message must not be read beyond its end, nor count as a received frame.
        const std::optional<VideoPacketHeader> header = VideoPacketHeader::read(message.view());
        if (!header)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets",
                      "invalid video packet of " + std::to_string(message.size()) + " bytes, dropped");
            return;
        }

        if (header->codec != m_codec)
        {
            m_codec = header->codec;
            if (!initDecoder(kCodecSwitches))
            {
                av_frame_free(&frame);
                av_packet_free(&packet);
                return;
            }
        }
        // After a failed opening nothing is open until a packet of another id opens one: a packet handed to
        // a missing or unopened context would crash or fail inside FFmpeg.
        if (!m_codecContext || !avcodec_is_open(m_codecContext))
        {
            av_frame_free(&frame);
            av_packet_free(&packet);
            VELTRANO_LOG(1, kCategory, "no open VideoDecoder, packet dropped");
            return;
        }

        std::optional<int32_t> gapFrom;
        {
            std::lock_guard<std::mutex> lock(m_statisticsMutex);
            m_statistics.push_back(PacketStatistics{header->frameId, header->senderTimeMs, nowMs(),
                                                    static_cast<uint64_t>(message.size())});
            // Computed wide: a hostile id of INT32_MAX after INT32_MAX must not overflow.
            if (static_cast<int64_t>(header->frameId) != static_cast<int64_t>(m_lastFrameId) + 1)
                gapFrom = m_lastFrameId;
            m_lastFrameId = header->frameId;
        }
        if (gapFrom)
            m_log.log(4, "gaps in frame ids",
                      "Gap in frame ids: " + std::to_string(*gapFrom) + " -> " + std::to_string(header->frameId));

        // FFmpeg reads up to 64 bytes past the data, which must be zero: the payload goes into a padded packet.
        if (av_new_packet(packet, header->payloadSize) < 0)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets", "failed to allocate packet");
            return;
        }
        if (header->payloadSize > 0)
            std::memcpy(packet->data, message.data() + VideoPacketHeader::kSize,
                        static_cast<size_t>(header->payloadSize));

        int result = avcodec_send_packet(m_codecContext, packet);
        if (result != 0)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets", "failed on avcodec_send_packet, " + FFmpegResultMessage(result));
            restartWithoutHardwareAcceleration();
            return;
        }
        result = avcodec_receive_frame(m_codecContext, frame);
        if (result != 0)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets",
                      "failed on avcodec_receive_frame, " + FFmpegResultMessage(result));
            restartWithoutHardwareAcceleration();
            return;
        }

        if (hardwareAccelerationUsed())
        {
            AVFrame* hostFrame = av_frame_alloc();
            const int transfer = hostFrame ? av_hwframe_transfer_data(hostFrame, frame, 0) : AVERROR(ENOMEM);
            if (transfer < 0)
            {
                av_frame_free(&hostFrame);
                freeFrameAndPacket(frame, packet);
                m_log.log(4, "undecodable video packets",
                          "Error while transferring frame device to host, Error code: " + std::to_string(transfer));
                return;
            }
            av_frame_free(&frame);
            frame = hostFrame;
        }

        const int width = frame->width;
        const int height = frame->height;
        // Every pixel is written by the conversion, so the block is not cleared first.
        std::unique_ptr<TypedImage<unsigned char>> memory =
            TypedImage<unsigned char>::createUninitialised(ImageDescriptor(PixelType::UByte, width, height, 1, 3));
        m_colorConverter =
            FFmpegHelper::cachedFrameScaler(m_colorConverter, *frame, width, height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR);
        if (!memory->pointer() || !m_colorConverter)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets", "Cannot initialize the color conversion context");
            return;
        }
        uint8_t* targetPlanes[1] = {memory->pointer()};
        const int targetStrides[1] = {width * 3};
        if (sws_scale(m_colorConverter, frame->data, frame->linesize, 0, height, targetPlanes, targetStrides) != height)
        {
            freeFrameAndPacket(frame, packet);
            m_log.log(4, "undecodable video packets", "Cannot convert the decoded picture");
            return;
        }
        auto image = std::make_shared<SharedImage>(std::move(memory));

        {
            std::lock_guard<std::mutex> sizeLock(m_sizeMutex);
            if (header->width != m_width || header->height != m_height)
            {
                m_width = header->width;
                m_height = header->height;
                std::lock_guard<std::mutex> queueLock(m_queueMutex);
                m_restartRequested = true;
            }
        }

        av_frame_free(&frame);
        av_packet_free(&packet);
        {
            std::lock_guard<std::mutex> lock(m_statisticsMutex);
            ++m_decodedInWindow;
        }
        timer.end();
        signalDecodedImage.emitSignal(std::move(image));
    }

    void VideoDecoder::setTick(std::function<void(std::chrono::steady_clock::time_point)> tick)
    {
        m_tick = std::move(tick);
    }

    void VideoDecoder::setLogOwner(const LogSource& owner)
    {
        m_log.follow(owner);
    }

    void VideoDecoder::statsEstimationLoop()
    {
        for (;;)
        {
            // Fifteen steps of 200 ms, each ending early on a stop request; the deadlines are absolute, so a
            // wake-up for a fed message does not stretch the window.
            const auto windowStart = std::chrono::steady_clock::now();
            for (int step = 1; step <= m_statisticsWindowSeconds * 5; ++step)
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                if (m_condition.wait_until(lock, windowStart + step * std::chrono::milliseconds(200),
                                           [this] { return m_stopRequested; }))
                    return;
                if (step % 5 == 0)
                {
                    m_decodePace = m_takenThisSecond;
                    m_takenThisSecond = 0;
                }
                lock.unlock();
                if (m_tick)
                    m_tick(std::chrono::steady_clock::now());
            }
            std::lock_guard<std::mutex> lock(m_statisticsMutex);
            uint64_t bytes = 0;
            for (const PacketStatistics& record : m_statistics)
                bytes += record.messageSize;
            const auto window = static_cast<uint64_t>(m_statisticsWindowSeconds > 0 ? m_statisticsWindowSeconds : 0);
            m_estimatedBytesPerSecond = window > 0 ? bytes / window : 0;
            // The rate shown is of pictures decoded: packets that did not decode are no frames.
            m_estimatedFps = window > 0 ? static_cast<double>(m_decodedInWindow) / static_cast<double>(window) : 0.0;
            m_statistics.clear();
            m_decodedInWindow = 0;
        }
    }
}
