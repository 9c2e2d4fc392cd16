/*
 * Takes one recording through start, running and stop while frames keep coming in from another
 * thread. start and stopGeneration claim their phase with a flag under m_mutex, let go of the
 * mutex to call init or finalize, then take it again to end the phase. onStreamData has the same
 * shape: it tests the gate under the lock, has the frame stored without it, then locks again to
 * count. A stop or restart can slip into those gaps, so a frame carries the m_generation value it
 * was admitted under and compares it later. m_stopped wakes both callers waiting for a finalize
 * and frames held back during a restart.
 */
#include "Stream/recording/StreamRecorder.h"

#include <thread>

#include "Stream/core/Stream.h"
#include "Stream/core/StreamData.h"

#include "Host/core/Log.h"
#include "Host/core/Platform.h"
#include "Host/core/Timer.h"
#include "Host/data/ElementwiseDataComponentList.h"
#include "Host/data/OwningDataList.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/signal/SignalConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

namespace Veltrano
{
    StreamRecorder::StreamRecorder(Stream& stream) : m_stream(stream), m_timer(std::make_unique<Timer>(false))
    {
        // Frames may arrive from here on, even before the subclass is constructed. They are turned
        // away at the m_recording check in onStreamData, which comes before its first virtual
        // call.
        m_dataConnection = m_stream.signalStreamData.connect(
            [this](std::shared_ptr<const StreamData> frame) { onStreamData(std::move(frame)); });
    }

    // By now the subclass's members are gone, so this call is only a last resort; it cannot
    // replace the one in the concrete destructor.
    StreamRecorder::~StreamRecorder()
    {
        disconnectStream();
    }

    void StreamRecorder::disconnectStream()
    {
        if (m_dataConnection)
            m_dataConnection->disconnect();
    }

    Stream* StreamRecorder::stream() const
    {
        return &m_stream;
    }

    // Claims the start, prepares containers and counters, and opens the gate last. From the claim
    // on the recorder counts as busy, so a second start returns and the limit setters refuse.
    void StreamRecorder::start()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            waitForStopElsewhere(lock);
            // After the wait, m_stopping can only be set by this very thread, that is, when start
            // is called from inside finalize; such a start does nothing.
            if (m_recording || m_starting || m_stopping)
                return;
            m_starting = true;
            // Raised before init touches the containers, so that a frame still being stored for
            // the previous recording no longer matches.
            ++m_generation;
            // Lets onStreamData tell a restart made by a listener of its own frame from one made
            // on another thread.
            m_startingThread = std::this_thread::get_id();
        }
        init();
        double timeLimit = 0.0;
        {
            // A frame that passed the gate before start may still be counting.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_recordedSamples = 0;
            m_recordedBytes = 0;
            m_reachedLimit = false;
            timeLimit = m_timeLimit;
        }
        // The time limit is tested only when a frame arrives, so on a stream that does not run it
        // would never take effect.
        if (timeLimit != 0.0 && m_stream.currentState() != Stream::Running)
            m_stream.startAsync();
        m_timer->start();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set only once containers, counters and timer are ready, because this flag lets frames
        // through.
        m_recording = true;
        m_starting = false;
        // A request made before the start is dropped: in this mode the first sample needs a
        // request made after it.
        if (m_captureMode == CaptureOnRequest)
            m_captureNextSample = false;
    }

    void StreamRecorder::stop()
    {
        stopGeneration(nullptr);
    }

    bool StreamRecorder::stopGeneration(const uint64_t* generation)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            waitForStopElsewhere(lock);
            // A second stopper gets here only after the first one's finalize has ended, finds
            // m_recording false and returns. Its caller can therefore rely on a finished recording
            // even though this call did nothing.
            if (!m_recording || m_starting || m_stopping || (generation && *generation != m_generation))
                return false;
            m_stopping = true;
            m_stoppingThread = std::this_thread::get_id();
            // Cleared before finalize so that no new frame is admitted. A frame admitted earlier
            // may still be inside processStreamData while finalize runs.
            m_recording = false;
            m_timer->stop();
        }
        finalize();
        {
            // The flag changes under the mutex: otherwise a waiter that has just tested it, but
            // does not sleep yet, could miss the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = false;
        }
        m_stopped.notify_all();
        return true;
    }

    // The wait gives up the mutex, so anything the caller read before it may be stale; test the
    // state flags after this call.
    void StreamRecorder::waitForStopElsewhere(std::unique_lock<std::mutex>& lock)
    {
        // A stop or start that returns while another thread is still finalizing would act on a recording that
        // is neither running nor finished: a restart would be ignored and the output taken empty. A stop running
        // on this thread (a listener of finalize) is not waited for.
        m_stopped.wait(lock, [this] { return !m_stopping || m_stoppingThread == std::this_thread::get_id(); });
    }

    // One flag and one thread id, not a count: a second hold replaces the first, and a single
    // release ends both.
    void StreamRecorder::holdFramesForRestart()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdingFrames = true;
        m_holdingThread = std::this_thread::get_id();
    }

    void StreamRecorder::releaseFrames()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_holdingFrames = false;
        }
        // Everyone is woken because m_stopped has two kinds of waiters; waking just one might pick
        // a thread waiting for a stop and leave a held frame asleep.
        m_stopped.notify_all();
    }

    bool StreamRecorder::isRecording() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recording || m_starting || m_stopping;
    }

    bool StreamRecorder::allStreamsRunning() const
    {
        return m_stream.currentState() == Stream::Running;
    }

    namespace
    {
        constexpr const char* setterCategory = "Stream";
    }

