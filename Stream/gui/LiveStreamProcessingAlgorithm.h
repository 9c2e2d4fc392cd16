// LiveStreamProcessingAlgorithm: base of algorithms that work on live streams and present their result as one
// growing TrackedSharedImageSet, the live container, which the host's data model holds (after takeOutput)
// while the algorithm keeps filling it.
// Threads: the frame receiver runs on each input stream's producing thread. It buffers image frames under the
// buffer mutex; tracking frames it only queues as they are, and whoever next reads the input buffer (under the
// buffer mutex: the move, inputTrackingCount, inputBuffer) first turns the queued frames into samples, in
// arrival order, so that the per-instrument work runs on the consumer's thread, normally the GUI thread, and
// not at the producer's rate. The samples then carry the stream's registration and calibrations as they are
// when the frames are buffered. moveBufferedDataToLiveContainer (compute) runs on the caller's thread, normally
// the GUI thread, and moves a consistent batch into the live container. In thread mode a processing
// thread (optionally with its own OpenGL context) calls backgroundThreadProcessData whenever data was
// buffered; what a derived class produces there goes into the processed buffer, from which the move then
// takes. signalOutputChanged (the host Algorithm's) is emitted on the producing thread; its listeners must
// hand work over themselves. For tracking it comes once per batch: with the frame that finds the queue empty,
// so a listener that moves the buffered data on it sees every frame, but not one call per frame.
// Frames are buffered only between start() and stop(). The processing thread calls the derived step only
// after data arrived; a derived class that overrides it stops the thread (stopProcessingThread) in its own
// destructor, before its part of the object goes.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"
#include "Host/core/LogOwner.h"
#include "Host/signal/SignalReceiver.h"

