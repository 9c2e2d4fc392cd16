// An image set that carries tracking sequences next to its images (a tracked ultrasound sweep). Told apart
// from a plain SharedImageSet by its exact type. Threading as SharedImageSet.
#pragma once

#include "Host/image/SharedImageSet.h"
#include "Stream/core/Signal.h"

namespace Veltrano
{
    class TrackedSharedImageSet : public SharedImageSet
    {
    public:
        explicit TrackedSharedImageSet(const std::string& name = "");
        ~TrackedSharedImageSet() override;

        // Announces a change of the tracking. Part of the interface that consumers connect to; nothing in
        // this stand-in emits it.
        SignalImpl<false, const TrackedSharedImageSet*> signalTrackingChanged;
    };
}
