// MemImage: the factory by pixel type.
#include "Host/image/MemImage.h"

#include "Host/image/TypedImage.h"

#include <cstring>
#include <typeinfo>

namespace Veltrano
{
    // Turns a descriptor's pixel type into a TypedImage<T>, either with storage of its own or laid
    // over the caller's buffer. The owning factories meet in createOwning(), which rejects bad
    // sizes and picks T, after which makeOwning() chooses between cleared and raw storage. The
    // borrowing factory applies the same mapping to a cast pointer. copyFrom() depends on that
    // mapping, because it compares the concrete classes of the two images.
    MemImage::~MemImage() = default;

    namespace
    {
        template <typename T>
        std::unique_ptr<MemImage> makeOwning(const ImageDescriptor& d, bool zeroed)
        {
            if (zeroed)
                return std::make_unique<TypedImage<T>>(d);
            return TypedImage<T>::createUninitialised(d);
        }

        std::unique_ptr<MemImage> createOwning(const ImageDescriptor& d, bool zeroed)
        {
            // Each dimension is tested by itself because a product can hide a bad sign: -2 by -3
            // would pass as 6 elements.
            if (d.width < 0 || d.height < 0 || d.slices < 0 || d.channels < 0)
                return nullptr;
            switch (d.pixelType)
            {
            case PixelType::Byte: return makeOwning<char>(d, zeroed);
            case PixelType::UByte: return makeOwning<unsigned char>(d, zeroed);
            case PixelType::Short: return makeOwning<short>(d, zeroed);
            case PixelType::UShort: return makeOwning<unsigned short>(d, zeroed);
            case PixelType::Int: return makeOwning<int>(d, zeroed);
            case PixelType::UInt: return makeOwning<unsigned int>(d, zeroed);
            case PixelType::Float:
            case PixelType::HalfFloat: return makeOwning<float>(d, zeroed);
            case PixelType::Double: return makeOwning<double>(d, zeroed);
            default: return nullptr;
            }
        }
    }

    std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& d)
    {
        return createOwning(d, true);
    }

    std::unique_ptr<MemImage> MemImage::createUninitialised(const ImageDescriptor& d)
    {
        return createOwning(d, false);
    }

    std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& d, void* buffer, Ownership)
    {
        if (d.width < 0 || d.height < 0 || d.slices < 0 || d.channels < 0)
            return nullptr;
        // A null buffer is accepted only when the descriptor has no elements, so nothing can later
        // be read through it.
        if (!buffer && d.numElements() > 0)
            return nullptr;
        switch (d.pixelType)
        {
        case PixelType::Byte: return TypedImage<char>::createBorrowing(d, static_cast<char*>(buffer));
        case PixelType::UByte:
            return TypedImage<unsigned char>::createBorrowing(d, static_cast<unsigned char*>(buffer));
        case PixelType::Short: return TypedImage<short>::createBorrowing(d, static_cast<short*>(buffer));
        case PixelType::UShort:
            return TypedImage<unsigned short>::createBorrowing(d, static_cast<unsigned short*>(buffer));
        case PixelType::Int: return TypedImage<int>::createBorrowing(d, static_cast<int*>(buffer));
        case PixelType::UInt:
            return TypedImage<unsigned int>::createBorrowing(d, static_cast<unsigned int*>(buffer));
        case PixelType::Float:
        // The buffer of a half-float image must hold 4-byte floats: 640 x 480 with one channel
        // needs 1,228,800 bytes, not 614,400.
        case PixelType::HalfFloat: return TypedImage<float>::createBorrowing(d, static_cast<float*>(buffer));
        case PixelType::Double: return TypedImage<double>::createBorrowing(d, static_cast<double*>(buffer));
        default: return nullptr;
        }
    }

    bool MemImage::copyFrom(const MemImage& other)
    {
        if (this == &other)
            return true;
        // Only the element count has to agree, not the shape: a 640 x 480 image can take over a
        // 480 x 640 one. Float and HalfFloat share a class, so they also copy into each other.
        if (typeid(*this) != typeid(other) || m_descriptor.numElements() != other.m_descriptor.numElements())
            return false;
        const size_t bytes = storageSize();
        // An image without elements has a null pointer, which must not reach memmove. memmove
        // rather than memcpy, since two borrowed images may lie over overlapping buffers.
        if (bytes > 0)
            std::memmove(rawPointer(), other.rawPointer(), bytes);
        m_descriptor = other.m_descriptor;
        return true;
    }
}
