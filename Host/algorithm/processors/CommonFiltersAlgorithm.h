// CommonFiltersAlgorithm: a 3 x 3 neighbourhood filter per channel and slice; "filter" 0 the mean, 1 the
// binomial ([1 2 1]^T [1 2 1] / 16). Borders repeat the edge pixel; integer types round the exact quotient
// half away from zero.
#pragma once

#include "Host/algorithm/processors/ImageProcessorBase.h"
#include "Host/config/Parameter.h"

namespace Veltrano
{
    class CommonFiltersAlgorithm : public ImageProcessorBase
    {
    public:
        static bool createCompatible(const DataList& data, Algorithm** out);
        CommonFiltersAlgorithm();

        Parameter<int> filter{"filter", 0, this};

    protected:
        bool processElements(const MemImage& in, MemImage& out) const override;
    };
} // namespace Veltrano
