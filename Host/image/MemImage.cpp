// MemImage: the factory by pixel type.
#include "Host/image/MemImage.h"

#include "Host/image/TypedImage.h"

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
}