// Test and write share one lock, so no start can slip between them. On refusal the macro returns
// from the setter that uses it. Values are stored as given, without a range check.
#define VELTRANO_RECORDER_SETTER(member, value, message)                                                    \
    do                                                                                                       \
    {                                                                                                        \
        std::lock_guard<std::mutex> lock(m_mutex);                                                           \
        if (m_recording || m_starting || m_stopping)                                                         \
        {                                                                                                    \
            VELTRANO_LOG(4, setterCategory, message);                                                        \
            return;                                                                                          \
        }                                                                                                    \
        member = value;                                                                                      \
    } while (false)

    void StreamRecorder::setTimeLimit(double seconds)
    {
        VELTRANO_RECORDER_SETTER(m_timeLimit, seconds, "StreamRecorder: Cannot change the time limit while recording");
    }

    void StreamRecorder::setSystemMemoryLimit(double fraction)
    {
        VELTRANO_RECORDER_SETTER(m_systemMemoryLimit, fraction,
                                 "StreamRecorder: Cannot change the system memory limit while recording");
    }

    void StreamRecorder::setSamplesLimit(int samples)
    {
        VELTRANO_RECORDER_SETTER(m_samplesLimit, static_cast<double>(samples),
                                 "StreamRecorder: Cannot change the samples limit while recording");
    }

    void StreamRecorder::setRecordedBytesLimit(uint64_t bytes)
    {
        VELTRANO_RECORDER_SETTER(m_recordedBytesLimit, bytes,
                                 "StreamRecorder: Cannot change the bytes limit while recording");
    }

    void StreamRecorder::setUseDeviceTimestamp(bool use)
    {
        VELTRANO_RECORDER_SETTER(m_useDeviceTimestamp, use,
                                 "StreamRecorder: Cannot change the timestamp type while recording");
    }

    void StreamRecorder::setRecordBothTimestamps(bool both)
    {
        VELTRANO_RECORDER_SETTER(m_recordBothTimestamps, both,
                                 "StreamRecorder: Cannot change the timestamp type while recording");
    }

