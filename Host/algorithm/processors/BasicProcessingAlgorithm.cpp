/*
 * Applies one linear formula to every element of an image, whatever its channel or position. The
 * base class allocates the output and calls processElements(), which picks the element type at run
 * time and runs one loop for it.
 */
#include "Host/algorithm/processors/BasicProcessingAlgorithm.h"

#include "Host/algorithm/processors/PixelLoops_p.h"
#include "Host/image/MemImage.h"

namespace Veltrano
{
    bool BasicProcessingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!acceptsData(data))
            return false;
        // With a null out the call only answers whether the data fit; otherwise the caller
        // receives the new object.
        if (out)
            *out = new BasicProcessingAlgorithm();
        return true;
    }

    // Any finite factor and offset a sample type can use: the result is clamped to the sample type anyway.
    BasicProcessingAlgorithm::BasicProcessingAlgorithm()
    {
        for (Parameter<double>* p : {&scale, &offset})
            p->setRange(-1e9, 1e9);
    }

    bool BasicProcessingAlgorithm::processElements(const MemImage& in, MemImage& out) const
    {
        const double a = scale.value();
        const double b = offset.value();
        const size_t n = in.descriptor().numElements();
        return Processors::withElementType(in.descriptor().pixelType, [&](auto zero) {
            using T = decltype(zero);
            const T* src = static_cast<const T*>(in.rawPointer());
            T* dst = static_cast<T*>(out.rawPointer());
            // Computed in double, then narrowed by store(): with the defaults an unsigned 8-bit
            // 200 gives 55, while scale 2 and offset 0 give 400, stored as 255.
            for (size_t i = 0; i < n; ++i)
                dst[i] = Processors::store<T>(a * static_cast<double>(src[i]) + b);
        });
    }
} // namespace Veltrano
