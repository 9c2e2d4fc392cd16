// SharedImageRingBuffer: a bounded pool of images that a source writes its next frame into. getBuffer() hands
// out a pooled image of the requested descriptor when one is free, and otherwise allocates one (main memory or
// OpenGL), evicting the oldest entry when the pool is full.
//
// An entry is free when nothing outside the pool holds it or any of its representations: the pool's pointer
// is the only one to the SharedImage, and no other object holds its memory image or its texture. The second
// half matters because frames and recorders keep shallow clones: new SharedImage objects that share the
// pool image's pixels. Handing such an image out again would let the source overwrite pixels a recording keeps.
//
// Not synchronised: the owner calls it from one thread at a time (under a lock of its own). Other threads may
// let go of handed-out images at any time. Errors are logged at level 4 with an empty category.
#pragma once

#include "Host/image/Image.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/SharedImage.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Veltrano
{
    class SharedImageRingBuffer
    {
    public:
        // What a newly allocated main-memory image holds. A reused image always holds what was last written
        // into it.
        enum class NewMemory
        {
            Zeroed,
            // Whatever the memory held: only for a writer that overwrites every element before it hands the
            // image on, and hands on nothing when it fails (a download, a capture). Saves clearing a block
            // that is overwritten at once.
            Uninitialised,
        };

        // An empty pool with the limit 2.
        SharedImageRingBuffer() = default;

        // A free pooled image of the descriptor, flagged false (the first from the front; its location is not
        // compared), or a newly allocated one, flagged true. Location 1 allocates in main memory, 2 an OpenGL
        // texture (with a context current); 0, 3 and 6 log that they are not supported and allocate in main
        // memory. Another location, or a failed allocation, gives an empty pointer flagged true and leaves the
        // pool as it was. With the limit 0 the new image is returned without being kept.
        std::pair<std::shared_ptr<SharedImage>, bool> getBuffer(const ImageDescriptor& descriptor,
                                                                Image::Location location,
                                                                NewMemory newMemory = NewMemory::Zeroed);
        // Makes sure the pool holds at least n entries of the descriptor, free or not: raises the limit to n,
        // moves the compatible entries to the front (stably) and allocates the missing ones at the back, in place
        // of incompatible entries where the limit requires it. Returns the number allocated. An invalid location
        // logs once and returns 0 with the pool unchanged.
        size_t ensureAllocated(size_t n, const ImageDescriptor& descriptor, Image::Location location);
        // Whether getBuffer() with this descriptor would allocate: no pooled entry of it is free.
        bool mustAllocate(const ImageDescriptor& descriptor) const;
        // Releases every entry; the limit stays.
        void clear();
        // Releases every entry of another descriptor. The others are not kept in their order: each incompatible
        // entry from the front is swapped with the last compatible one from the back.
        void clearIncompatible(const ImageDescriptor& descriptor);

        size_t size() const { return m_pool.size(); }
        size_t maxSize() const { return m_maxSize; }
        // Sets the limit; a larger pool keeps its first m entries.
        void setMaxSize(size_t m);

        // The pooled entries in eviction order (the first is evicted first), for inspection.
        const std::vector<std::shared_ptr<SharedImage>>& entries() const { return m_pool; }

    private:
        static bool isFree(const std::shared_ptr<SharedImage>& entry);

        size_t m_maxSize = 2;
        std::vector<std::shared_ptr<SharedImage>> m_pool;
    };
} // namespace Veltrano
