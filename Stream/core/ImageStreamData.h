// ImageStreamData: the image frame. It holds its images as shared, read-only ThreadSafeSharedImages (never an
// empty one), with the frame's components and one component list per image (the elementwise lists). Building a
// frame copies no pixels, except from a raw MemImage; clone() shares the images. Like every frame it is filled by
// its source before emission and only read afterwards; no operation takes a lock of the frame.
#pragma once

#include "Host/data/ElementwiseDataComponentData.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/StreamData.h"

#include <memory>
#include <vector>

namespace Veltrano
{
    class ImageStreamData : public StreamData, public ElementwiseDataComponentData
    {
    public:
        using Images = std::vector<std::shared_ptr<const SharedImage>>;

        // Every constructor leaves both timestamps 0. An empty or null image argument, or a MemImage that cannot
        // be copied, logs an error (level 4, "ImageStreamData") and gives a frame without images.
        // A frame without images.
        explicit ImageStreamData(Stream* stream);
        // Shallow copies of the set's images, in order; the set's components are copied, its elementwise lists
        // moved in.
        ImageStreamData(Stream* stream, SharedImageSet&& images);
        // Moves the image's representations into the frame; the caller's object is left empty.
        ImageStreamData(Stream* stream, std::unique_ptr<SharedImage>&& image);
        // A shallow copy of the image.
        ImageStreamData(Stream* stream, const std::shared_ptr<SharedImage>& image);
        ImageStreamData(Stream* stream, const std::shared_ptr<const SharedImage>& image);
        // A deep copy of the pixels, the only constructor that copies them.
        ImageStreamData(Stream* stream, const MemImage* image);
        ~ImageStreamData() override;

        // Same stream, timestamps and image objects; copies of the components and elementwise lists.
        std::unique_ptr<StreamData> clone() const override;

        // Replaces the images by shallow copies of the set's and the components and elementwise lists by copies
        // of the set's. The set is not changed.
        virtual void setImageSet(const SharedImageSet& images);
        // Replaces the images by shallow copies of the given ones; the components stay. An empty entry is
        // skipped with the constructors' error line.
        virtual void setImages(const Images& images);
        // A copy of the image list: the pointers are copied, the images are the frame's own.
        virtual Images images() const;

        Images images2() const;
        size_t size() const;
        // Whether any image has an OpenGL representation.
        bool containsGlImage() const;
        // A new set with new shallow copies of the images (made under each image's lock), in frame order, and
        // copies of the frame's components and elementwise lists.
        std::shared_ptr<SharedImageSet> shallowCloneToSharedImageSet() const;

        using ElementwiseDataComponentData::components;
        using StreamData::components;

    private:
        ImageStreamData(const ImageStreamData&) = default;

        // Appends a shallow ThreadSafeSharedImage copy of the image; logs and skips an empty pointer.
        void addShallow(const SharedImage* image);

        Images m_images;
    };
} // namespace Veltrano
