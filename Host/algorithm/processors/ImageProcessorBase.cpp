#include "Host/algorithm/processors/ImageProcessorBase.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"

namespace Veltrano
{
    void ImageProcessorBase::compute() {}

    bool ImageProcessorBase::acceptsData(const DataList& data)
    {
        return data.size() == 1 && dynamic_cast<SharedImageSet*>(data[0]) != nullptr;
    }

    std::pair<std::shared_ptr<SharedImage>, DataComponentList> ImageProcessorBase::processImage(
        const SharedImage& image, const DataComponentList& components)
    {
        std::shared_ptr<MemImage> in = image.sharedMem();
        if (!in)
            return {nullptr, DataComponentList()};
        std::unique_ptr<MemImage> out = MemImage::create(in->descriptor());
        if (!out || !processElements(*in, *out))
            return {nullptr, DataComponentList()};
        return {std::make_shared<SharedImage>(std::move(out)), components};
    }
} // namespace Veltrano
