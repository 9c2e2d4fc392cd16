// VideoFileStream: a video file played as a live image stream. A capture thread of its own (with its own OpenGL
// context) reads one frame at a time at the file's frame rate, as 8-bit RGB, and emits it on signalStreamData
// (the first frame after a start or resume as soon as it is read, the others on a schedule counted from it);
// while it waits for a frame's deadline it already reads the frame after it when that needs no seek, so that at
// the deadline the frame only goes out;
// the stream can loop, play only the selected frames, jump to any frame through its focus, and extract a
// selection of frames without playing them.
// Threads: the worker opens, closes, starts and stops; the capture thread reads and emits while Running; any
// other thread (the GUI) seeks, sets the flags and extracts. The reader is created, freed and used for seeking
// reads and extraction only under m_captureMutex, so a close requested meanwhile waits for them.
#pragma once

#include "Host/core/NotCopyable.h"
#include "Host/data/Selection.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/StreamFps.h"
#include "Stream/video/FrameImagePool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veltrano
{
    class Progress;
    class SharedImageSet;
    class ImageStreamData;

    namespace FFmpegHelper
    {
        class VideoCapture;
    }

    class VideoFileStream : public ImageStream, public Utils::NotCopyable
    {
    public:
        // Closed, named "Video File Stream", with no file.
        VideoFileStream();
        // Closes the stream and waits for it, then frees the reader and the capture thread.
        ~VideoFileStream() override;

        // The time of `frames` frames at `fps` frames per second, in whole milliseconds (truncated): the device
        // time stamp of frame `frames` and the length of a selection of that many frames. A rate that is not
        // positive (0 for a file that gives none; not a number) gives 0, and a result beyond the 64-bit range the
        // largest value, where the plain division and cast would be undefined.
        static uint64_t frameTimeMs(double frames, double fps)
        {
            if (!(fps > 0.0) || !(frames > 0.0))
                return 0;
            // frames x 1000 first: the quotient is then exact whenever the true time is a whole millisecond.
            const double ms = frames * 1000.0 / fps;
            if (!(ms < 18446744073709551616.0))  // 2^64; also catches infinity
                return std::numeric_limits<uint64_t>::max();
            return static_cast<uint64_t>(ms);
        }

        // The path of the file, read at the next open. Set it before opening, from the thread that opens.
        void setFilename(const std::string& path);
        std::string filename() const;

        // At the end of the file (or of the selection) start again from the first (selected) frame. Takes effect
        // at the next read; any thread.
        void setLooping(bool looping);
        bool looping() const;
        // While Running, play only the frames selected in the stream's selection. Takes effect at the next read.
        void setPlaySelected(bool playSelected);
        bool playSelected() const;

        // The number of frames: the reader's count at open, lowered to the index of a frame that could not be
        // read. 0 before the first open.
        int numFrames() const;
        // The index of the frame read last.
        int lastFrame() const;
        // The file's nominal frame rate, from the reader at open; 0 before the first open and for a file that
        // gives none.
        double fps() const { return m_fps; }

        // Seeks: frame n (clamped into 0 .. numFrames() - 1) is read next. On a stream that is not Running and
        // for n not beyond numFrames(), the frame is read and emitted at once, on the calling thread, so that a
        // paused or stopped stream shows where it was moved to. Nothing without a reader.
        void setNextFrame(int n);

        // Reads the reader's next frame into the image at the image's size and channel count (1, 3 or 4), and
        // answers the reader's time stamp of it in seconds (at least 0) and the system time of the read. Neither
        // moves the position nor emits. False, with nothing touched, for a null image, without a reader, for a
        // read that fails, and while playing (the capture thread owns the reader then).
        bool readImage(TypedImage<unsigned char>* image, double& timestamp,
                       std::chrono::system_clock::time_point& time);

        // Reads the selected frames, in order, and hands each to the callback on the calling thread, as a frame of
        // this stream whose device and arrival time stamps are its video time in milliseconds. A frame that cannot
        // be read is left out. `progress` (may be null) shows a task of one step per selected frame; cancelling
        // it stops after the current frame. Only while not playing and with a reader; otherwise it logs an error
        // and calls nothing. Holds m_captureMutex throughout, so starting or closing the stream waits for it. The
        // position is restored afterwards.
        void extractFrames(const Selection& selection,
                           const std::function<void(std::shared_ptr<const ImageStreamData>)>& callback,
                           Progress* progress);
        // The same into a new image set: a copy of every extracted frame's image, in selection order, with its
        // video time in seconds as the set's time stamp. Empty when nothing could be extracted.
        std::unique_ptr<SharedImageSet> extractFrames(const Selection& selection, Progress* progress);

        // 8-bit RGB at the video's size: the images of the frames it plays and extracts. Without a size (before
        // the first open) it has no pixels.
        ImageDescriptor frameDescriptor() const;

        // While Running, or with fewer than 2 frames selected: "Position <time>, frame <n>/<N>, resolution <W>x<H>,
        // <fps> " and "nominal FPS" (not Running), "FPS" or, when the measured rate is off by 1 or more, "nominal
        // FPS , <rate> actual FPS". Otherwise the selection: "Selection <time>, <n> frames, <size as RGB>".
        std::string describe() const override;
        ThreadingMode threadingMode() const override;
        bool supportsPausing() const override;
        // Seeks to frame 0 (see setNextFrame); false without a reader.
        bool reset() override;
        // The number of frames.
        int size() const override;
        // Moves the focus (the host's frame slider): nothing when i is the current focus; otherwise i is clamped
        // into the frames, the stream seeks there unless it is the frame read last, and the focus is stored.
        void setFocus(int index) override;

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        bool pauseImpl() override;
        bool resumeImpl() override;
        // No calls: the capture thread produces the frames.
        NextCall doWork() override;

        // The reader, for subclasses that watch how it is used (how often it seeks). Null while closed. Only
        // while nothing else uses it: the stream not Running and no seek or extraction under way.
        const FFmpegHelper::VideoCapture* capture() const { return m_capture.get(); }

    private:
        // Which frame a read takes next and how.
        struct ReadPlan
        {
            int begin = 0;  // the position it was planned from
            int first = 0;  // where a wrap starts again: 0, or the first selected frame
            int frame = 0;
            bool restart = false;
            bool seek = false;
        };

        // A new image of that kind; null when the size is not usable.
        std::unique_ptr<TypedImage<unsigned char>> makeImage() const;
        // The same for a frame to emit, from the pool.
        std::shared_ptr<TypedImage<unsigned char>> takeImage();
        // Frame `frame` of this stream over the image (not copied), with its video time as device time stamp.
        std::shared_ptr<ImageStreamData> makeFrame(std::shared_ptr<TypedImage<unsigned char>> image, int frame);
        // The frame the next read takes, from the position, the flags and the selection, with the reader standing
        // before frame `readerNext` (-1: unknown); `retry` plans the second attempt after a failed read. False at
        // the end of the data.
        bool planRead(bool retry, int readerNext, ReadPlan& plan) const;
        // Reads the frame at the position (or the next selected one) and advances the position; false at the end
        // of the data or when the read fails. With `ready`, the frame is handed over there ready to emit: the
        // frame read ahead when it is the one planned, otherwise one read into an image of the pool (`image` is
        // not used and may be null). Without, it is read into `image` and a frame read ahead is dropped.
        bool readFrame(TypedImage<unsigned char>* image, std::shared_ptr<ImageStreamData>* ready = nullptr);
        // Reads one frame and emits it; false when the read failed. With `firstEmitted` (the capture thread's
        // first frame of a playback) the frame after it is read ahead before it goes out, and the time it went
        // out is stored there.
        bool readAndStream(std::chrono::steady_clock::time_point* firstEmitted = nullptr);
        // Capture thread, before a deadline: reads the next frame and keeps it ready, unless one is kept already
        // or it would take a seek (a jump, a wrap, a restart: left to the read at the deadline, so that the reader
        // seeks only for frames that are shown). True when it read.
        bool readAhead();
        // Forgets the frame read ahead; the reader stays after it.
        void dropReadAhead();
        void captureThread();
        void onStateChanged(const StateChange& change);
        bool onCaptureThread() const;
        std::unique_lock<std::recursive_mutex> lockForLifecycle();
        std::unique_lock<std::recursive_mutex> lockForReading();

        std::string m_filename;
        // Atomic: set on the GUI thread while the capture thread reads them.
        std::atomic<bool> m_looping{false};
        std::atomic<bool> m_playSelected{false};
        std::atomic<int32_t> m_numFrames{0};
        std::atomic<int32_t> m_lastFrame{0};
        std::atomic<int32_t> m_nextFrame{0};
        // Written by openImpl and read by any thread (describe()), hence atomic.
        std::atomic<int32_t> m_width{0};
        std::atomic<int32_t> m_height{0};
        std::atomic<double> m_fps{0.0};
        // Makes the advance of m_nextFrame after a read a compare-and-set against seeks.
        std::mutex m_nextFrameMutex;
        // 60 frames, every 2 s, one decimal; its window follows the file's rate at every open.
        mutable StreamFps m_fpsMeter;
        std::unique_ptr<std::thread> m_captureThread;  // created and joined under m_captureMutex
        // Serialises start, stop, the creation and release of the reader, seeking reads and extraction.
        // Recursive: closeImpl calls stopImpl with it held. The capture thread never takes it.
        mutable std::recursive_mutex m_captureMutex;
        std::unique_ptr<FFmpegHelper::VideoCapture> m_capture;  // set and reset under m_captureMutex
        // The frame the reader delivers next without a seek; -1 when unknown (after a failed read). Used only by
        // whoever reads: the capture thread, or a holder of m_captureMutex while there is none.
        int32_t m_readerNext = 0;
        // The frame read ahead of its deadline (-1: none), whether that read succeeded, and the frame ready to
        // emit but for its arrival time. While one is kept the reader stands after it (m_readerNext is
        // m_aheadFrame + 1, or -1 after a failed read); it was read without a seek, so m_aheadFrame is where the
        // reader stood before. Used only by whoever reads, as m_readerNext; dropped when the reader goes.
        int32_t m_aheadFrame = -1;
        bool m_aheadRead = false;
        std::shared_ptr<ImageStreamData> m_aheadData;
        // The images of the emitted frames: the capture thread's reads go into memory that an earlier frame,
        // once its consumers let go of it, has touched already. Idle images are freed at close.
        FrameImagePool m_imagePool;

        // Wakes the capture thread from its wait for Running and from its wait for the next deadline when the
        // state changes; notified by onStateChanged.
        std::mutex m_wakeMutex;
        std::condition_variable m_wake;
        std::atomic<bool> m_destroying{false};
        int m_lifecycleWaiting = 0;  // guarded by m_wakeMutex
        std::shared_ptr<SignalConnection> m_stateConnection;
        // The running capture thread's id, so that its own calls (focus updates, slots of its frames) never wait
        // for m_captureMutex, which a stop holds while it joins the thread.
        std::atomic<std::thread::id> m_captureThreadId{};
    };
} // namespace Veltrano
