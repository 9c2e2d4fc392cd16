/*
 * Builds and destroys the frame payload, moving the image set and the optional fence in, so
 * construction adds no reference and copies no pixel.
 */
#include "Stream/processing/StreamAlgorithmExecutorPayload.h"

#include "Host/image/SharedImageSet.h"

namespace Veltrano
{
    StreamAlgorithmExecutorPayload::StreamAlgorithmExecutorPayload(std::shared_ptr<const SharedImageSet> images,
                                                                   std::optional<GL::SyncObject> sync)
        : images(std::move(images)), sync(std::move(sync))
    {
    }

    StreamAlgorithmExecutorPayload::~StreamAlgorithmExecutorPayload() = default;
} // namespace Veltrano
