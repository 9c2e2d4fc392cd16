// BasicProcessingAlgorithm: scale * v + offset per element ("scale" -1 and "offset" 255 by default, which inverts
// an 8-bit image). Integer types round half away from zero and saturate.
#pragma once

#include "Host/algorithm/processors/ImageProcessorBase.h"
#include "Host/config/Parameter.h"

namespace Veltrano
{
    class BasicProcessingAlgorithm : public ImageProcessorBase
    {
    public:
        static bool createCompatible(const DataList& data, Algorithm** out);
        BasicProcessingAlgorithm();

        Parameter<double> scale{"scale", -1.0, this};
        Parameter<double> offset{"offset", 255.0, this};

    protected:
        bool processElements(const MemImage& in, MemImage& out) const override;
    };
} // namespace Veltrano
