// MemImage: the factory by pixel type.
#include "Host/image/MemImage.h"

#include "Host/image/TypedImage.h"

#include <cstring>
#include <typeinfo>

namespace Veltrano
{
    MemImage::~MemImage() = default;

    std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& d)
    {
        if (d.width < 0 || d.height < 0 || d.slices < 0 || d.channels < 0)
            return nullptr;
        switch (d.pixelType)
        {
        case PixelType::Byte: return std::make_unique<TypedImage<char>>(d);
        case PixelType::UByte: return std::make_unique<TypedImage<unsigned char>>(d);
        case PixelType::Short: return std::make_unique<TypedImage<short>>(d);
        case PixelType::UShort: return std::make_unique<TypedImage<unsigned short>>(d);
        case PixelType::Int: return std::make_unique<TypedImage<int>>(d);
        case PixelType::UInt: return std::make_unique<TypedImage<unsigned int>>(d);
        case PixelType::Float:
        case PixelType::HalfFloat: return std::make_unique<TypedImage<float>>(d);
        case PixelType::Double: return std::make_unique<TypedImage<double>>(d);
        default: return nullptr;
        }
    }

    std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& d, void* buffer, Ownership)
    {
        if (d.width < 0 || d.height < 0 || d.slices < 0 || d.channels < 0)
            return nullptr;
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
        case PixelType::HalfFloat: return TypedImage<float>::createBorrowing(d, static_cast<float*>(buffer));
        case PixelType::Double: return TypedImage<double>::createBorrowing(d, static_cast<double*>(buffer));
        default: return nullptr;
        }
    }

    bool MemImage::copyFrom(const MemImage& other)
    {
        if (this == &other)
            return true;
        if (typeid(*this) != typeid(other) || m_descriptor.numElements() != other.m_descriptor.numElements())
            return false;
        const size_t bytes = storageSize();
        if (bytes > 0)
            std::memmove(rawPointer(), other.rawPointer(), bytes);
        m_descriptor = other.m_descriptor;
        return true;
    }
}
