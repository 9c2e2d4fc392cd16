// TrackedSharedImageSet: the tracked image set.
#include "Host/image/TrackedSharedImageSet.h"

namespace Veltrano
{
    TrackedSharedImageSet::TrackedSharedImageSet(const std::string& name) : SharedImageSet(name) {}

    TrackedSharedImageSet::~TrackedSharedImageSet()
    {
        announceDeletion();
        // Sequences go before the image part, in reverse order of addition.
        while (!m_trackings.empty())
            m_trackings.pop_back();
    }

    TrackingSequence* TrackedSharedImageSet::tracking(int i) const
    {
        if (i < 0 || i >= numTracking())
            return nullptr;
        return m_trackings[static_cast<size_t>(i)].get();
    }

    TrackingSequence* TrackedSharedImageSet::addTracking(std::unique_ptr<TrackingSequence> sequence)
    {
        if (!sequence)
            return nullptr;
        m_trackings.push_back(std::move(sequence));
        return m_trackings.back().get();
    }

    std::unique_ptr<TrackingSequence> TrackedSharedImageSet::removeTracking(int i)
    {
        if (i < 0 || i >= numTracking())
            return nullptr;
        auto taken = std::move(m_trackings[static_cast<size_t>(i)]);
        m_trackings.erase(m_trackings.begin() + i);
        return taken;
    }

    void TrackedSharedImageSet::clearTrackings()
    {
        // Moved out first, so that a deletion slot that looks at the set finds it already empty.
        auto old = std::move(m_trackings);
        m_trackings.clear();
        old.clear();
    }

    void TrackedSharedImageSet::clearSharedImageSet()
    {
        remove(0, size());
    }

    void TrackedSharedImageSet::swapWithImageSet(SharedImageSet& other)
    {
        swapSetContent(other);
    }
}
