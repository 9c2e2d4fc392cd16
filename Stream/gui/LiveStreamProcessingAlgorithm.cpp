// LiveStreamProcessingAlgorithm: buffering on the producing threads, the move into the live container and the
// processing thread.
#include "Stream/gui/LiveStreamProcessingAlgorithm.h"

#include "Host/core/Log.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/SyncObject.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/Stream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "LiveStreamProcessingAlgorithm";

        // Equal to no matrix (NaN compares unequal), so that the first registration is always set.
        const Eigen::Matrix4d kUnknownRegistration = Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());

        // Buffers and the live container are made the same way, with timestamps switched on,
        // because the images carry their time from one to the next by index.
        std::unique_ptr<TrackedSharedImageSet> makeBuffer()
        {
            auto set = std::make_unique<TrackedSharedImageSet>();
            set->setUseTimestamps(true);
            return set;
        }

        // A configured bound below 1 would ask to remove more than is buffered: it keeps one.
        std::optional<int> bound(const Parameter<std::optional<int>>& parameter)
        {
            const std::optional<int> value = parameter.value();
            if (!value)
                return std::nullopt;
            // A bound of 0 or -3 becomes 1 and 5 stays 5; an empty parameter means no limit.
            return std::max(*value, 1);
        }
    } // namespace

    // Sets up the buffers, subscribes to the streams and, in thread mode, starts the thread last,
    // when the buffers it may touch exist. The processed buffer exists in thread mode only and is
    // null otherwise. The constructor body goes through m_streams, since the parameter has been
    // moved from.
    LiveStreamProcessingAlgorithm::LiveStreamProcessingAlgorithm(std::vector<Stream*> streams, bool threadMode,
                                                                 bool threadGlContext)
        : m_streams(std::move(streams)), m_threadMode(threadMode), m_inputBuffer(makeBuffer()),
          m_processedBuffer(threadMode ? makeBuffer() : nullptr), m_threadGlContext(threadGlContext)
    {
        imageBufferSize.setStoreDefault(false);
        trackingBufferSize.setStoreDefault(false);
        for (Stream* stream : m_streams)
        {
            if (!stream)
                continue;
            // The receiver runs on the thread that emits the frame, so whatever it touches is
            // shared with the consumer and guarded by a mutex.
            stream->signalStreamData.connect(
                this, [this](std::shared_ptr<const StreamData> data) { onNewStreamData(data); });
            if (dynamic_cast<TrackingStream*>(stream))
            {
                // After a restart, low-quality poses must not repeat a pose from before it. The frames queued
                // before the change are buffered first, with the poses they knew; the buffer mutex serialises
                // this with every other use of the map.
                stream->signalStateChanged.connect(this, [this](Stream::StateChange) {
                    std::lock_guard<std::mutex> lock(m_bufferMutex);
                    bufferQueuedTracking();
                    m_lastAcceptedPose.clear();
                    // These entries hold pointers to the poses in m_lastAcceptedPose, so they have
                    // to go whenever that map is cleared. The next frame looks the names up again.
                    m_acceptedBySequence.clear();
                });
            }
        }
        if (m_threadMode)
            startProcessingThread();
    }

    LiveStreamProcessingAlgorithm::~LiveStreamProcessingAlgorithm()
    {
        // No frame receiver runs or starts after this: the stream signals wait for a running emission.
        disconnectAll();
        // The thread uses the buffers, mutexes and fences of this object and has to end before
        // they are destroyed.
        if (m_threadMode)
            stopProcessingThread();
        m_ownedLive.reset();
    }

    void LiveStreamProcessingAlgorithm::compute()
    {
        moveBufferedDataToLiveContainer();
    }

    // Hands the live container to the caller. m_live is not reset, so later moves keep filling the
    // container that was given away; a second call returns an empty list unless a new container
    // was created in between.
    OwningDataList LiveStreamProcessingAlgorithm::takeOutput()
    {
        OwningDataList out;
        if (m_ownedLive)
            out.add(std::unique_ptr<Data>(m_ownedLive.release()));
        return out;
    }

    void LiveStreamProcessingAlgorithm::createLiveContainer()
    {
        m_ownedLive = makeBuffer();
        m_live = m_ownedLive.get();
    }

    void LiveStreamProcessingAlgorithm::start()
    {
        m_started.store(true);
    }

    void LiveStreamProcessingAlgorithm::stop()
    {
        m_started.store(false);
    }

    double LiveStreamProcessingAlgorithm::extractTimestamp(const StreamData* data) const
    {
        if (!data)
            return 0.0;
        const uint64_t ms = useDeviceTimestamps.value() ? data->timestampDevice() : data->timestampArrival();
        // Milliseconds become seconds: 1500 gives 1.5. Images and poses both take their time from
        // here, so they follow the same choice of clock.
        return static_cast<double>(ms) / 1000.0;
    }

    void LiveStreamProcessingAlgorithm::onNewStreamData(const std::shared_ptr<const StreamData>& data)
    {
        // Frames that arrive before start() or after stop() are dropped. What was buffered earlier
        // stays and can still be moved to the live container.
        if (!data || !m_started.load())
            return;
        // Tracking first: its frames come at up to a thousand a second, and a failed cast costs as much as
        // a successful one.
        if (dynamic_cast<const TrackingStreamData*>(data.get()))
            queueTracking(std::static_pointer_cast<const TrackingStreamData>(data));
        else if (dynamic_cast<const ImageStreamData*>(data.get()))
            bufferImages(*data);
    }

    // The short path for the producing thread: it appends under the queue mutex and leaves the
    // costly work of bufferTracking() to whoever consumes the data.
    void LiveStreamProcessingAlgorithm::queueTracking(std::shared_ptr<const TrackingStreamData> frame)
    {
        bool first = false;
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // Read before the push: only the frame that finds the queue empty announces it, so a
            // burst of frames causes one notification until the queue is taken.
            first = m_queuedTracking.empty();
            m_queuedTracking.push_back(std::move(frame));
            full = m_queuedTracking.size() >= kMaxQueuedTracking;
        }
        // With no consumer in time, the producer empties the queue itself, which bounds its
        // length. The queue mutex is already released here, because bufferQueuedTracking() takes
        // it while the buffer mutex is held; the order is buffer mutex first, then queue mutex.
        if (full)
        {
            std::lock_guard<std::mutex> lock(m_bufferMutex);
            bufferQueuedTracking();
        }
        // A consumer empties the queue whole, so the frame after its move finds it empty and announces again:
        // no frame is left without a notification after it.
        if (first)
            notifyListenersOutputChanged();
    }

    // The caller must hold the buffer mutex, which also guards m_takenTracking and keeps frames in
    // their order when two threads want to empty the queue.
    void LiveStreamProcessingAlgorithm::bufferQueuedTracking()
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // m_takenTracking was cleared by the previous call, so the swap leaves the queue empty
            // and gives it that vector's storage. Producers are held up only for the swap, not for
            // the processing.
            m_takenTracking.swap(m_queuedTracking);
        }
        for (const auto& frame : m_takenTracking)
            bufferTracking(*frame);
        // The frames are released here, on the consumer's thread; the storage stays for the next swap.
        m_takenTracking.clear();
    }

    void LiveStreamProcessingAlgorithm::bufferImages(const StreamData& data)
    {
        const auto& frame = static_cast<const ImageStreamData&>(data);
        // A copy of the list, so that it can be shortened below without changing the frame, which
        // others may share.
        ImageStreamData::Images images = frame.images();
        const double timestamp = extractTimestamp(&frame);
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        if (const std::optional<int> limit = bound(imageBufferSize))
        {
            // A frame with more images than the bound leaves its newest ones.
            if (static_cast<int>(images.size()) > *limit)
                images.erase(images.begin(), images.end() - *limit);
            // With a bound of 5, 4 images buffered and 3 arriving, the excess is 2: the two oldest
            // go and 2 + 3 = 5 remain. Room is made before the new images are added, so the buffer
            // does not exceed the bound in between.
            const int excess = m_inputBuffer->size() + static_cast<int>(images.size()) - *limit;
            if (excess > 0)
                m_inputBuffer->remove(0, std::min(excess, m_inputBuffer->size()));
        }
        for (const auto& image : images)
        {
            // The set's interface takes mutable images; the buffered ones are only read, like the frame's.
            m_inputBuffer->add(std::const_pointer_cast<SharedImage>(image));
            // Timestamp and components are set by index, so the image must be in the set first; it
            // is the last one. The images of one frame share its timestamp.
            const int index = m_inputBuffer->size() - 1;
            m_inputBuffer->setTimestamp(timestamp, index);
            // Each image gets its own copies: the frame's components stay the frame's, read-only.
            m_inputBuffer->components(index).assign(frame.components());
        }
        // Images that live in OpenGL memory may still be written by the GPU. A fence marks the
        // point where they are complete, and it can only be created while a context is current on
        // this thread.
        if (GL::ContextManager::get().hasCurrent() && frame.containsGlImage())
        {
            m_syncObjects.push_back(std::make_unique<GL::SyncObject>());
            // Without the flush the fence could stay in this context's command queue, and a wait
            // on it from another context might not end.
            GL::flush();
        }
        // Called with the buffer mutex still held, so the notification cannot overtake the images.
        // Code that answers on this thread must not lock that mutex again.
        onNewImagesArrived();
    }

    // Turns one frame into an entry for each instrument's sequence in the input buffer. Needs the
    // buffer mutex. Registration and calibration are read from the stream now, when the frame is
    // buffered, not when it arrived.
    void LiveStreamProcessingAlgorithm::bufferTracking(const TrackingStreamData& frame)
    {
        const std::vector<TrackingInstrument> instruments = frame.instruments();
        const double t = extractTimestamp(&frame);
        const double threshold = qualityThreshold.value();
        const std::optional<int> limit = bound(trackingBufferSize);
        Stream* stream = frame.stream();
        const Eigen::Matrix4d registration = stream ? stream->matrix() : Eigen::Matrix4d::Identity();
        const InstrumentCalibrationDataComponent* calibrations =
            stream ? stream->components().get<InstrumentCalibrationDataComponent>() : nullptr;
        // Sequences match instruments by index, so a changed count rebuilds them; poses not yet
        // moved on are dropped with the old sequences.
        if (m_inputBuffer->numTracking() != static_cast<int>(instruments.size()))
        {
            m_inputBuffer->clearTrackings();
            std::set<std::string> names;
            for (const TrackingInstrument& instrument : instruments)
            {
                m_inputBuffer->addTracking(std::make_unique<TrackingSequence>("", instrument.id));
                names.insert(instrument.id.name());
            }
            // Remembered poses survive the rebuild for instruments that are still present and are
            // dropped for the others.
            for (auto it = m_lastAcceptedPose.begin(); it != m_lastAcceptedPose.end();)
                it = names.count(it->first) ? std::next(it) : m_lastAcceptedPose.erase(it);
            // The erasures above may have left pointers to removed poses here, and an index may
            // now mean another instrument.
            m_acceptedBySequence.clear();
            // The new sequences have no registration set yet, so what was carried for the old ones
            // no longer applies.
            m_registrationBySequence.clear();
        }
        // Without a rebuild the sizes already match and both calls change nothing. After one they
        // add entries with an empty name and a null pose, and registrations that differ from any
        // matrix.
        m_acceptedBySequence.resize(static_cast<size_t>(m_inputBuffer->numTracking()));
        m_registrationBySequence.resize(static_cast<size_t>(m_inputBuffer->numTracking()), kUnknownRegistration);
        for (int i = 0; i < m_inputBuffer->numTracking(); ++i)
        {
            const TrackingInstrument& instrument = instruments[static_cast<size_t>(i)];
            TrackingSequence* sequence = m_inputBuffer->tracking(i);
            auto& [name, accepted] = m_acceptedBySequence[static_cast<size_t>(i)];
            // The name is compared to spare a map lookup per pose. If another instrument takes
            // this index, its own remembered pose is fetched, or null when it has none.
            if (name != instrument.id.name())
            {
                name = instrument.id.name();
                auto found = m_lastAcceptedPose.find(name);
                accepted = found == m_lastAcceptedPose.end() ? nullptr : &found->second;
            }
            // With a threshold of 0.5 and qualities 0.9, 0.3, 0.7, the poses stored are the first,
            // the first again and the third. The third also becomes the one to repeat from then
            // on.
            Eigen::Matrix4d pose = instrument.matrix;
            // NaN is not below the threshold: such a pose is stored and accepted.
            if (instrument.quality < threshold)
            {
                // No good pose is known yet, so there is nothing to repeat: the instrument gets no
                // entry for this frame, and its registration and calibration wait for the next
                // one.
                if (!accepted)
                    continue;
                pose = *accepted;
            }
            else if (accepted)
                *accepted = pose;
            else
                accepted = &(m_lastAcceptedPose[name] = pose);

            // Leaves room for one pose: with a bound of 3 and 3 stored, one goes and the add
            // brings it back to 3. If the bound was lowered while 5 were stored, 3 go, and again 3
            // remain.
            if (limit && sequence->size() >= *limit)
                sequence->remove(0, sequence->size() - *limit + 1);
            // A repeated pose keeps the time, quality and status of the current frame, so it can
            // still be recognised by its low quality.
            sequence->add(pose, t, instrument.quality, instrument.status);
            // Setting a matrix announces the change even when it is the same one; frames repeat it.
            Eigen::Matrix4d& carried = m_registrationBySequence[static_cast<size_t>(i)];
            if (carried != registration)
            {
                sequence->setMatrix(registration);
                carried = registration;
            }
            if (calibrations)
            {
                // Calibrations are looked up by ID(), while the remembered poses above are keyed
                // by name(); the two must not be mixed. The value is copied into the sequence's
                // own component, so it travels with the data.
                if (auto calibration = calibrations->calibration(instrument.id.ID()))
                    sequence->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration(
                        instrument.id.ID(), *calibration);
            }
        }
    }

    void LiveStreamProcessingAlgorithm::onNewImagesArrived()
    {
        if (m_threadMode)
        {
            {
                // The flag changes under the mutex the thread waits with. Otherwise the change
                // could fall between its check and its sleep, and the wake-up would be lost.
                std::lock_guard<std::mutex> lock(m_threadMutex);
                m_dataPending = true;
            }
            m_wake.notify_one();
        }
        else
            notifyListenersOutputChanged();
    }

    void LiveStreamProcessingAlgorithm::notifyListenersOutputChanged()
    {
        signalOutputChanged.emitSignal();
    }

    // The processing step, called without the thread or buffer mutex held. Returning true asks for
    // another call at once, false waits for new data, which is what this default does.
    bool LiveStreamProcessingAlgorithm::backgroundThreadProcessData()
    {
        return false;
    }

    // Waits until the GPU has finished the images buffered so far, then drops the fences. The
    // caller holds the buffer mutex, so no fence can be added between the wait and the clear.
    void LiveStreamProcessingAlgorithm::discardSyncObjects()
    {
        for (const auto& sync : m_syncObjects)
            sync->wait();
        m_syncObjects.clear();
    }

    // Moves what has gathered since the last call into the live container. In thread mode it reads
    // the processed buffer under that buffer's own mutex, so producers filling the input buffer
    // are not held up; otherwise it empties the input buffer directly.
    void LiveStreamProcessingAlgorithm::moveBufferedDataToLiveContainer()
    {
        if (!m_live)
            createLiveContainer();
        if (!m_live)
            return;
        if (m_threadMode)
        {
            std::lock_guard<std::mutex> lock(m_processedBufferMutex);
            moveImages(m_processedBuffer.get(), m_live);
            moveTracking(m_processedBuffer.get(), m_live);
        }
        else
        {
            std::lock_guard<std::mutex> lock(m_bufferMutex);
            // Nothing else consumes the fences without a processing thread; the images must be complete
            // before they leave the buffer.
            discardSyncObjects();
            // Brings the queued poses into the sequences first, so that the move includes frames
            // that were only queued.
            bufferQueuedTracking();
            moveImages(m_inputBuffer.get(), m_live);
            moveTracking(m_inputBuffer.get(), m_live);
        }
        // Only the live container is touched here, so the buffers are already unlocked for the
        // producers.
        selectAllFocusLast();
    }

    // Appends the source's images to the target in order. The pixel data is shared through the
    // pointers and not copied, while timestamps and components are transferred by index. Takes no
    // lock, so the caller has to guard the source.
    void LiveStreamProcessingAlgorithm::moveImages(TrackedSharedImageSet* source, TrackedSharedImageSet* target)
    {
        if (!source || !target)
            return;
        for (int i = 0; i < source->size(); ++i)
        {
            target->add(source->getShared(i));
            const int index = target->size() - 1;
            target->setTimestamp(source->timestamp(i), index);
            target->components(index).assign(source->components(i));
        }
        // Empties the images only; the tracking sequences are still needed by moveTracking(),
        // which runs after this.
        source->clearSharedImageSet();
    }

    void LiveStreamProcessingAlgorithm::ensureSufficientTracking(TrackedSharedImageSet* source,
                                                                 TrackedSharedImageSet* target)
    {
        if (!source || !target)
            return;
        // The target's count is also the index of the next sequence to add. With 1 in the target
        // and 3 in the source, the tracker IDs of sources 1 and 2 are used. Extra sequences in the
        // target stay.
        while (target->numTracking() < source->numTracking())
            target->addTracking(
                std::make_unique<TrackingSequence>("", source->tracking(target->numTracking())->trackerID()));
    }

    void LiveStreamProcessingAlgorithm::moveTracking(TrackedSharedImageSet* source, TrackedSharedImageSet* target)
    {
        if (!source || !target)
            return;
        ensureSufficientTracking(source, target);
        for (int i = 0; i < source->numTracking(); ++i)
        {
            TrackingSequence* from = source->tracking(i);
            TrackingSequence* to = target->tracking(i);
            // The raw matrices are moved, so registration and calibration are not worked into the
            // poses; they are set on the target sequence below and can change later without
            // touching stored poses.
            for (int s = 0; s < from->size(); ++s)
                to->add(from->rawMatrix(s), from->timestamp(s), from->quality(s), from->flags(s));
            to->setMatrix(from->matrix());
            if (const auto* calibrations = from->components().get<InstrumentCalibrationDataComponent>())
            {
                // A clone, because the source keeps its component for the next frames. The target
                // takes ownership of the copy.
                to->components().add(std::unique_ptr<DataComponentBase>(calibrations->clone()));
                if (auto calibration = calibrations->calibration(to->trackerID().ID()))
                {
                    // The component only records the calibration; these two calls make it take
                    // effect on the target sequence.
                    to->setCalibration(calibration->spatial);
                    to->setTemporalOffset(calibration->temporal);
                }
            }
            // The emptied sequence stays in the source, so the next frame still finds the expected
            // count and bufferTracking() does not rebuild.
            from->clear();
        }
    }

    // Takes no lock of its own; the caller must hold the mutex that guards the source.
    void LiveStreamProcessingAlgorithm::moveImagesAndTracking(TrackedSharedImageSet* source,
                                                              TrackedSharedImageSet* target)
    {
        moveImages(source, target);
        moveTracking(source, target);
    }

    void LiveStreamProcessingAlgorithm::selectAllFocusLast()
    {
        if (!m_live)
            return;
        auto selectAll = [](Selectable& selectable, int count) {
            Selection selection;
            selection.setAll(count);
            // With 4 items the focus is on index 3, the newest. An empty set gives a focus of -1.
            selection.setFocus(count - 1);
            selectable.setSelection(selection);
        };
        selectAll(*m_live, m_live->size());
        for (int i = 0; i < m_live->numTracking(); ++i)
            selectAll(*m_live->tracking(i), m_live->tracking(i)->size());
    }

    size_t LiveStreamProcessingAlgorithm::pendingSyncObjects() const
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        return m_syncObjects.size();
    }

    int LiveStreamProcessingAlgorithm::inputTrackingCount()
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        // Frames still in the queue may add or remove instruments, so they are worked in before
        // counting.
        bufferQueuedTracking();
        return m_inputBuffer->numTracking();
    }

    // Takes no lock, unlike inputTrackingCount(). The caller must hold the buffer mutex for the
    // call and for as long as it uses the reference.
    TrackedSharedImageSet& LiveStreamProcessingAlgorithm::inputBuffer()
    {
        bufferQueuedTracking();
        return *m_inputBuffer;
    }

    void LiveStreamProcessingAlgorithm::startProcessingThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            // Reset before the thread exists, so a stop requested earlier cannot end the new one
            // at once.
            m_stopRequested = false;
        }
        // The async launch policy guarantees a thread of its own, and the future in m_thread is
        // what stopProcessingThread() waits on. The log scope covers the whole run of the thread.
        m_thread = std::async(std::launch::async, [this] {
            LogOwner::Scope scope(m_logOwner);
            processingThread();
        });
    }

    void LiveStreamProcessingAlgorithm::stopProcessingThread()
    {
        // Nothing to stop if the thread was not started or has been collected already: get() below
        // leaves the future invalid, so a second call returns here.
        if (!m_thread.valid())
            return;
        // Repeats the request every 100 ms until the function has returned. A processing step that
        // is under way is not interrupted, so this lasts at least until it ends.
        do
        {
            {
                std::lock_guard<std::mutex> lock(m_threadMutex);
                m_stopRequested = true;
            }
            m_wake.notify_one();
        } while (m_thread.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
        // Collects the finished thread; an exception that left processingThread() would be
        // rethrown here.
        m_thread.get();
    }

    void LiveStreamProcessingAlgorithm::processingThread()
    {
        // Owned by this function, so the context is destroyed on the thread that used it, after
        // the last processing step.
        std::unique_ptr<GL::Context> context;
        if (m_threadGlContext)
        {
            // When a context is required but cannot be made, the thread ends at once. Producers
            // still fill the input buffer, but no step runs on it.
            context = GL::ContextManager::get().createContext();
            if (!context)
            {
                VELTRANO_LOG(4, logCategory, "Could not create OpenGL context for processing thread.");
                return;
            }
        }
        try
        {
            std::unique_lock<std::mutex> lock(m_threadMutex);
            // The thread starts inside the base constructor: the derived step must not be called before data
            // arrives, which happens only after start(), once the object is complete. So it waits first.
            bool again = false;
            // Checked again after every step, so a step that keeps returning true cannot hold off
            // a stop.
            while (!m_stopRequested)
            {
                if (!again)
                {
                    m_wake.wait(lock, [this] { return m_stopRequested || m_dataPending; });
                    if (m_stopRequested)
                        break;
                }
                // Cleared before the step, not after it: images that arrive while the step runs
                // set the flag again, and the next wait returns immediately instead of missing
                // them.
                m_dataPending = false;
                // The thread mutex only guards the flags: producers take it while holding the buffer mutex,
                // so it is released before the buffer mutex is taken here.
                lock.unlock();
                {
                    std::lock_guard<std::mutex> bufferLock(m_bufferMutex);
                    // The step must not read images that the GPU is still writing, so the fences
                    // are waited for first.
                    discardSyncObjects();
                }
                again = backgroundThreadProcessData();
                // The loop condition and the wait both read the flags, so the mutex must be held
                // again before the next round.
                lock.lock();
            }
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, logCategory,
                         "An unexpected exception occurred while running the processing thread: " << e.what());
        }
    }
} // namespace Veltrano
