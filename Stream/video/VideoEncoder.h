// Turns 8-bit images into the framed packets of the video channel. One encoder thread and a mailbox of one
// image: producers hand in images at any rate with feedFrame(), the thread always encodes the newest one, and
// each encoded frame leaves as one packet (28-byte VideoPacketHeader plus payload) through the callback.
//
// Threads: feedFrame(), restartEncoder() and lastImageProcessed() may be called from any thread at any time.
// start(), stop() and the destructor control the thread and are called from one controlling thread at a
// time (never from the callback). The callback runs on the encoder thread with no lock held. The encoder thread
// logs for the owner (LogOwner) current where the encoder was made: the one it encodes for.
#pragma once

#include "Host/core/LogSource.h"
#include "Host/core/LoggingTimer.h"
#include "Host/core/LogOwner.h"
#include "Host/core/NotCopyable.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVCodecContext;
struct SwsContext;

namespace Veltrano
{
    class ByteBuffer;
    class MemImage;

    class VideoEncoder : Utils::NotCopyable
    {
    public:
        // The codec ids of the video channel, named after their FFmpeg encoders.
        enum Codec : int32_t
        {
            HEVC_NVENC = 0,
            HEVC_QSV = 1,
            H264_NVENC = 2,
            H264_QSV = 3,
            AV1_NVENC = 4,
            AV1_AOM = 5,
            MPEG4 = 6,
        };

        // Quality presets; any other value is an unknown preset, which opens the codec without preset options.
        enum Preset : int32_t
        {
            LowLatency = 0,
            Balanced = 1,
            HighQuality = 2,
        };

        // Receives every framed packet (ownership passes) and whether the encoder was (re)initialised for the
        // very image that gave it.
        using Callback = std::function<void(std::unique_ptr<ByteBuffer>, bool)>;
        // The same, and whether the packet is a key frame (a picture that decodes without earlier ones).
        using KeyFrameCallback = std::function<void(std::unique_ptr<ByteBuffer>, bool, bool)>;

        // `callback` must not be empty.
        explicit VideoEncoder(Callback callback);
        explicit VideoEncoder(KeyFrameCallback callback);
        // Stops and joins the encoder thread when there is one.
        ~VideoEncoder();

        // Starts a run with the codec, the frame rate (frames per second, the time base) and the preset; the
        // first image of the run reinitialises the encoder. `tellFirstOpening` false: the run's first opening is
        // not told (its lines, FFmpeg's and a failure included), because the line of the run's start that it
        // completes was held back by the log. False, changing nothing, when a thread exists (running, or ended
        // by itself after a failed initialisation and not yet joined by stop()).
        bool start(Codec codec, int fps, Preset preset, bool tellFirstOpening = true);
        // Ends the run and joins the thread; an image in the mailbox stays there until the next start() drops
        // it. False when no thread exists.
        bool stop();
        // Posts an image to the mailbox, replacing one not yet taken (newest wins). A null image is ignored;
        // images with several slices, a pixel type other than 8-bit unsigned, or other than 3 or 4 channels
        // are refused with one level-4 line. Never blocks beyond the mailbox lock.
        void feedFrame(std::unique_ptr<MemImage> image);
        // The next image is encoded by a newly initialised encoder (frame id 0, an intra picture).
        void restartEncoder();
        // The next image is encoded as a key frame, with the same encoder (frame ids go on).
        void requestKeyFrame();
        // Whether the mailbox was empty when the last image was fed (false: an older image was dropped).
        bool lastImageProcessed() const;

        // The FFmpeg encoder name of a codec id; "unknown" for any other value.
        static std::string codecName(Codec codec);
        // The ids 0 to 6, in order, whose encoder FFmpeg knows (known is not the same as usable: a hardware
        // encoder may still fail to open).
        static std::vector<Codec> availableCodecs();

    private:
        void encodeLoop();
        // `report`: whether this opening's lines go to the log (see m_log).
        bool initEncoder(int width, int height, int channels, bool report);
        bool tryCodec(const std::string& name, int width, int height, int channels, bool report);
        std::unique_ptr<ByteBuffer> encodeFrame(const MemImage& image, bool forceKeyFrame, bool& keyFrame);
        void freeCodecContext();

        Codec m_codec = HEVC_NVENC;
        int32_t m_fps = 30;
        Preset m_preset = LowLatency;
        bool m_tellFirstOpening = true;  // set by start() before the thread, then the thread's
        KeyFrameCallback m_callback;
        mutable std::mutex m_mutex;  // guards the mailbox, m_lastImageProcessed and the three request flags
        std::condition_variable m_condition;
        bool m_restartRequested = true;
        bool m_stopRequested = false;
        bool m_keyFrameRequested = false;
        // The fields from here to m_colorConverter belong to the encoder thread while it runs.
        int32_t m_nextFrameId = 0;
        int32_t m_channels = -1;
        std::unique_ptr<MemImage> m_pendingImage;  // guarded by m_mutex
        bool m_lastImageProcessed = false;         // guarded by m_mutex
        int32_t m_width = 0;
        int32_t m_height = 0;
        AVCodecContext* m_codecContext = nullptr;
        SwsContext* m_colorConverter = nullptr;
        // Packed source pixels with a zeroed tail: swscale's vector loops read a few bytes past the last row.
        std::vector<uint8_t> m_paddedSource;
        const void* const m_logOwner = LogOwner::current();
        std::thread m_thread;
        LoggingTimer m_timer{"encodeFrame", "VideoEncoder", false, 2, true};
        // A live server starts a run for each video client and reopens for each configuration its control
        // client sends, so openings come as often as peers like: the lines of one opening go out together or
        // stay out with its first line, which the log limits by kind (a run's first opening, a reopening within
        // a run, a failed opening). FFmpeg's lines about an opening that is not told stay out too.
        // Openings at the start of a run, reopenings within one, and openings that failed.
        const LogSource m_log{"Stream.VideoEncoder", this};
    };
}
