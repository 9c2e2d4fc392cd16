// StreamAlgorithm: a host algorithm that creates or follows a stream and hands it over through the
// StreamAlgorithmBase rule. Subclasses override takeOutput() once, for both bases.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Stream/core/StreamAlgorithmBase.h"

namespace Veltrano
{
    class StreamAlgorithm : public StreamAlgorithmBase, public Algorithm
    {
    public:
        StreamAlgorithm() = default;
        ~StreamAlgorithm() override;
    };
} // namespace Veltrano
