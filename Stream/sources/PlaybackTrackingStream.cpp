// PlaybackTrackingStream: frames come from the own timer's callback or from the parent's frames; the lifecycle
// hooks only drive the timer (or, synchronized, the parent).
#include "Stream/sources/PlaybackTrackingStream.h"

#include "Host/core/Assert.h"
#include "Host/core/Log.h"
#include "Host/data/DataComponentBase.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/sources/PlaybackImageStream.h"

#include <chrono>
#include <cmath>

namespace Veltrano
{
    // Sets up in a fixed order: keep the usable sequences, register their instruments, hand over
    // the timing, watch for deletions, and only then connect the source of frames, so no frame can
    // arrive before the sequences are ready. A missing first sequence ends it early with m_usable
    // still false.
    PlaybackTrackingStream::PlaybackTrackingStream(const std::vector<TrackingSequence*>& trackings, ImageStream* parent)
        : TrackingStream("Simulated Tracking"), PlaybackStreamBase<PlaybackTrackingStream>(parent)
    {
        if (trackings.empty() || !trackings[0])
        {
            Assert::contractAssertionHandler("!trackings.empty() && trackings[0]");
            return;
        }
        // Dropping null entries closes the gaps: {A, null, B} becomes {A, B}, with B at index 1.
        // The copies and deletion connections are built from this list and share its indices.
        for (TrackingSequence* sequence : trackings)
            if (sequence)
                m_sequences.push_back(sequence);
        m_usable = true;

        // Changes are gathered over all sequences and announced once, after every instrument
        // exists.
        InstrumentModifications flags;
        for (TrackingSequence* sequence : m_sequences)
            flags |= m_instrumentStore->create(sequence->trackerID(), true);
        if (flags.test(InstrumentModification::MainInstrumentChanged))
            flags |= m_instrumentStore->setMainById(m_sequences[0]->trackerID().ID());
        emitSignals(flags);

        // One timeline serves all sequences, so the recorded times are passed on only when every
        // sequence agrees with the first; otherwise only the sample count is given.
        setTimestamps(m_sequences[0]->size(), checkTrackingTimestampValidity()
                                                  ? std::optional<std::vector<double>>(m_sequences[0]->timestamps())
                                                  : std::nullopt);

        for (TrackingSequence* sequence : m_sequences)
            m_deletionConnections.push_back(sequence->signalDeleted.connect([this](const Data*) { onSequenceDeleted(); }));

        // Exactly one driver is wired up: the parent's frame signal or the own timer's callback.
        if (m_parentStream)
        {
            if (!m_parentStream->signalStreamData.connect(this, &PlaybackTrackingStream::onStreamData))
                Assert::contractAssertionHandler(
                    "m_parentStream->signalStreamData.connect(this, &PlaybackTrackingStream::onStreamData)");
        }
        else
            m_timer->setCallback([this](uint64_t index) { onSampleDue(index); });
    }

    // Teardown first cuts off the sources of frames and takes the lock last. A timer callback
    // locks m_sourceMutex in sendTrackingData, so waiting for it in stop() while holding that
    // mutex would deadlock.
    PlaybackTrackingStream::~PlaybackTrackingStream()
    {
        disconnectAll();
        closeAfterTransitionsEnd();
        m_timer->stop();
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        for (size_t i = 0; i < m_sequences.size() && i < m_deletionConnections.size(); ++i)
            if (m_sequences[i])
                m_sequences[i]->signalDeleted.disconnect(m_deletionConnections[i].get());
        while (!m_copies.empty())
            m_copies.pop_back();
    }

    uint64_t PlaybackTrackingStream::deviceTimestamp(double seconds)
    {
        // Adding 0.5 before truncating rounds halves up: 0.0625 s gives 62.5, then 63.0, and so 63
        // ms.
        return clampedMilliseconds(std::trunc(seconds * 1000.0 + 0.5));
    }

    bool PlaybackTrackingStream::checkTrackingTimestampValidity() const
    {
        if (m_sequences.empty() || !m_sequences[0] || !m_sequences[0]->hasTimestamps())
            return false;
        // A single sequence has nothing to disagree with.
        if (m_sequences.size() == 1)
            return true;
        const std::vector<double> first = m_sequences[0]->timestamps();
        for (size_t s = 1; s < m_sequences.size(); ++s)
        {
            const TrackingSequence* sequence = m_sequences[s];
            // The equal size checked here is also what keeps the index into `first` within range
            // in the loop below.
            if (!sequence || !sequence->hasTimestamps() || sequence->size() != static_cast<int>(first.size()))
                return false;
            for (int i = 0; i < sequence->size(); ++i)
            {
                // The comparison is exact, without tolerance: 1.000 against 1.001 already rejects
                // the timestamps.
                if (sequence->timestamp(i) != first[static_cast<size_t>(i)])
                {
                    VELTRANO_LOG(4, "", "Timestamps between two tracking sequences are different!!");
                    return false;
                }
            }
        }
        return true;
    }

