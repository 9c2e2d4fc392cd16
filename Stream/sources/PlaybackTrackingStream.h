// PlaybackTrackingStream: plays recorded tracking sequences (one per instrument) back as the live tracking
// stream "Simulated Tracking". Either on its own playback timer, sample by sample, or synchronized with a parent
// image stream: one tracking frame per image frame of the parent, sampled at the frame's time or simply the
// next sample.
//
// The sequences are not owned. Should one be deleted while the stream lives, the stream stops its timer
// (waiting for a running callback unless the deletion happens on the timer thread), forgets its sources and
// sends no more frames; a Running stream goes to Open with signalStreamEnded and later starts fail.
// The ignore settings, and the copies they make, are for use while the stream is not playing.
#pragma once

#include "Host/signal/SignalReceiver.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/sources/PlaybackStreamBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class ImageStream;
    class TrackingSequence;

    class PlaybackTrackingStream : public TrackingStream,
                                   public SignalReceiver,
                                   public PlaybackStreamBase<PlaybackTrackingStream>
    {
    public:
        // The first sequence is the reference for the sample count, the timestamps and the data components;
        // null entries after it are skipped. With a parent the stream follows the parent's frames.
        explicit PlaybackTrackingStream(const std::vector<TrackingSequence*>& trackings, ImageStream* parent = nullptr);
        ~PlaybackTrackingStream() override;

        Data::Kind kind() const override { return KIND_TRACKING_STREAM; }
        bool supportsPausing() const override { return true; }
        bool supportsInstrumentRenaming() const override { return false; }
        // When not Running: rewinds to sample 0. False in Running.
        bool reset() override;

        // Whether every sequence has timestamps equal to the first one's (a difference in value is logged).
        bool checkTrackingTimestampValidity() const;
        // Updates every instrument from its sequence and emits one frame; by index at the current sample (which
        // then advances), else at the device time.
        void sendTrackingData(uint64_t device, uint64_t arrival, bool byIndex);
        // The parent's frames: each non-empty image frame of the parent gives one tracking frame.
        void onStreamData(const std::shared_ptr<const StreamData>& frame);

        // Replaces the private copies by new copies of the given sequences.
        void cloneTrackings();
        void setIgnoreCalibration(bool ignore);
        bool ignoreCalibration() const { return m_ignoreCalibration; }
        void setIgnoreRelativity(bool ignore);
        bool ignoreRelativity() const { return m_ignoreRelativity; }
        void setIgnoreTimestampsInSyncMode(bool ignore) { m_ignoreTimestampsInSyncMode = ignore; }
        bool ignoreTimestampsInSyncMode() const { return m_ignoreTimestampsInSyncMode; }
        // The copy at `index` while calibration or relativity is ignored, else the given sequence; null once the
        // sources were deleted. `index` must be below the number of sequences.
        const TrackingSequence* playbackTrackingSequence(unsigned index) const;
        size_t numSequences() const { return m_sequences.size(); }

        // The device timestamp of a sample recorded at `seconds`: whole milliseconds, halves up; 0 for negative
        // or non-finite times.
        static uint64_t deviceTimestamp(double seconds);

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        bool pauseImpl() override;
        bool resumeImpl() override;
        NextCall doWork() override { return std::nullopt; }

    private:
        void onSampleDue(uint64_t index);
        void onSequenceDeleted();

        std::vector<TrackingSequence*> m_sequences;
        std::vector<std::unique_ptr<TrackingSequence>> m_copies;
        bool m_ignoreCalibration = false;
        bool m_ignoreTimestampsInSyncMode = false;
        bool m_ignoreRelativity = false;
        bool m_usable = false;  // the constructor's contract held
        // Guards the sources against their deletion while a frame reads them.
        mutable std::mutex m_sourceMutex;
        std::atomic<bool> m_sourcesLost{false};
        std::vector<std::shared_ptr<SignalConnection>> m_deletionConnections;
    };
}
