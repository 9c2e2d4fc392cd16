// StreamAlgorithmExecutorPayload: one frame on its way to the executor's processing thread: the frame's images
// as a read-only set of shallow clones (no pixel copied), and the fence placed on the emitting thread when the
// frame held OpenGL images and that thread had a context; the processing thread waits on it before it reads.
#pragma once

#include "Host/gl/SyncObject.h"

#include <memory>
#include <optional>

namespace Veltrano
{
    class SharedImageSet;

    struct StreamAlgorithmExecutorPayload
    {
        StreamAlgorithmExecutorPayload(std::shared_ptr<const SharedImageSet> images, std::optional<GL::SyncObject> sync);
        ~StreamAlgorithmExecutorPayload();
        StreamAlgorithmExecutorPayload(const StreamAlgorithmExecutorPayload&) = delete;
        StreamAlgorithmExecutorPayload& operator=(const StreamAlgorithmExecutorPayload&) = delete;

        std::shared_ptr<const SharedImageSet> images;
        std::optional<GL::SyncObject> sync;
    };
} // namespace Veltrano