    const TrackingSequence* PlaybackTrackingStream::playbackTrackingSequence(unsigned index) const
    {
        // Either setting selects the copy, which carries the overrides of both. With both off the
        // originals are used again, even though the copies still exist.
        if ((m_ignoreCalibration || m_ignoreRelativity) && index < m_copies.size())
            return m_copies[index].get();
        return index < m_sequences.size() ? m_sequences[index] : nullptr;
    }

    void PlaybackTrackingStream::onSampleDue(uint64_t index)
    {
        // The timer's index overrides the advance sendTrackingData made after the previous sample,
        // so the position follows the timer.
        m_currentIndex = static_cast<int>(index);
        const double t = m_sourcesLost || m_sequences.empty() || static_cast<int>(index) >= m_sequences[0]->size()
                             ? 0.0
                             : m_sequences[0]->timestamp(static_cast<int>(index));
        sendTrackingData(deviceTimestamp(t), arrivalStamp(), true);
        // A looped timer has no last sample, and after a deletion onSequenceDeleted handles the
        // end of the stream itself.
        if (m_timer->isLooped() || m_sourcesLost)
            return;
        // With 100 frames this holds at index 99, after that last frame has been sent.
        if (static_cast<int>(index) + 1 == frameCount())
        {
            // Requested asynchronously because this runs inside the timer's callback, and stopImpl
            // stops that same timer.
            stopAsync();
            signalStreamEnded.emitSignal();
        }
    }

    void PlaybackTrackingStream::sendTrackingData(uint64_t device, uint64_t arrival, bool byIndex)
    {
        // Declared outside the locked block so that the finished frame can be emitted after the
        // mutex is released.
        std::unique_ptr<TrackingStreamData> frame;
        {
            std::lock_guard<std::mutex> lock(m_sourceMutex);
            // Tested under the lock because onSequenceDeleted sets m_sourcesLost under the same
            // mutex; once past this check, the sources stay readable until the block ends.
            if (!m_usable || m_sourcesLost)
                return;
            const TrackingSequence* first = m_sequences[0];
            const int count = first->size();
            if (count == 0)
                return;  // nothing to play, and no sample to advance to
            // Read once, so that all instruments in the frame use the same sample number.
            const int k = m_currentIndex.load();
            const int32_t instruments = m_instrumentStore->size();
            InstrumentModifications flags;
            for (int32_t j = 0; j < instruments && static_cast<size_t>(j) < m_sequences.size(); ++j)
            {
                const TrackingSequence* sequence = playbackTrackingSequence(static_cast<unsigned>(j));
                // A sequence shorter than the first has no sample k: its instrument keeps its last values.
                if (!sequence || k < 0 || k >= sequence->size())
                    continue;
                Eigen::Matrix4d pose;
                // Stays 1.0 for a sequence that recorded no quality.
                double quality = 1.0;
                if (byIndex)
                {
                    // The argument's type picks the lookup: the int k reads a stored sample, while
                    // the double t below asks for the pose at a time.
                    pose = sequence->matrix(k);
                    if (sequence->hasQuality())
                        quality = sequence->quality(k);
                }
                else
                {
                    // Back from milliseconds to the seconds the sequences use: 1500 becomes 1.5.
                    const double t = static_cast<double>(device) / 1000.0;
                    pose = sequence->matrix(t);
                    if (sequence->hasQuality())
                        quality = sequence->quality(t, false, false);
                }
                flags |= m_instrumentStore->update(sequence->trackerID().ID(), pose, quality, device, sequence->flags(k));
            }
            frame = createTrackingStreamData();
            frame->setTimestampArrival(arrival);
            frame->updateComponents(first->components());
            if (byIndex)
            {
                // There may be fewer elementwise entries than samples; later samples then go out
                // without them. The components are cloned so that the frame does not share the
                // sequence's own objects.
                if (static_cast<size_t>(k) < first->elementwiseComponents().size())
                    for (DataComponentBase* component : first->elementwiseComponents()[static_cast<size_t>(k)].components())
                        frame->components().add(component->clone());
                // Wraps to the start: with 5 samples, 4 is followed by 0. Frames taken by index
                // from a parent therefore repeat the recording for as long as the parent delivers.
                m_currentIndex = (k + 1) % count;
            }
        }
        // Emitted without the mutex: a receiver that deletes a sequence ends up in
        // onSequenceDeleted, which locks the same non-recursive mutex.
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
    }

