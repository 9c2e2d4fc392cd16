// SharedImageRingBuffer: reuse, allocation by location, and the pool's reordering.
#include "Stream/core/SharedImageRingBuffer.h"

#include "Host/core/Log.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Host/image/MemImage.h"

#include <algorithm>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // Known does not mean supported: the empty, OpenCL and custom locations pass here and end
        // up in main memory. A value cast from some other integer matches no case and gives false.
        bool isKnownLocation(Image::Location location)
        {
            switch (location)
            {
            case Image::LOCATION_NONE:
            case Image::MEMORY:
            case Image::OPENGL:
            case Image::OPENCL:
            case Image::CUSTOM:
                return true;
            }
            return false;
        }

        // Logs why a location falls back to main memory; nothing for the locations the pool supports.
        void logFallback(Image::Location location)
        {
            switch (location)
            {
            case Image::LOCATION_NONE:
                VELTRANO_LOG(4, "",
                             "Allocating empty image not supported by SharedImageRingBuffer, returning MemImage");
                break;
            case Image::OPENCL:
                VELTRANO_LOG(4, "",
                             "Allocating OpenCL image not supported by SharedImageRingBuffer, returning MemImage");
                break;
            case Image::CUSTOM:
                VELTRANO_LOG(4, "",
                             "Allocating Custom image not supported by SharedImageRingBuffer, returning MemImage");
                break;
            // Main memory needs no message, and OpenGL does not get here because both callers
            // branch on it first.
            default:
                break;
            }
        }

        void logInvalidLocation()
        {
            VELTRANO_LOG(4, "", "Invalid memory location");
        }

        // Null when the image could not be had (already logged by the image classes).
        std::shared_ptr<SharedImage> allocateMemory(const ImageDescriptor& descriptor,
                                                    SharedImageRingBuffer::NewMemory newMemory =
                                                        SharedImageRingBuffer::NewMemory::Zeroed)
        {
            if (newMemory == SharedImageRingBuffer::NewMemory::Uninitialised)
                if (std::unique_ptr<MemImage> memory = MemImage::createUninitialised(descriptor))
                    return std::make_shared<SharedImage>(std::move(memory));
            // Also where the uninitialised one could not be had: this one says why.
            auto image = std::make_shared<SharedImage>(descriptor);
            // A failed allocation still leaves a SharedImage object, only an empty one; turning it
            // into null gives callers a single thing to test.
            return image->empty() ? nullptr : image;
        }

        // Call with a context current. Null when no texture could be made.
        std::shared_ptr<SharedImage> allocateTexture(const ImageDescriptor& descriptor)
        {
            auto texture = std::make_unique<GlImage>(descriptor, 0, nullptr);
            if (!texture->isValid())
                return nullptr;
            return std::make_shared<SharedImage>(std::move(texture));
        }
    } // namespace

    // Takes the pointer by reference, and callers loop by reference, because a copy would raise
    // the count to 2 and no entry would ever look free.
    bool SharedImageRingBuffer::isFree(const std::shared_ptr<SharedImage>& entry)
    {
        return entry.use_count() == 1 && !entry->sharesRepresentations();
    }

    std::pair<std::shared_ptr<SharedImage>, bool> SharedImageRingBuffer::getBuffer(const ImageDescriptor& descriptor,
                                                                                   Image::Location location,
                                                                                   NewMemory newMemory)
    {
        // Reuse comes before the location check, so a free match is returned whatever location was
        // asked for. The entry keeps its place in the pool, so being reused does not protect it
        // from eviction.
        for (const auto& entry : m_pool)
            if (entry->descriptor() == descriptor && isFree(entry))
                return {entry, false};

        if (!isKnownLocation(location))
        {
            logInvalidLocation();
            return {nullptr, true};
        }
        // The requested memory state matters for main memory only; the texture branch does not use
        // it.
        std::shared_ptr<SharedImage> image;
        if (location == Image::OPENGL)
            GL::ContextManager::get().runWithOpenGL([&] { image = allocateTexture(descriptor); }, false);
        else
        {
            logFallback(location);
            image = allocateMemory(descriptor, newMemory);
        }
        // Leaves before the pool is touched, so a failed allocation evicts nothing. The flag is
        // true here as well, so callers must test the pointer.
        if (!image)
            return {nullptr, true};

        // With the limit 0 there is nothing to evict and no place to keep the image.
        if (m_maxSize == 0)
            return {image, true};
        // Evicts the front entry even if it is in use; whoever holds it keeps it alive. With limit
        // 2, a pool of A, B becomes B, C.
        if (m_pool.size() >= m_maxSize)
            m_pool.erase(m_pool.begin());
        m_pool.push_back(image);
        return {image, true};
    }

    size_t SharedImageRingBuffer::ensureAllocated(size_t n, const ImageDescriptor& descriptor, Image::Location location)
    {
        // Tested before anything changes: an invalid location must not leave the pool resized or reordered.
        if (!isKnownLocation(location))
        {
            logInvalidLocation();
            return 0;
        }
        // The raised limit stays, even when no allocation is needed or one fails later.
        m_maxSize = std::max(m_maxSize, n);
        const auto firstIncompatible = std::stable_partition(m_pool.begin(), m_pool.end(),
                                                             [&](const std::shared_ptr<SharedImage>& entry)
                                                             { return entry->descriptor() == descriptor; });
        const auto compatible = static_cast<size_t>(firstIncompatible - m_pool.begin());
        if (compatible >= n)
            return 0;

        // Entries in use count as compatible too. Since the limit is at least n, the slots to fill
        // start at or after the last compatible entry. With limit 3, n = 2 and a pool of one
        // compatible and two others, newSize is min(2 + 2, 3) = 3 and first is 2: only the last
        // entry is replaced.
        const size_t missing = n - compatible;
        const size_t newSize = std::min(n + (m_pool.size() - compatible), m_maxSize);
        m_pool.resize(newSize);
        // The replaced entries are let go before anything new is allocated, so their memory can be
        // released first if nobody else holds them.
        const size_t first = newSize - missing;
        for (size_t i = first; i < newSize; ++i)
            m_pool[i].reset();

        // All missing textures are made in a single run with the context current.
        if (location == Image::OPENGL)
        {
            GL::ContextManager::get().runWithOpenGL(
                [&]
                {
                    for (size_t i = first; i < newSize; ++i)
                        m_pool[i] = allocateTexture(descriptor);
                },
                false);
        }
        else
        {
            // Logged once per call, however many images are missing.
            logFallback(location);
            for (size_t i = first; i < newSize; ++i)
                m_pool[i] = allocateMemory(descriptor);
        }
        // The pool never keeps an empty slot, also when an allocation failed.
        const auto end = std::remove(m_pool.begin() + static_cast<std::ptrdiff_t>(first), m_pool.end(), nullptr);
        // Counted before the erase, which invalidates these iterators. If one of three allocations
        // fails, the result is 2.
        const auto allocated = static_cast<size_t>(end - (m_pool.begin() + static_cast<std::ptrdiff_t>(first)));
        m_pool.erase(end, m_pool.end());
        return allocated;
    }

    // Applies the same conditions as the reuse loop in getBuffer(), so the two must change
    // together. An empty pool gives true. A true answer can become outdated when another thread
    // lets go of an image.
    bool SharedImageRingBuffer::mustAllocate(const ImageDescriptor& descriptor) const
    {
        return std::none_of(m_pool.begin(), m_pool.end(),
                            [&](const std::shared_ptr<SharedImage>& entry)
                            { return !(entry->descriptor() != descriptor) && isFree(entry); });
    }

    void SharedImageRingBuffer::clear()
    {
        m_pool.clear();
    }

    void SharedImageRingBuffer::clearIncompatible(const ImageDescriptor& descriptor)
    {
        const auto compatible = [&](size_t i) { return m_pool[i]->descriptor() == descriptor; };
        size_t front = 0;
        size_t back = m_pool.size(); // one past the last compatible entry found from the back
        while (true)
        {
            while (back > 0 && !compatible(back - 1))
                --back;
            while (front < back && compatible(front))
                ++front;
            if (front >= back)
                break;
            // Here front is incompatible and back - 1 is compatible, so they are two different
            // entries. Looking for A in B1, A1, B2, A2, the first swap gives A2, A1, B2, B1; the
            // scans then meet at 2 and the pool is cut to A2, A1.
            std::swap(m_pool[front], m_pool[back - 1]);
            ++front;
            --back;
        }
        m_pool.resize(back);
    }

    void SharedImageRingBuffer::setMaxSize(size_t m)
    {
        m_maxSize = m;
        // Without this test, raising the limit would fill the pool with null pointers, which the
        // loops above dereference. Shrinking drops entries from the back, unlike the eviction in
        // getBuffer(), which takes the front.
        if (m_pool.size() > m)
            m_pool.resize(m);
    }
} // namespace Veltrano
