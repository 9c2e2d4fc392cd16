// ImageProcessorBase: the common frame of the stand-in's per-image processors. Each result is a new image with
// the input's descriptor, computed from the input's memory representation, and the input's components.
// These algorithms work only through processImage: compute() logs that (an error) and leaves the status at 1. Created on a list of exactly one
// image set.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/SequentialImageProcessor.h"

namespace Veltrano
{
    class MemImage;

    class ImageProcessorBase : public Algorithm, public SequentialImageProcessor
    {
    public:
        void compute() override;

        std::pair<std::shared_ptr<SharedImage>, DataComponentList> processImage(
            const SharedImage& image, const DataComponentList& components) override;

    protected:
        // Whether the data fit: exactly one image set.
        static bool acceptsData(const DataList& data);

        // Fills `out` (same descriptor as `in`); false: no result.
        virtual bool processElements(const MemImage& in, MemImage& out) const = 0;
    };
} // namespace Veltrano
