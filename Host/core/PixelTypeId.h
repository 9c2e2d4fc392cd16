// The host's pixel-type code (the OpenGL data type code, see ImageDescriptor) of a C++ element type, as the
// expression engine records it in its nodes. Compile-time only; unknown types do not compile.
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <type_traits>

namespace Veltrano::Utils
{
    // The code of the element type T: Byte for char (signed on this platform), ..., Double for double.
    template <typename T>
    constexpr PixelType pixelTypeId()
    {
        if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char>)
            return PixelType::Byte;
        else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, bool>)
            return PixelType::UByte;
        else if constexpr (std::is_same_v<T, short>)
            return PixelType::Short;
        else if constexpr (std::is_same_v<T, unsigned short>)
            return PixelType::UShort;
        else if constexpr (std::is_same_v<T, int>)
            return PixelType::Int;
        else if constexpr (std::is_same_v<T, unsigned int>)
            return PixelType::UInt;
        else if constexpr (std::is_same_v<T, float>)
            return PixelType::Float;
        else
        {
            static_assert(std::is_same_v<T, double>, "no pixel type for this element type");
            return PixelType::Double;
        }
    }

    // The pixel type of an image whose elements are T; the same code as pixelTypeId.
    template <typename T>
    constexpr PixelType imageTypeId()
    {
        return pixelTypeId<T>();
    }
}
