// ImageDescriptor: sizes and equality.
#include "Host/image/ImageDescriptor.h"

namespace Veltrano
{
    ImageDescriptor::ImageDescriptor(PixelType type, int width, int height, int slices, int channels)
        : pixelType(type), width(width), height(height), slices(slices), channels(channels)
    {
    }

    int ImageDescriptor::typeSize(PixelType type)
    {
        switch (type)
        {
        case PixelType::Byte:
        case PixelType::UByte: return 1;
        case PixelType::Short:
        case PixelType::UShort:
        case PixelType::HalfFloat: return 2;
        case PixelType::Int:
        case PixelType::UInt:
        case PixelType::Float: return 4;
        case PixelType::Double: return 8;
        default: return 0;
        }
    }

    bool ImageDescriptor::isValid() const
    {
        return isKnownType(pixelType) && width >= 1 && height >= 1 && slices >= 1 && channels >= 1;
    }

    size_t ImageDescriptor::numPixels() const
    {
        if (width <= 0 || height <= 0 || slices <= 0)
            return 0;
        return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(slices);
    }

    size_t ImageDescriptor::numElements() const
    {
        return channels <= 0 ? 0 : numPixels() * static_cast<size_t>(channels);
    }

    size_t ImageDescriptor::byteSize() const
    {
        return numElements() * static_cast<size_t>(typeSize());
    }

    Eigen::Vector3d ImageDescriptor::extent() const
    {
        return spacing.cwiseProduct(Eigen::Vector3d(width, height, slices));
    }

    bool ImageDescriptor::operator==(const ImageDescriptor& o) const
    {
        return pixelType == o.pixelType && width == o.width && height == o.height && slices == o.slices &&
               channels == o.channels && spacing == o.spacing && isMetric == o.isMetric && shift == o.shift &&
               scale == o.scale;
    }
}
