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

        // Who releases the elements of an image made over a buffer: BORROWED, the caller (who keeps the buffer
        // alive as long as the image).
        enum Ownership : int
        {
            BORROWED = 0,
        };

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

        // Copies the other's elements and descriptor into this image's own storage. False (nothing changed) unless
        // both hold the same element type and the same number of elements.
        bool copyFrom(const MemImage& other);

        // A new zero-filled image of the descriptor's pixel type; null for an unknown pixel type or a negative
        // size.
        static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);
        // As create(), with the elements left uninitialised: only for a writer that overwrites every one of them
        // before the image is handed to anyone (a download, a decoder, a capture), and drops it when it fails.
        static std::unique_ptr<MemImage> createUninitialised(const ImageDescriptor& descriptor);
        // An image laid over `buffer`, which must hold the descriptor's elements; nothing is copied or cleared.
        // Null for an unknown pixel type, a negative size or a null buffer with elements.
        static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor, void* buffer,
                                                Ownership ownership);
    };
}
