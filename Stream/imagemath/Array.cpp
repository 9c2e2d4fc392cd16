// Array<SharedImage>: construction and the device strategy of an image.
#include "Stream/imagemath/Array.h"

namespace Veltrano::ImageMath
{
    namespace
    {
        // Array's constructor calls this once and keeps the result, so operands and nodes above
        // read a stored number.
        int32_t strategyOf(const ImageDescriptor& d)
        {
            if (d.pixelType == PixelType::Int || d.pixelType == PixelType::UInt || d.pixelType == PixelType::Double)
                return 0;
            // A four-channel float image gives 2, a five-channel one 0.
            return d.channels <= 4 ? 2 : 0;
        }
    }

    Array<SharedImage>::Array(SharedImage& image) : m_image(&image), m_deviceStrategy(strategyOf(image.descriptor()))
    {
    }

    // Both operands refer to the same host image; no pixels are copied. The box and flag are
    // separate from here on.
    Array<SharedImage>::Array(const Array& other)
        : internal::ArrayGl(other)
        , m_image(other.m_image)
        , m_pointer(other.m_pointer)
        , m_ignoreShiftAndScale(other.m_ignoreShiftAndScale)
        , m_deviceStrategy(other.m_deviceStrategy)
        , m_box(other.m_box)
    {
    }
}
