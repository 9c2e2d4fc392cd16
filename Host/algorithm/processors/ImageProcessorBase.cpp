/*
 * Carries one image through a processor: processImage() fetches its memory form, allocates a
 * matching output and lets the subclass's processElements() fill it. If any of these steps fails,
 * the result is a null image with an empty component list.
 */
#include "Host/algorithm/processors/ImageProcessorBase.h"

#include "Host/core/Log.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"

namespace Veltrano
{
    void ImageProcessorBase::compute()
    {
        // Computed on its own it has no image to work on: it only ever gets them one by one from a stream.
        const std::string& name = factoryInfo().name;
        VELTRANO_LOG(4, "ImageProcessorBase",
                     (name.empty() ? std::string("This image processor") : "'" + name + "'")
                         << " computes nothing on its own: it processes a stream's images one at a time, run by the "
                            "stream algorithm executor (Stream.StreamAlgorithmExecutor)");
        setStatus(Error);
    }

    bool ImageProcessorBase::acceptsData(const DataList& data)
    {
        // The size test comes first, since data[0] needs an element; the cast also rejects a null
        // entry.
        return data.size() == 1 && dynamic_cast<SharedImageSet*>(data[0]) != nullptr;
    }

    std::pair<std::shared_ptr<SharedImage>, DataComponentList> ImageProcessorBase::processImage(
        const SharedImage& image, const DataComponentList& components)
    {
        // Holding the shared pointer keeps the pixels alive until processing ends.
        std::shared_ptr<MemImage> in = image.sharedMem();
        if (!in)
            return {nullptr, DataComponentList()};
        std::unique_ptr<MemImage> out = MemImage::create(in->descriptor());
        if (!out || !processElements(*in, *out))
            return {nullptr, DataComponentList()};
        // The new image takes over the buffer, and the components are passed on unchanged.
        return {std::make_shared<SharedImage>(std::move(out)), components};
    }
} // namespace Veltrano
