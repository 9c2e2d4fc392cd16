// ThreadSafeSharedImage: the locked clone and sync, and the release of the OpenGL representation.
#include "Stream/core/ThreadSafeSharedImage.h"

#include "Host/gl/ContextManager.h"

namespace Veltrano
{
    ThreadSafeSharedImage::ThreadSafeSharedImage(const SharedImage& other, Flags<CloneOptions> options)
        : SharedImage(other, options)
    {
    }

    ThreadSafeSharedImage::ThreadSafeSharedImage(SharedImage&& other) : SharedImage(std::move(other))
    {
    }

    ThreadSafeSharedImage::ThreadSafeSharedImage(std::unique_ptr<MemImage> image)
        : SharedImage(std::shared_ptr<Image>(std::move(image)))
    {
    }

    ThreadSafeSharedImage::~ThreadSafeSharedImage()
    {
        // The last holder may be a thread without a context (a capture or receiver thread); the texture must
        // not be released there without one. Every representation is dropped there: keeping the memory one
        // (making the image exclusive to memory) would read a texture-only frame back, allocating and filling
        // a frame's worth of memory on the releasing thread for an image that no one can see any more.
        if (hasGl())
            GL::ContextManager::get().runWithOpenGL([this] { SharedImage::operator=(SharedImage()); }, false);
    }

    std::unique_ptr<SharedImage> ThreadSafeSharedImage::clone(Flags<CloneOptions> options) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return std::make_unique<ThreadSafeSharedImage>(*this, options);
    }

    std::shared_ptr<Image> ThreadSafeSharedImage::syncImpl(std::type_index type, Converter converter) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return SharedImage::syncImpl(type, converter);
    }
} // namespace Veltrano
