// ImageStreamData: the six ways to build an image frame, and its copies.
#include "Stream/core/ImageStreamData.h"

#include "Host/core/Log.h"
#include "Stream/core/ThreadSafeSharedImage.h"

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "ImageStreamData";

        void logNullImage()
        {
            VELTRANO_LOG(4, logCategory, "Input image is nullptr, not adding it to the ImageStreamData container");
        }
    } // namespace

    ImageStreamData::ImageStreamData(Stream* stream) : StreamData(stream)
    {
    }

    ImageStreamData::ImageStreamData(Stream* stream, SharedImageSet&& images) : StreamData(stream)
    {
        // The qualified names pick the frame-wide components; the elementwise lists follow below.
        StreamData::components().assign(images.Data::components());
        for (const auto& image : images.images())
            addShallow(image.get());
        // A named rvalue reference is an lvalue, so without std::move the lists would be copied.
        // The set keeps its images, as these were only cloned shallowly.
        elementwiseComponents() = std::move(images.elementwiseComponents());
    }

    ImageStreamData::ImageStreamData(Stream* stream, std::unique_ptr<SharedImage>&& image) : StreamData(stream)
    {
        if (!image)
        {
            logNullImage();
            return;
        }
        // Only the image's content is moved: the caller's unique_ptr is not reset and still owns
        // the emptied object.
        m_images.push_back(std::make_shared<ThreadSafeSharedImage>(std::move(*image)));
    }

    // The explicit conversion to a pointer to const selects the next constructor. Passing the
    // argument on unchanged would pick this same overload and delegate to itself.
    ImageStreamData::ImageStreamData(Stream* stream, const std::shared_ptr<SharedImage>& image)
        : ImageStreamData(stream, std::shared_ptr<const SharedImage>(image))
    {
    }

    ImageStreamData::ImageStreamData(Stream* stream, const std::shared_ptr<const SharedImage>& image)
        : StreamData(stream)
    {
        addShallow(image.get());
    }

    ImageStreamData::ImageStreamData(Stream* stream, const MemImage* image) : StreamData(stream)
    {
        if (!image)
        {
            logNullImage();
            return;
        }
        // The caller keeps its image; the frame owns this copy, which can be null and is therefore
        // checked before it is wrapped.
        std::unique_ptr<MemImage> copy = image->clone();
        if (!copy)
        {
            VELTRANO_LOG(4, logCategory, "Could not clone input image, not adding it to the ImageStreamData container");
            return;
        }
        m_images.push_back(std::make_shared<ThreadSafeSharedImage>(std::move(copy)));
    }

    ImageStreamData::~ImageStreamData() = default;

    std::unique_ptr<StreamData> ImageStreamData::clone() const
    {
        // Plain new, because the copy constructor is private and std::make_unique could not reach
        // it. That constructor copies the list of pointers, so both frames refer to the same image
        // objects.
        return std::unique_ptr<StreamData>(new ImageStreamData(*this));
    }

    void ImageStreamData::setImageSet(const SharedImageSet& images)
    {
        m_images.clear();
        for (const auto& image : images.images())
            addShallow(image.get());
        StreamData::components().assign(images.Data::components());
        // Copied rather than moved as in the constructor, because the set is const here.
        elementwiseComponents() = images.elementwiseComponents();
    }

    void ImageStreamData::setImages(const Images& images)
    {
        // The result of images() can be passed back in: it is a separate list whose pointers keep
        // the images alive across this clear. The elementwise lists are left as they were.
        m_images.clear();
        for (const auto& image : images)
            addShallow(image.get());
    }

    ImageStreamData::Images ImageStreamData::images() const
    {
        return m_images;
    }

    ImageStreamData::Images ImageStreamData::images2() const
    {
        return images();
    }

    size_t ImageStreamData::size() const
    {
        return m_images.size();
    }

    // Stops at the first match; a frame without images gives false. The entries are used
    // unchecked, relying on addShallow and the constructors never storing a null pointer.
    bool ImageStreamData::containsGlImage() const
    {
        for (const auto& image : m_images)
            if (image->hasGl())
                return true;
        return false;
    }

    std::shared_ptr<SharedImageSet> ImageStreamData::shallowCloneToSharedImageSet() const
    {
        auto set = std::make_shared<SharedImageSet>();
        // Adding in frame order keeps each elementwise list, copied below, at the same index as
        // its image.
        for (const auto& image : m_images)
            set->add(image->clone(SharedImage::CLONE_SHALLOW));
        set->Data::components().assign(StreamData::components());
        set->elementwiseComponents() = elementwiseComponents();
        return set;
    }

    // The common path of the setters and of the constructors that take shared images or a set.
    // Skipping null here is what lets the other methods dereference each entry. The caller's image
    // is only read, and the frame gets its own wrapper object around the shallow copy.
    void ImageStreamData::addShallow(const SharedImage* image)
    {
        if (!image)
        {
            logNullImage();
            return;
        }
        m_images.push_back(std::make_shared<ThreadSafeSharedImage>(*image, SharedImage::CLONE_SHALLOW));
    }
} // namespace Veltrano
