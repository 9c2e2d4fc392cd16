// GpuEvaluator: see the header.
#include "Host/imagemath/GpuEvaluator.h"

#include "Host/imagemath/ArrayGl.h"

namespace Veltrano::ImageMath::internal
{
    bool GpuEvaluator::evaluate(ArrayGl&, const GlExprInterface&)
    {
        return false;
    }

    uint64_t GpuEvaluator::programsCompiled()
    {
        return 0;
    }
}
