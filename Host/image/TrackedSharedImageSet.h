// An image set that carries tracking sequences next to its images (a tracked ultrasound sweep, or the live
// set of a stream visualization). Told apart from a plain SharedImageSet by its exact type. The set owns its
// sequences. Threading as SharedImageSet: one thread changes the set at a time.
#pragma once

#include "Host/image/SharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/Signal.h"

#include <memory>
#include <vector>

namespace Veltrano
{
    class TrackedSharedImageSet : public SharedImageSet
    {
    public:
        explicit TrackedSharedImageSet(const std::string& name = "");
        ~TrackedSharedImageSet() override;

        // Whether the images' timestamps are meaningful (false by default); readers that align images with
        // tracking look at it.
        void setUseTimestamps(bool use) { m_useTimestamps = use; }
        bool useTimestamps() const { return m_useTimestamps; }

        int numTracking() const { return static_cast<int>(m_trackings.size()); }
        // Sequence i; null when out of range.
        TrackingSequence* tracking(int i = 0) const;
        // Appends a sequence (null is ignored) and returns it.
        TrackingSequence* addTracking(std::unique_ptr<TrackingSequence> sequence);
        // Takes sequence i out of the set; null when out of range.
        std::unique_ptr<TrackingSequence> removeTracking(int i);
        // Destroys every sequence.
        void clearTrackings();
        // Exchanges the frames and content (images, timestamps, poses, modality, name, matrix, properties and
        // the set-wide and element-wise components) with another set; the sequences stay. No pixel is copied.
        void swapWithImageSet(SharedImageSet& other);
        // Removes every image (with its timestamp and element-wise components); the sequences stay.
        void clearSharedImageSet();

        // Announces a change of the tracking. Part of the interface that consumers connect to; nothing in
        // this stand-in emits it.
        SignalImpl<false, const TrackedSharedImageSet*> signalTrackingChanged;

    private:
        std::vector<std::unique_ptr<TrackingSequence>> m_trackings;
        bool m_useTimestamps = false;
    };
}
