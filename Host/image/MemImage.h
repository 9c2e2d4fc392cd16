// An image in main memory: one contiguous block of elements, channels interleaved, then columns, rows and
// slices. Concrete images are TypedImage<T>; callers find the element type with dynamic_cast. Not
// synchronised: a memory image is written by one thread before it is shared, and only read afterwards.
#pragma once

#include "Host/image/Image.h"

#include <memory>

namespace Veltrano
{
    class MemImage : public Image
    {
    public:
        using Image::Image;
        ~MemImage() override;

        Location location() const override { return MEMORY; }

        // A deep copy: new storage with equal elements and descriptor. Null when the storage cannot be had.
        virtual std::unique_ptr<MemImage> clone() const = 0;
        // The first element; null for an image without elements.
        virtual void* rawPointer() = 0;
        virtual const void* rawPointer() const = 0;
        // Bytes of one stored element (4 for a half-float image, which is held as float).
        virtual int elementSize() const = 0;
        // Bytes of the whole block.
        size_t storageSize() const { return m_descriptor.numElements() * static_cast<size_t>(elementSize()); }

        // A new zero-filled image of the descriptor's pixel type; null for an unknown pixel type or a negative
        // size.
        static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);
    };
}
