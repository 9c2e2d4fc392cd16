// PlaybackAlgorithm: turns recorded data into live streams. An image set becomes a PlaybackImageStream; an image
// set with tracking becomes a playback stream group whose tracking stream follows the image frames and travels
// with it as a substream; tracking sequences alone become a PlaybackTrackingStream on its own timer. compute()
// opens and (unless "Delay Start") starts them; takeOutput() hands them to the caller, after which the algorithm
// still drives their rates until they are deleted (it watches for that) or it is reset.
//
// Rates: "Fps" and "Speed Factor" each mean what they say, and the one given last is the rate played (for evenly
// spaced timestamps the other follows from it; in a configuration record the later key is the one given last).
// A refused value (not finite, or below 0.001) is logged and leaves the rate as it was. Until a rate is given, a
// stream plays at its recording's own rate (an image stream at 30 fps when that is unknown or uneven).
//
// The played data is not owned: the image set and the sequences belong to the caller. The algorithm forgets a
// source the caller deletes. Not synchronised beyond the host's rule: one thread drives the algorithm; only
// streamParametersChanged may come from a stream's rate change on another thread.
#pragma once

#include "Stream/sources/PlaybackAlgorithmBase.h"

#include <memory>
#include <optional>
#include <vector>

namespace Veltrano
{
    class PlaybackImageStream;
    class PlaybackTrackingStream;
    class SharedImageSet;
    class TrackedSharedImageSet;
    class TrackingSequence;

    class PlaybackAlgorithm : public PlaybackAlgorithmBase
    {
    public:
        explicit PlaybackAlgorithm(SharedImageSet* images);
        explicit PlaybackAlgorithm(TrackingSequence* sequence);
        // Null entries are skipped; an empty vector logs an error and computes nothing (status 3).
        explicit PlaybackAlgorithm(const std::vector<TrackingSequence*>& sequences);
        // Hands the sequences back to the caller undeleted, then destroys the streams it still owns.
        ~PlaybackAlgorithm() override;

        // One image set alone in the list, or a list made only of tracking sequences.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        void compute() override;
        OwningDataList takeOutput() override;
        void resetStream() override;
        Stream* stream() override;
        PlaybackImageStream* imageStream() const { return m_imageStream; }
        PlaybackTrackingStream* trackingStream() const { return m_trackingStream; }

        void setSpeedFactor(double factor) override;
        void setFps(double fps) override;
        void setSkipDelayedFrames(bool skip) override;
        void setLoop(bool loop) override;
        bool timestampValid() const override;
        bool timestampValidAndEquidistant() const override;
        std::optional<double> calculatedInitialFps() const override;
        void streamParametersChanged() override;

        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;

    private:
        enum class GivenRate
        {
            None,
            Fps,
            SpeedFactor,
        };

        // The rate given last, on the stream; nothing when none was given.
        template <typename S>
        void applyGivenRate(S& stream) const;
        // Whether a typed rate is usable; logs the stream's refusal line otherwise.
        static bool usableRate(double value, const char* refusal);
        void onOutputDeleted(const Data* data);
        void onSourceDeleted(const Data* data);

        SharedImageSet* m_imageSet = nullptr;
        TrackedSharedImageSet* m_trackedSet = nullptr;
        std::unique_ptr<TrackedSharedImageSet> m_ownTrackedSet;
        std::unique_ptr<PlaybackImageStream> m_ownImageStream;
        PlaybackImageStream* m_imageStream = nullptr;
        std::unique_ptr<PlaybackTrackingStream> m_ownTrackingStream;
        PlaybackTrackingStream* m_trackingStream = nullptr;
        bool m_synchronizedMode = true;
        bool m_ignoreCalibration = false;
        bool m_delayStart = false;
        GivenRate m_givenRate = GivenRate::None;
    };
}
