// Turns the packets of the video channel back into images. A receiver hands in every binary message with
// feedByteBuffer(); a decode thread takes them in order from a queue, (re)opens an FFmpeg decoder for the
// packet's codec id, decodes, converts to packed 8-bit RGB in a new SharedImage and emits it on
// signalDecodedImage. A statistics thread turns the received packets into a byte-rate estimate and the
// decoded pictures into a frame-rate estimate, over windows of 3 seconds.
//
// The queue holds about a second of packets (what the decode thread works off in a second) and a few MiB
// at most: a sender that outpaces the decoder (or floods it) loses packets up to the next key frame, so that
// decoding resumes with a picture that stands on its own; droppedPackets() counts them. What a sender can make
// repeat in the log (packets that cannot be decoded, gaps in the frame ids, drops and their ends, a decoder
// reopened for each packet's new codec id, and FFmpeg's own lines about them) goes through the log's repeat limit
// keyed by its kind and this decoder: a few lines, then one a second with a count of the others.
//
// Threads: feedByteBuffer(), restartDecoder(), the hardware accessors and the estimate and size getters may be
// called from any thread. start(), stop() and the destructor are called from one controlling thread at a time,
// never from a slot of signalDecodedImage. The signal is emitted on the decode thread with no decoder lock
// held; connect to it before start().
#pragma once

#include "Host/core/LogSource.h"
#include "Host/core/LoggingTimer.h"
#include "Host/core/NotCopyable.h"
#include "Stream/core/Signal.h"
#include "Stream/video/KeyFrameGate.h"
#include "Stream/video/PacketStatistics.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
        // Queues one message (28-byte header and payload). Dropped while a stop is requested, when its header
        // does not fit it, and while the queue is full, up to the next key frame that fits; messages fed
        // before the first start() wait in the queue.
        void feedByteBuffer(std::unique_ptr<ByteBuffer> message);
        // Valid messages dropped at the full queue since construction.
        uint64_t droppedPackets() const;

        // The wish for CUDA decoding, read at the next opening of a decoder. True at construction.
        void setUseHardwareAcceleration(bool use);
        bool useHardwareAcceleration() const;
        // Whether the open decoder uses a CUDA device.
        bool hardwareAccelerationUsed() const;

        // Received bytes per second and decoded pictures per second of the last completed 3-second window; 0
        // before the first.
        uint64_t estimatedBytesPerSeconds() const;
        double estimatedFPS() const;
        // The picture size announced by the last decoded packet; (-1, -1) before the first.
        std::pair<int, int> detectedImageSize() const;

        // Called with the time every 200 ms on the statistics thread while the decoder runs: a clock for its
        // owner's watch of the source (a link that stops delivering), without a thread of its own. Set it
        // before start().
        void setTick(std::function<void(std::chrono::steady_clock::time_point)> tick);
        // The thing this decoder decodes for (a remote stream): its lines pass the owner's gate from now on, so
        // that what one server sends keeps one bound. Callable from any thread.
        void setLogOwner(const LogSource& owner);

        // Reopens the decoder before the next packet (once a picture size is known).
        void restartDecoder();
        // After a decoding failure on a CUDA device: turns the wish off for good and reopens in software.
        // Nothing when no device is in use.
        void restartWithoutHardwareAcceleration();

        // The bound of the queue: as many messages as the decode thread took in the last second, and never
        // fewer than kQueueMinMessages, so that the backlog is worked off in about a second; and its bytes (each
        // message counted with a fixed overhead, so that a flood of tiny messages is bounded too). Not the age
        // of the messages: a decode thread that takes long to start must not cost the stream its first pictures,
        // since the next key frame may be hundreds of packets away.
        static constexpr size_t kQueueMinMessages = 30;
        static constexpr size_t kQueueBytes = 4u << 20;
        static constexpr size_t kQueueOverheadPerMessage = 128;

    private:
        friend struct VideoDecoderTestAccess;

        struct QueuedMessage
        {
            std::unique_ptr<ByteBuffer> message;
            size_t cost = 0;  // its bytes and the overhead
        };

        void decodeLoop();
        void statsEstimationLoop();
        // Opens the decoder for m_codec. `reopening`: the kind whose limit the opening's lines keep, for an
        // opening that a sender can cause with every packet (another codec id, another picture size); none for
        // the first opening of a session.
        bool initDecoder(std::string_view reopening = {});
        void decodeFrame(const ByteBuffer& message);
        void freeCodecContext();
        // The decoder name for a codec id under the current wish.
        std::string decoderName(int codec, bool useHardwareAcceleration) const;

        mutable std::mutex m_queueMutex;       // guards the queue and the stop, restart and hardware flags
        mutable std::mutex m_sizeMutex;        // guards m_width and m_height; may take m_queueMutex inside
        mutable std::mutex m_statisticsMutex;  // guards the records, the estimates and m_lastFrameId
        std::condition_variable m_condition;   // with m_queueMutex: a message, a stop request
        std::function<void(std::chrono::steady_clock::time_point)> m_tick;  // read by the statistics thread
        bool m_stopRequested = false;
        bool m_restartRequested = false;
        bool m_useHardwareAcceleration = true;
        bool m_hardwareAccelerationUsed = false;
        int32_t m_codec = 0;  // belongs to the decode thread while it runs; kept across stop and start
        std::deque<QueuedMessage> m_queue;
        size_t m_queuedBytes = 0;          // the costs of the queued messages
        KeyFrameGate m_keyFrameGate;        // the queue was full: new messages are dropped up to a key frame
        uint64_t m_droppedPackets = 0;
        size_t m_takenThisSecond = 0;  // messages the decode thread took since the statistics thread last looked
        size_t m_decodePace = 0;       // messages the decode thread took in the last second
        bool m_decodeThreadIdle = false;  // the decode thread waits for a message (for tests to await)
        int m_idleWaiters = 0;            // threads awaiting m_decodeThreadIdle
        int32_t m_width = -1;
        int32_t m_height = -1;
        AVCodecContext* m_codecContext = nullptr;  // decode thread only
        SwsContext* m_colorConverter = nullptr;    // decode thread only
        std::vector<PacketStatistics> m_statistics;
        uint64_t m_estimatedBytesPerSecond = 0;
        double m_estimatedFps = 0.0;
        uint64_t m_decodedInWindow = 0;  // pictures emitted in the current window
        int32_t m_statisticsWindowSeconds = 3;
        std::unique_ptr<std::thread> m_statisticsThread;
        std::unique_ptr<std::thread> m_decodeThread;
        LoggingTimer m_timer{"decodeFrame", "VideoDecoder", false, 2, true};
        int32_t m_lastFrameId = -1;
        // Lines a sender can repeat at will, each kind limited by the log whatever its text.
        // Every line what the server sends can repeat: all its kinds keep one bound.
        LogSource m_log;
    };
}
