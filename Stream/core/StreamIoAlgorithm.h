// StreamIoAlgorithm: a host input algorithm that creates a stream and hands it over through the
// StreamAlgorithmBase rule. Subclasses override takeOutput() once, for both bases.
#pragma once

#include "Host/algorithm/IoAlgorithm.h"
#include "Stream/core/StreamAlgorithmBase.h"

namespace Veltrano
{
    class StreamIoAlgorithm : public StreamAlgorithmBase, public IoAlgorithm
    {
    public:
        // An input algorithm (mode 0) of the host's stream category (16).
        StreamIoAlgorithm();
        ~StreamIoAlgorithm() override;
    };
} // namespace Veltrano