#undef VELTRANO_RECORDER_SETTER

    void StreamRecorder::setCaptureMode(CaptureMode mode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A pending m_captureNextSample is left alone, so a request made in the other mode still
        // counts after the switch, unless a start clears it first.
        m_captureMode = mode;
    }

    StreamRecorder::CaptureMode StreamRecorder::captureMode() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_captureMode;
    }

    void StreamRecorder::setCaptureNextSample()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A flag, not a counter: three requests before the next stored frame yield one sample.
        m_captureNextSample = true;
    }

    double StreamRecorder::passedTime() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timer->passedMilliseconds() / 1000.0;
    }

    int StreamRecorder::recordedSamples() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recordedSamples;
    }

    uint64_t StreamRecorder::recordedBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recordedBytes;
    }

    bool StreamRecorder::hasReachedLimit() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reachedLimit;
    }

    bool StreamRecorder::hasReachedMemoryLimit() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reachedMemoryLimit;
    }

    // May run in the middle of a recording: the sample and byte limits then count from zero again,
    // while the timer, and with it the time limit, runs on.
    void StreamRecorder::resetRecordingStatistics()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recordedSamples = 0;
        m_recordedBytes = 0;
        m_reachedLimit = false;
    }

    double StreamRecorder::extractTimestamp(const StreamData* frame) const
    {
        if (!frame)
            return 0.0;
        // The choice is atomic because it is read here without m_mutex. The frame's milliseconds
        // become seconds: 1500 gives 1.5.
        const uint64_t ms = m_useDeviceTimestamp.load() ? frame->timestampDevice() : frame->timestampArrival();
        return static_cast<double>(ms) / 1000.0;
    }

    void StreamRecorder::stopAtLimit(uint64_t generation)
    {
        stopGeneration(&generation);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (generation != m_generation)
                return;
        }
        signalLimitReached.emitSignal(this);
    }

    namespace
    {
        std::atomic<uint64_t> injectedBacklogBound{0};
    }

    uint64_t StreamRecorder::storageBacklogBound()
    {
        // Looked up on every call, ahead of the cached value, so an injected bound works even
        // after the static one has been computed.
        if (const uint64_t injected = injectedBacklogBound.load())
            return injected;
        // The machine's memory does not change while the process runs.
        static const uint64_t bound = [] {
            constexpr uint64_t gib = uint64_t(1) << 30;
            const uint64_t total = Platform::memoryInfo().totalBytes;
            // With 2 GiB in total the bound is 512 MiB; with 16 GiB a quarter would be 4 GiB, so 1
            // GiB applies. A total of 0 also gives 1 GiB, since a bound of 0 would stop at the
            // first waiting byte.
            return total == 0 ? gib : std::min(gib, total / 4);
        }();
        return bound;
    }

    void StreamRecorder::setStorageBacklogBoundForTesting(uint64_t bytes)
    {
        injectedBacklogBound = bytes;
    }

    // Memory and byte limits are tested before storing, so the frame that finds them exceeded is
    // not stored. Time and sample limits are tested afterwards, so the frame that reaches them is
    // part of the recording.
    void StreamRecorder::onStreamData(std::shared_ptr<const StreamData> frame)
    {
        uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Comes before the hold below, so a frame nobody asked for never waits for a restart.
            if (m_captureMode == CaptureOnRequest && !m_captureNextSample)
                return;
            // A restart elsewhere stops and starts the recording again: this frame belongs to the new part. The
            // bound keeps a restart that never ends from holding the stream for good.
            if (!m_recording && m_holdingFrames && m_holdingThread != std::this_thread::get_id())
                m_stopped.wait_for(lock, std::chrono::seconds(5), [this] { return !m_holdingFrames; });
            if (!m_recording)
                return;
            // Read after the possible wait, so a held frame belongs to the recording that started
            // meanwhile.
            generation = m_generation;
            // Reading the machine's memory costs microseconds a frame, more than the rest of storing it: only a
            // set limit needs it.
            m_reachedMemoryLimit =
                m_systemMemoryLimit > 0.001 && Platform::memoryInfo().usageRatio() > m_systemMemoryLimit;
            // Frames a live export has not written yet fill memory as surely as the recording itself; past the
            // bound the recording ends as at the memory limit (no restart), and what was stored reaches its file.
            const uint64_t backlog = bytesAwaitingStorage();
            const bool backlogFull = backlog > 0 && backlog > storageBacklogBound();
            if (backlogFull)
            {
                m_reachedMemoryLimit = true;
                VELTRANO_LOG(3, "RecorderAlgorithm",
                             "Live export is " << backlog / 1048576 << " MB behind, more than the "
                                               << storageBacklogBound() / 1048576
                                               << " MB it may hold in memory; stopping stream capture");
            }
            bool limit = false;
            if (m_reachedMemoryLimit)
            {
                m_reachedLimit = true;
                limit = true;
            }
            else if (const uint64_t bytesLimit = m_recordedBytesLimit.load(); bytesLimit != 0)
            {
                // The total covers earlier frames only. With a limit of 1000 and frames of 400
                // bytes, the third is admitted at 800 and brings 1200; the fourth finds 1200 and
                // ends the recording.
                m_reachedLimit = m_recordedBytes > bytesLimit;
                limit = m_reachedLimit;
            }
            else
                m_reachedLimit = false;
            if (limit)
            {
                if (!backlogFull)
                    VELTRANO_LOG(3, "RecorderAlgorithm",
                                 "Reached system memory usage limit or recording memory limit, stopping stream "
                                 "capture");
                // stopGeneration locks the same mutex, which is not recursive; keeping it here
                // would deadlock.
                lock.unlock();
                stopAtLimit(generation);
                return;
            }
        }

        // Covers the listeners of signalRecordedBytes as well as the storing. Exceptions other
        // than bad_alloc leave this method.
        try
        {
            const uint64_t bytes = frame ? processStreamData(*frame) : 0;
            // A null frame ends here too. Nothing is counted, and a pending capture request stays
            // for the next frame.
            if (bytes == 0)
                return;
            uint64_t total = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A restart on another thread overtook this frame: it went to the part that ended, or was dropped
                // with it. A listener that restarted from this very frame made it the first of the new part.
                if (generation != m_generation)
                {
                    if (m_startingThread != std::this_thread::get_id())
                        return;
                    // The limit tests further down must then apply to the new recording, which
                    // this frame now belongs to.
                    generation = m_generation;
                }
                ++m_recordedSamples;
                m_recordedBytes += bytes;
                if (m_captureMode == CaptureOnRequest)
                    m_captureNextSample = false;
                // Copied under the lock, so that the signal can go out without it and still carry
                // the total that includes this frame.
                total = m_recordedBytes;
            }
            signalRecordedBytes.emitSignal(this, total);
        }
        catch (const std::bad_alloc&)
        {
            VELTRANO_LOG(4, "RecorderAlgorithm", "OUT OF MEMORY: Aborting stream grab");
            stop();
        }

        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A listener of the signal above may have restarted the recording; the counters then
            // no longer describe the one this frame was counted in.
            if (generation != m_generation)
                return;
            // A limit of 2.5 seconds is reached at 2500 ms. The time limit goes first, so it
            // applies whether or not a sample limit is set.
            if (m_timeLimit != 0.0 && m_timer->passedMilliseconds() >= m_timeLimit * 1000.0)
                m_reachedLimit = true;
            else if (m_samplesLimit == 0.0)
            {
                m_reachedLimit = false;
                return;
            }
            else
            {
                // With a limit of 100, the 99th sample returns below and the 100th goes on to the
                // stop.
                m_reachedLimit = m_samplesLimit <= static_cast<double>(m_recordedSamples);
                if (!m_reachedLimit)
                    return;
            }
        }
        // Reached only when the time or sample limit was met; the other branches have returned.
        stopAtLimit(generation);
    }

    void StreamRecorder::recordFrameDataComponents(ElementwiseDataComponentList& list, const StreamData& frame,
                                                   int count)
    {
        // Must come before the casts to size_t, where a negative count would turn into a huge one.
        if (count < 0)
            return;
        // The list is never shortened: entries beyond count are left in place and the frame adds
        // nothing.
        if (list.size() > static_cast<size_t>(count))
        {
            VELTRANO_LOG(3, "RecorderAlgorithm",
                         "Cannot add elementwise data components, already too many for current container size.");
            return;
        }
        const bool both = m_recordBothTimestamps.load();
        // An empty list stays empty while frames bring nothing to record. Once it has entries,
        // frames without components add theirs too, which keeps its size in step with count.
        if (frame.components().empty() && list.empty() && !both)
            return;
        // With 2 entries and a count of 5, entries 2, 3 and 4 are added, each from this frame. The
        // timestamp goes to list[i], which relies on add having just appended that entry.
        for (size_t i = list.size(); i < static_cast<size_t>(count); ++i)
        {
            list.add(frame.components());
            if (both)
                list[i].add(std::make_unique<TimestampDataComponent>(frame.timestampDevice(), frame.timestampArrival()));
        }
    }
}
