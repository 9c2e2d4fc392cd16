// Turns the packets of the video channel back into images. A receiver hands in every binary message with
// feedByteBuffer(); a decode thread takes them in order from an unbounded queue, (re)opens an FFmpeg decoder
// for the packet's codec id, decodes, converts to packed 8-bit RGB in a new SharedImage and emits it on
// signalDecodedImage. A statistics thread turns the received packets into byte-rate and frame-rate estimates
// over windows of 3 seconds.
//
// Threads: feedByteBuffer(), restartDecoder(), the hardware accessors and the estimate and size getters may be
// called from any thread. start(), stop() and the destructor are called from one controlling thread at a time,
// never from a slot of signalDecodedImage. The signal is emitted on the decode thread with no decoder lock
// held; connect to it before start().
#pragma once

#include "Host/core/LoggingTimer.h"
#include "Host/core/NotCopyable.h"
#include "Stream/core/Signal.h"
#include "Stream/video/PacketStatistics.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct AVCodecContext;
struct SwsContext;

namespace Veltrano
{
    class ByteBuffer;
    class SharedImage;

    class VideoDecoder : Utils::NotCopyable
    {
    public:
        // Every decoded image, emitted on the decode thread; the receiver owns what it keeps.
        SignalImpl<false, std::shared_ptr<SharedImage>> signalDecodedImage;

        VideoDecoder();
        // Stops and joins both threads, as stop().
        ~VideoDecoder();

        // Starts the decode and statistics threads and zeroes the estimates. False when either thread still
        // exists (a decode thread that ended by itself after a failed opening included: stop() first).
        bool start();
        // Destroys every queued message undecoded, ends both threads and joins them; always true. Messages
        // fed from now until the next start() are dropped.
        bool stop();
        // Queues one message (28-byte header and payload). Dropped while a stop is requested; messages fed
        // before the first start() wait in the queue.
        void feedByteBuffer(std::unique_ptr<ByteBuffer> message);

        // The wish for CUDA decoding, read at the next opening of a decoder. True at construction.
        void setUseHardwareAcceleration(bool use);
        bool useHardwareAcceleration() const;
        // Whether the open decoder uses a CUDA device.
        bool hardwareAccelerationUsed() const;

        // Bytes per second and packets per second of the last completed 3-second window; 0 before the first.
        uint64_t estimatedBytesPerSeconds() const;
        double estimatedFPS() const;
        // The picture size announced by the last decoded packet; (-1, -1) before the first.
        std::pair<int, int> detectedImageSize() const;

        // Reopens the decoder before the next packet (once a picture size is known).
        void restartDecoder();
        // After a decoding failure on a CUDA device: turns the wish off for good and reopens in software.
        // Nothing when no device is in use.
        void restartWithoutHardwareAcceleration();

    private:
        friend struct VideoDecoderTestAccess;

        void decodeLoop();
        void statsEstimationLoop();
        bool initDecoder();
        void decodeFrame(const ByteBuffer& message);
        void freeCodecContext();
        // The decoder name for a codec id under the current wish.
        std::string decoderName(int codec, bool useHardwareAcceleration) const;

        mutable std::mutex m_queueMutex;       // guards the queue and the stop, restart and hardware flags
        mutable std::mutex m_sizeMutex;        // guards m_width and m_height; may take m_queueMutex inside
        mutable std::mutex m_statisticsMutex;  // guards the records, the estimates and m_lastFrameId
        std::condition_variable m_condition;   // with m_queueMutex: a message, a stop request
        bool m_stopRequested = false;
        bool m_restartRequested = false;
        bool m_useHardwareAcceleration = true;
        bool m_hardwareAccelerationUsed = false;
        int32_t m_codec = 0;  // belongs to the decode thread while it runs; kept across stop and start
        std::deque<std::unique_ptr<ByteBuffer>> m_queue;
        int32_t m_width = -1;
        int32_t m_height = -1;
        AVCodecContext* m_codecContext = nullptr;  // decode thread only
        SwsContext* m_colorConverter = nullptr;    // decode thread only
        std::vector<PacketStatistics> m_statistics;
        uint64_t m_estimatedBytesPerSecond = 0;
        double m_estimatedFps = 0.0;
        int32_t m_statisticsWindowSeconds = 3;
        std::unique_ptr<std::thread> m_statisticsThread;
        std::unique_ptr<std::thread> m_decodeThread;
        LoggingTimer m_timer{"decodeFrame", "VideoDecoder", false, 2, true};
        int32_t m_lastFrameId = -1;
    };
}
