// ImageDescriptor: sizes and equality.
#include "Host/image/ImageDescriptor.h"

#include "Host/config/Properties.h"

namespace Veltrano
{
    // Stores the arguments unchecked; isValid() tells whether they describe an image.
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
        // Reached by Unknown and by any unlisted code that configure() has cast into the enum. The
        // 0 is what makes isKnownType() false.
        default: return 0;
        }
    }

    bool ImageDescriptor::isValid() const
    {
        return isKnownType(pixelType) && width >= 1 && height >= 1 && slices >= 1 && channels >= 1;
    }

    size_t ImageDescriptor::numPixels() const
    {
        // Tested before the casts, because a negative int would become a huge size_t.
        if (width <= 0 || height <= 0 || slices <= 0)
            return 0;
        // Each factor is widened before multiplying: 2048 x 2048 x 1024 is 4294967296, which would
        // overflow an int.
        return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(slices);
    }

    size_t ImageDescriptor::numElements() const
    {
        return channels <= 0 ? 0 : numPixels() * static_cast<size_t>(channels);
    }

    size_t ImageDescriptor::byteSize() const
    {
        // For 640 x 480 UShort pixels with 3 channels: 307200 pixels, 921600 elements, 1843200
        // bytes. An unknown type or a size of 0 or less gives 0.
        return numElements() * static_cast<size_t>(typeSize());
    }

    Eigen::Vector3d ImageDescriptor::extent() const
    {
        // A 512 x 512 x 100 image with spacing (0.5, 0.5, 2) measures (256, 256, 200).
        return spacing.cwiseProduct(Eigen::Vector3d(width, height, slices));
    }

    bool ImageDescriptor::operator==(const ImageDescriptor& o) const
    {
        // Spacing, shift and scale are compared exactly, without tolerance, so values differing by
        // a rounding error make the descriptors unequal.
        return pixelType == o.pixelType && width == o.width && height == o.height && slices == o.slices &&
               channels == o.channels && spacing == o.spacing && isMetric == o.isMetric && shift == o.shift &&
               scale == o.scale;
    }

    bool ImageDescriptor::isApprox(const ImageDescriptor& o, int flags) const
    {
        // The flags are compared as a whole number, not bit by bit: 65 contains 64 but still
        // compares everything.
        if (flags != CompareSizeTypeChannels)
            return *this == o;
        return pixelType == o.pixelType && width == o.width && height == o.height && slices == o.slices &&
               channels == o.channels;
    }

    void ImageDescriptor::configure(const Properties* record)
    {
        if (!record)
            return;
        // Read through an unsigned value: a code is never negative, and the type's range check refuses one.
        uint32_t type = 0;
        // The field is assigned only when the read succeeds, so a missing key keeps the old type
        // instead of the initial 0. An unlisted code is stored as it is, and isValid() then
        // returns false.
        if (record->param("pixelType", type))
            pixelType = static_cast<PixelType>(type);
        record->param("width", width);
        record->param("height", height);
        record->param("slices", slices);
        record->param("channels", channels);
        record->param("spacing", spacing);
        record->param("isMetric", isMetric);
        record->param("shift", shift);
        record->param("scale", scale);
    }

    void ImageDescriptor::configuration(Properties* record) const
    {
        if (!record)
            return;
        // Written as the plain number of the code, so Float (0x1406) is stored as 5126. The keys
        // here must match those in configure() for a record to read back.
        record->setParam("pixelType", static_cast<int>(pixelType));
        record->setParam("width", width);
        record->setParam("height", height);
        record->setParam("slices", slices);
        record->setParam("channels", channels);
        record->setParam("spacing", spacing);
        record->setParam("isMetric", isMetric);
        record->setParam("shift", shift);
        record->setParam("scale", scale);
    }
}