#include <Eigen/Core>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class Stream;
    class StreamData;
    class TrackedSharedImageSet;
    class TrackingStreamData;

    namespace GL
    {
        class SyncObject;
    }

    class LiveStreamProcessingAlgorithm : public Algorithm, public SignalReceiver
    {
    public:
        // Connects to every stream's frames (and, for tracking streams, their state changes). threadMode starts
        // the processing thread at once; threadGlContext gives that thread an OpenGL context of its own. The
        // streams must outlive the algorithm. No live container yet.
        LiveStreamProcessingAlgorithm(std::vector<Stream*> streams, bool threadMode, bool threadGlContext);
        // Ends the stream connections first, then stops the processing thread, then frees the buffers and the
        // live container while the algorithm still owns it.
        ~LiveStreamProcessingAlgorithm() override;

        // Moves the buffered data into the live container (moveBufferedDataToLiveContainer).
        void compute() override;
        // The live container, once: the caller owns it afterwards, while the algorithm goes on filling it.
        // Empty without a live container and once the container was handed out.
        OwningDataList takeOutput() override;

        // Replaces the live container by a new empty one (the old one is deleted while the algorithm owns it).
        virtual void createLiveContainer();
        virtual void start();
        virtual void stop();
        bool isRunning() const { return m_started.load(); }

        // The frame receiver, on the producing thread.
        void onNewStreamData(const std::shared_ptr<const StreamData>& data);
        // Called with the buffer mutex held after images were buffered: wakes the processing thread, or
        // announces the output without one.
        virtual void onNewImagesArrived();
        // Emits signalOutputChanged on the calling thread.
        void notifyListenersOutputChanged();
        // The processing step of the thread; true asks for another call at once. The base does nothing.
        virtual bool backgroundThreadProcessData();
        // Moves what is buffered (the processed buffer in thread mode, else the input buffer with the queued
        // tracking frames) into the live container, creating it when there is none, then selects everything
        // with the focus on the newest.
        virtual void moveBufferedDataToLiveContainer();

        // The frame's device timestamp ("useDeviceTimestamps") or arrival timestamp, in seconds; 0 for null.
        double extractTimestamp(const StreamData* data) const;

        // Moves images (shared, with their timestamps and element-wise components) from source to target and
        // empties the source's images; its sequences stay.
        static void moveImages(TrackedSharedImageSet* source, TrackedSharedImageSet* target);
        // Appends the source's samples to the target's sequences of the same index (creating missing ones),
        // copies registration and calibration, then empties the source's sequences.
        static void moveTracking(TrackedSharedImageSet* source, TrackedSharedImageSet* target);
        // Gives the target as many sequences as the source has (never fewer than it has).
        static void ensureSufficientTracking(TrackedSharedImageSet* source, TrackedSharedImageSet* target);
        static void moveImagesAndTracking(TrackedSharedImageSet* source, TrackedSharedImageSet* target);

        // Selects all images and all samples of every sequence of the live container, focused on the last.
        void selectAllFocusLast();

        // GPU fences of buffered frames not yet waited on (for inspection).
        size_t pendingSyncObjects() const;

        // The live container; null before createLiveContainer. Stays valid after takeOutput as long as the
        // new owner keeps it.
        TrackedSharedImageSet* liveContainer() const { return m_live; }

        // Timestamps from the frames' device clock instead of their arrival time.
        Parameter<bool> useDeviceTimestamps{"useDeviceTimestamps", false, this};
        // When set, the most images kept in the input buffer (below 1 counts as 1).
        Parameter<std::optional<int>> imageBufferSize{"imageBufferSize", std::nullopt, this};
        // When set, the most samples kept per input sequence (below 1 counts as 1).
        Parameter<std::optional<int>> trackingBufferSize{"trackingBufferSize", std::nullopt, this};
        // Poses of lower quality are replaced by the instrument's last accepted pose (or skipped without one).
        Parameter<double> qualityThreshold{"qualityThreshold", 0.2, this};

    protected:
        // Starts the processing thread; it runs until stopProcessingThread.
        void startProcessingThread();
        // Requests the stop and waits until the thread has ended, re-notifying every 100 ms. Not from the
        // processing thread itself.
        void stopProcessingThread();

        // The number of sequences in the input buffer once the queued tracking frames are in it; takes the
        // buffer mutex.
        int inputTrackingCount();

        // For derived classes' processing step: the buffers and their mutexes (the input buffer is guarded by
        // bufferMutex, the processed buffer, null without thread mode, by processedBufferMutex). The caller
        // holds bufferMutex; inputBuffer first turns the queued tracking frames into samples.
        TrackedSharedImageSet& inputBuffer();
        TrackedSharedImageSet* processedBuffer() { return m_processedBuffer.get(); }
        std::mutex& bufferMutex() const { return m_bufferMutex; }
        std::mutex& processedBufferMutex() const { return m_processedBufferMutex; }

    private:
        void bufferImages(const StreamData& data);
        // The producer's part: queues the frame and announces the first of a batch.
        void queueTracking(std::shared_ptr<const TrackingStreamData> frame);
        // With the buffer mutex held: the queued frames' samples into the input sequences, oldest frame first.
        void bufferQueuedTracking();
        // With the buffer mutex held: one frame's samples into the input sequences.
        void bufferTracking(const TrackingStreamData& frame);
        void processingThread();
        void discardSyncObjects();

        const std::vector<Stream*> m_streams;
        const bool m_threadMode;
        TrackedSharedImageSet* m_live = nullptr;
        std::unique_ptr<TrackedSharedImageSet> m_ownedLive;  // set while the algorithm owns m_live

        mutable std::mutex m_bufferMutex;
        std::unique_ptr<TrackedSharedImageSet> m_inputBuffer;        // guarded by m_bufferMutex
        std::vector<std::unique_ptr<GL::SyncObject>> m_syncObjects;  // guarded by m_bufferMutex
        std::map<std::string, Eigen::Matrix4d> m_lastAcceptedPose;   // guarded by m_bufferMutex
        // Per input sequence, the instrument name it last saw and that name's entry in m_lastAcceptedPose (null
        // before an accepted pose): frames repeat their instruments, so the map is searched only when a name
        // changes. Emptied whenever entries of the map are erased. Guarded by m_bufferMutex.
        std::vector<std::pair<std::string, Eigen::Matrix4d*>> m_acceptedBySequence;
        // Per input sequence, the registration last set on it (all NaN before the first); only this class
        // sets the input sequences' matrices. Emptied whenever the sequences are made anew. Guarded by
        // m_bufferMutex.
        std::vector<Eigen::Matrix4d> m_registrationBySequence;

        // Tracking frames received and not yet buffered, oldest first. The producer takes only m_queueMutex, so
        // it never waits for a move; a consumer takes it after the buffer mutex, never the other way round, and
        // swaps the queue out whole, keeping both vectors' storage. A queue that reaches kMaxQueuedTracking
        // frames (no consumer for a while) is buffered by the producer itself, as the input bounds expect.
        static constexpr size_t kMaxQueuedTracking = 1024;
        std::mutex m_queueMutex;
        std::vector<std::shared_ptr<const TrackingStreamData>> m_queuedTracking;  // guarded by m_queueMutex
        std::vector<std::shared_ptr<const TrackingStreamData>> m_takenTracking;   // guarded by m_bufferMutex

        mutable std::mutex m_processedBufferMutex;
        std::unique_ptr<TrackedSharedImageSet> m_processedBuffer;  // guarded by m_processedBufferMutex

        std::atomic<bool> m_started{false};

        // The processing thread logs for the owner (LogOwner) current where the algorithm was made.
        const void* const m_logOwner = LogOwner::current();
        std::future<void> m_thread;
        std::mutex m_threadMutex;
        bool m_stopRequested = false;  // guarded by m_threadMutex
        bool m_dataPending = false;    // guarded by m_threadMutex
        std::condition_variable m_wake;
        const bool m_threadGlContext;
    };
} // namespace Veltrano
