// FrameImagePool: uninitialised 8-bit images of one kind for frames that a reader fills one after another. An
// image handed out comes back to the pool when its last holder (the frames that carry it, in any thread) lets
// go of it, so that the next frame is written into memory touched before: a fresh 1080p RGB image faults in
// 1,500 pages, several milliseconds on a virtual machine and far more under load, while a frame's read has
// one frame interval. At most `capacity` idle images are kept; an image still held is never handed out again.
// Thread-safe. Images outlive the pool: one returned after the pool is gone is freed.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Host/image/TypedImage.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class FrameImagePool
    {
    public:
        explicit FrameImagePool(size_t capacity = 2);
        ~FrameImagePool();
        FrameImagePool(const FrameImagePool&) = delete;
        FrameImagePool& operator=(const FrameImagePool&) = delete;

        // An 8-bit image of the descriptor's size, slices and channels whose pixels are left as they were: an idle
        // one of that shape, or a new one. Idle images of another shape are freed. Null when the descriptor has no
        // pixels or the memory cannot be had.
        std::shared_ptr<TypedImage<unsigned char>> take(const ImageDescriptor& descriptor);
        // Frees the idle images; images still held come back later as usual.
        void clear();
        // The number of idle images.
        size_t idle() const;

    private:
        // Shared with the deleters of the images handed out, which may run after the pool is gone.
        struct Idle
        {
            explicit Idle(size_t capacity) : capacity(capacity) {}
            const size_t capacity;
            bool open = true;  // false once the pool is gone: returned images are freed
            mutable std::mutex mutex;
            std::vector<std::unique_ptr<TypedImage<unsigned char>>> images;
        };

        std::shared_ptr<Idle> m_idle;
    };
} // namespace Veltrano
