// FakeImageTrackingStreamGroupAlgorithm: creates, opens and starts a FakeImageTrackingStreamGroup (all
// CreateStreamIoAlgorithm's) and adds or removes substreams of the group it created. Each operation returns
// the status 0, also before a group exists (then it does nothing). Not registered with any factory.
#pragma once

#include "Stream/plugin/CreateStreamIoAlgorithm.h"
#include "Stream/sources/FakeImageTrackingStreamGroup.h"

namespace Veltrano
{
    class FakeImageTrackingStreamGroupAlgorithm
        : public CreateStreamIoAlgorithm<FakeImageTrackingStreamGroup, true, true>
    {
    public:
        FakeImageTrackingStreamGroupAlgorithm();
        ~FakeImageTrackingStreamGroupAlgorithm() override;

        int addSubImageStream();
        int addSubTrackingStream();
        int removeSubImageStream();
        int removeSubTrackingStream();

    private:
        FakeImageTrackingStreamGroup* group();
    };
}
