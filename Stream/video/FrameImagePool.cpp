/*
 * Recycles images through a mutex-guarded idle list that the pool shares with the deleter of every
 * image it hands out. take() searches that list before it allocates, and the deleter puts the
 * image back or frees it. Images to be freed are first moved to a local declared before the lock,
 * so their memory is released after the mutex is.
 */
#include "Stream/video/FrameImagePool.h"

#include <new>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // The pool's images are all 8-bit; what tells them apart is their shape.
        bool sameShape(const ImageDescriptor& a, const ImageDescriptor& b)
        {
            return a.width == b.width && a.height == b.height && a.slices == b.slices && a.channels == b.channels;
        }
    } // namespace

    FrameImagePool::FrameImagePool(size_t capacity) : m_idle(std::make_shared<Idle>(capacity)) {}

    FrameImagePool::~FrameImagePool()
    {
        std::vector<std::unique_ptr<TypedImage<unsigned char>>> freed;
        std::lock_guard<std::mutex> lock(m_idle->mutex);
        // Set under the mutex the deleters take: an image returned earlier is in the list swapped
        // out below, a later one sees false and is freed.
        m_idle->open = false;
        freed.swap(m_idle->images);
    }

    std::shared_ptr<TypedImage<unsigned char>> FrameImagePool::take(const ImageDescriptor& descriptor)
    {
        // Checked before the idle list is touched, so a request without pixels does not evict idle
        // images.
        if (descriptor.width <= 0 || descriptor.height <= 0 || descriptor.slices <= 0 || descriptor.channels <= 0)
            return nullptr;
        std::unique_ptr<TypedImage<unsigned char>> image;
        std::vector<std::unique_ptr<TypedImage<unsigned char>>> stale;  // freed after the lock
        {
            std::lock_guard<std::mutex> lock(m_idle->mutex);
            auto& images = m_idle->images;
            for (auto it = images.begin(); it != images.end();)
            {
                // One pass sorts the list. With capacity 3 and idle shapes A, B, A, a request for
                // A takes the first, moves B to stale and leaves the last A idle.
                if (!sameShape((*it)->descriptor(), descriptor))
                    stale.push_back(std::move(*it));
                else if (!image)
                    image = std::move(*it);
                else
                {
                    ++it;
                    continue;
                }
                it = images.erase(it);
            }
        }
        if (!image)
        {
            try
            {
                // Allocated with the mutex released, so other threads can take and return images
                // meanwhile.
                image = TypedImage<unsigned char>::createUninitialised(descriptor);
            }
            catch (const std::bad_alloc&)
            {
                return nullptr;
            }
            if (!image || !image->rawPointer())
                return nullptr;
        }
        // The deleter keeps the idle list alive, not the pool.
        return std::shared_ptr<TypedImage<unsigned char>>(
            image.release(), [idle = m_idle](TypedImage<unsigned char>* returned) {
                std::unique_ptr<TypedImage<unsigned char>> owned(returned);
                std::lock_guard<std::mutex> lock(idle->mutex);
                if (idle->open && idle->images.size() < idle->capacity)
                    idle->images.push_back(std::move(owned));
                // Otherwise freed here, after the lock (declared before it).
            });
    }

    void FrameImagePool::clear()
    {
        std::vector<std::unique_ptr<TypedImage<unsigned char>>> freed;
        std::lock_guard<std::mutex> lock(m_idle->mutex);
        freed.swap(m_idle->images);
    }

    size_t FrameImagePool::idle() const
    {
        std::lock_guard<std::mutex> lock(m_idle->mutex);
        return m_idle->images.size();
    }
} // namespace Veltrano