    void PlaybackTrackingStream::onStreamData(const std::shared_ptr<const StreamData>& frame)
    {
        if (!frame || frame->stream() != m_parentStream)
            return;
        const auto* image = dynamic_cast<const ImageStreamData*>(frame.get());
        if (!image || image->size() == 0)
            return;
        // With timestamps ignored, each image frame takes the next sample; otherwise the poses are
        // looked up at the image's device time.
        sendTrackingData(frame->timestampDevice(), frame->timestampArrival(), m_ignoreTimestampsInSyncMode);
    }

    void PlaybackTrackingStream::onSequenceDeleted()
    {
        // The sequence's parts are still intact here; no frame may read any source once this returns.
        m_timer->stop();
        {
            // Stopping the timer does not cover frames driven by a parent; taking the lock waits
            // for one that is still reading the sources.
            std::lock_guard<std::mutex> lock(m_sourceMutex);
            // Runs for each deleted sequence, but only the first call gets past here, so this
            // handler announces the end at most once.
            if (m_sourcesLost.exchange(true))
                return;
        }
        m_currentIndex = 0;
        if (currentState() == Running)
        {
            changeState(Open);
            signalStreamEnded.emitSignal();
        }
    }

    void PlaybackTrackingStream::cloneTrackings()
    {
        while (!m_copies.empty())
            m_copies.pop_back();
        for (TrackingSequence* sequence : m_sequences)
            m_copies.push_back(std::make_unique<TrackingSequence>(*sequence));
    }

    void PlaybackTrackingStream::setIgnoreCalibration(bool ignore)
    {
        if (ignore == m_ignoreCalibration)
            return;
        // Stored even when the sources are gone; only the work on the sequences below is skipped.
        m_ignoreCalibration = ignore;
        if (m_sourcesLost)
            return;
        // Both ignore settings share one set of copies. Cloning again here would discard an
        // override the other setting has already applied.
        if (ignore && m_copies.empty())
            cloneTrackings();
        // Switching the setting off restores the source's calibration on the copy instead of
        // dropping it, since the copy may still be in use for ignored relativity.
        for (size_t i = 0; i < m_copies.size() && i < m_sequences.size(); ++i)
            m_copies[i]->setCalibration(ignore ? Eigen::Matrix4d::Identity() : m_sequences[i]->calibration());
    }

    void PlaybackTrackingStream::setIgnoreRelativity(bool ignore)
    {
        if (ignore == m_ignoreRelativity)
            return;
        m_ignoreRelativity = ignore;
        if (m_sourcesLost)
            return;
        if (ignore && m_copies.empty())
            cloneTrackings();
        // A null reference makes the copy's tracking non-relative; switching back hands it the
        // source's own reference again.
        for (size_t i = 0; i < m_copies.size() && i < m_sequences.size(); ++i)
            m_copies[i]->setRelativeTracking(ignore ? nullptr : m_sequences[i]->relativeTracking());
    }

    bool PlaybackTrackingStream::reset()
    {
        if (currentState() == Running)
            return false;
        m_currentIndex = 0;
        return true;
    }

    bool PlaybackTrackingStream::closeImpl()
    {
        m_currentIndex = 0;
        // Emitted on every close, so a recording that already ended in onSampleDue signals its end
        // a second time when closed.
        signalStreamEnded.emitSignal();
        return true;
    }

    bool PlaybackTrackingStream::startImpl()
    {
        // Nothing to start here: the frames come with the parent's.
        if (m_parentStream)
            return true;
        if (!m_usable || m_sourcesLost)
            return false;
        return startPlaybackTimer();
    }

    bool PlaybackTrackingStream::stopImpl()
    {
        if (!m_parentStream)
            m_timer->stop();
        // A rate change restarts the stream from the sample it has reached; an ordinary stop rewinds.
        if (!restartingForRate())
            m_currentIndex = 0;
        return true;
    }

    bool PlaybackTrackingStream::pauseImpl()
    {
        if (m_parentStream)
        {
            // Not waited for: inside a stream group the parent's announcement of Paused waits for this
            // substream's own transition, which would then wait for the parent.
            if (auto* parent = dynamic_cast<PlaybackImageStream*>(m_parentStream))
            {
                parent->pauseAsync();
                return true;
            }
            // A parent of another type offers no pause here, so the request is refused.
            return false;
        }
        // Pausing an idle or already paused timer fails, so a repeated pause reports false.
        if (!m_timer->isRunning() || m_timer->isPaused())
            return false;
        m_timer->pause();
        return true;
    }

    bool PlaybackTrackingStream::resumeImpl()
    {
        if (m_parentStream)
        {
            if (auto* parent = dynamic_cast<PlaybackImageStream*>(m_parentStream))
            {
                // Not waited for, just as in pauseImpl.
                parent->resumeAsync();
                return true;
            }
            return false;
        }
        if (!m_timer->isRunning() || !m_timer->isPaused())
            return false;
        m_timer->resume();
        return true;
    }
}
