// FakeImageTrackingStreamGroupAlgorithm: the four substream operations.
#include "Stream/sources/FakeImageTrackingStreamGroupAlgorithm.h"

namespace Veltrano
{
    // Adds and removes image and tracking substreams of the stream group that the base class
    // holds. Each of the four operations asks group() for that object and passes it a substream
    // kind. The group is looked up again on each call and not stored here, so no pointer to it is
    // kept between calls.
    FakeImageTrackingStreamGroupAlgorithm::FakeImageTrackingStreamGroupAlgorithm() = default;

    FakeImageTrackingStreamGroupAlgorithm::~FakeImageTrackingStreamGroupAlgorithm() = default;

    // The cast gives null both when stream() is null and when it is of another type, so one test
    // in the callers covers both cases.
    FakeImageTrackingStreamGroup* FakeImageTrackingStreamGroupAlgorithm::group()
    {
        return dynamic_cast<FakeImageTrackingStreamGroup*>(stream());
    }

    int FakeImageTrackingStreamGroupAlgorithm::addSubImageStream()
    {
        if (FakeImageTrackingStreamGroup* g = group())
            g->addFakeSubstream(FakeImageTrackingStreamGroup::IMAGE_SUBSTREAM);
        return 0;
    }

    int FakeImageTrackingStreamGroupAlgorithm::addSubTrackingStream()
    {
        if (FakeImageTrackingStreamGroup* g = group())
            g->addFakeSubstream(FakeImageTrackingStreamGroup::TRACKING_SUBSTREAM);
        return 0;
    }

    int FakeImageTrackingStreamGroupAlgorithm::removeSubImageStream()
    {
        if (FakeImageTrackingStreamGroup* g = group())
            g->removeFakeSubstream(FakeImageTrackingStreamGroup::IMAGE_SUBSTREAM);
        return 0;
    }

    int FakeImageTrackingStreamGroupAlgorithm::removeSubTrackingStream()
    {
        if (FakeImageTrackingStreamGroup* g = group())
            g->removeFakeSubstream(FakeImageTrackingStreamGroup::TRACKING_SUBSTREAM);
        return 0;
    }
}
