// StreamRecorder: records one live stream. It listens to the stream's frames, decides frame by frame whether a
// frame is stored (capture mode, recording state, memory and byte limits), lets the subclass store it, counts
// samples and bytes, and stops itself when a time or sample limit is reached.
//
// Threads: frames arrive on the stream's emitting thread; start, stop, setters and queries come from any
// thread. m_mutex is never held while init, finalize, processStreamData or a signal runs, so subclasses and
// listeners may call any query, and a listener may stop or restart the recording from a slot. A subclass's
// own lock is taken before this class's mutex, never inside it.
//
// Lifetime: the frame connection must end before the subclass's members die, so every concrete destructor
// calls disconnectStream() first.
#pragma once

#include "Stream/core/Signal.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <thread>
#include <mutex>

namespace Veltrano
{
    class DataComponentList;
    class ElementwiseDataComponentList;
    class OwningDataList;
    class SignalConnection;
    class Stream;
    class StreamData;
    class Timer;

    class StreamRecorder
    {
    public:
        enum CaptureMode : int32_t
        {
            CaptureEverySample = 0,
            CaptureOnRequest = 1,
        };

        virtual ~StreamRecorder();

        StreamRecorder(const StreamRecorder&) = delete;
        StreamRecorder& operator=(const StreamRecorder&) = delete;

        // The recorded data; ownership passes to the caller. Empty while the recorder is busy.
        virtual OwningDataList takeOutput() = 0;
        virtual Stream* stream() const;

        // Ends every connection to the recorded stream (waiting for a frame being handled on another thread),
        // so that no recorder signal fires any more. For an owner about to go while the stream runs on.
        virtual void disconnectInputs() { disconnectStream(); }

        // Starts a new recording; does nothing while busy (recording, starting or stopping).
        void start();
        // Ends the recording and finalizes it; does nothing unless recording (also during a stop).
        void stop();
        // Recording, starting or stopping.
        bool isRecording() const;
        // Around an owner's restart (stop, then start): a frame arriving on another thread while the recorder
        // does not record waits, up to a few seconds, for the release instead of being dropped, and then goes to
        // the recording that started meanwhile (or is dropped when none did). The restarting thread's own frames
        // never wait. release must follow every hold.
        void holdFramesForRestart();
        void releaseFrames();
        bool allStreamsRunning() const;

        // Refused while busy (an error line; the old value stays).
        void setTimeLimit(double seconds);
        void setSystemMemoryLimit(double fraction);
        void setSamplesLimit(int samples);
        void setRecordedBytesLimit(uint64_t bytes);
        void setUseDeviceTimestamp(bool use);
        void setRecordBothTimestamps(bool both);

        uint64_t recordedBytesLimit() const { return m_recordedBytesLimit.load(); }
        bool usesDeviceTimestamps() const { return m_useDeviceTimestamp.load(); }
        bool recordBothTimestamps() const { return m_recordBothTimestamps.load(); }

        // Allowed at any time.
        void setCaptureMode(CaptureMode mode);
        CaptureMode captureMode() const;
        // In capture mode 1: the next stored sample is captured.
        void setCaptureNextSample();

        // Seconds since the start; frozen after the stop.
        double passedTime() const;
        int recordedSamples() const;
        uint64_t recordedBytes() const;
        bool hasReachedLimit() const;
        bool hasReachedMemoryLimit() const;
        void resetRecordingStatistics();

        // The frame's device or arrival timestamp (as chosen) in seconds; 0 for a null frame.
        virtual double extractTimestamp(const StreamData* frame) const;

        // The per-frame entry, on the stream's emitting thread.
        void onStreamData(std::shared_ptr<const StreamData> frame);

        // Emitted after a limit stopped the recording.
        SignalImpl<true, StreamRecorder*> signalLimitReached;
        // Emitted after every stored sample with the byte total.
        SignalImpl<true, StreamRecorder*, uint64_t> signalRecordedBytes;

    protected:
        explicit StreamRecorder(Stream& stream);

        // Prepares the subclass's containers for a new recording (called by start).
        virtual void init() = 0;
        // Completes the recorded containers (called by stop).
        virtual void finalize() = 0;
        // Stores the frame; returns the bytes stored, 0 when nothing was stored.
        virtual uint64_t processStreamData(const StreamData& frame) = 0;
        // Appends copies of the frame's components to `list` for every element it lacks up to `count`.
        virtual void recordFrameDataComponents(ElementwiseDataComponentList& list, const StreamData& frame,
                                               int count);

        // Ends the frame connection, waiting for a frame being handled on another thread. Concrete
        // destructors call it before their members go.
        void disconnectStream();

        // Bytes of stored frames still held in memory on their way to a file (a live export falling behind).
        // Read for every frame with m_mutex held: it must not lock.
        virtual uint64_t bytesAwaitingStorage() const { return 0; }

    public:
        // What bytesAwaitingStorage may reach before the recording stops as at the memory limit: 1 GiB or a
        // quarter of the machine's memory, whichever is smaller.
        static uint64_t storageBacklogBound();
        // Replaces that bound (0 restores it). For tests.
        static void setStorageBacklogBoundForTesting(uint64_t bytes);

    private:
        // Stops the recording of that generation and announces the limit; nothing when that recording already
        // ended (another thread stopped or restarted it meanwhile: the limit no longer concerns the current one).
        void stopAtLimit(uint64_t generation);
        // Stops the recording when it is of that generation (any with null); true when this call stopped it.
        bool stopGeneration(const uint64_t* generation);
        // With m_mutex held by `lock`: waits until no other thread is stopping this recorder.
        void waitForStopElsewhere(std::unique_lock<std::mutex>& lock);

        std::atomic<bool> m_recordBothTimestamps{false};
        Stream& m_stream;
        std::shared_ptr<SignalConnection> m_dataConnection;
        mutable std::mutex m_mutex;
        double m_timeLimit = 0.0;
        double m_systemMemoryLimit = 0.0;
        double m_samplesLimit = 0.0;
        std::atomic<uint64_t> m_recordedBytesLimit{0};
        std::atomic<bool> m_useDeviceTimestamp{false};
        CaptureMode m_captureMode = CaptureEverySample;
        bool m_captureNextSample = false;
        std::unique_ptr<Timer> m_timer;
        bool m_recording = false;
        bool m_starting = false;
        bool m_stopping = false;
        int32_t m_recordedSamples = 0;
        uint64_t m_recordedBytes = 0;
        bool m_reachedLimit = false;
        bool m_reachedMemoryLimit = false;
        // Counts the starts. A frame remembers the recording it was admitted to, so that one overtaken by a
        // restart on another thread neither counts towards nor stops the recording that follows.
        uint64_t m_generation = 0;
        std::thread::id m_startingThread; // of the newest start
        std::thread::id m_stoppingThread; // of the newest stop
        std::condition_variable m_stopped; // a stop finished, or the frames were released
        bool m_holdingFrames = false;
        std::thread::id m_holdingThread;
    };
}
