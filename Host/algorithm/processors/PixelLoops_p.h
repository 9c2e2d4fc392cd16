// Pixel-type dispatch and integer rounding shared by the stand-in's image processors.
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Veltrano::Processors
{
    // Calls f with a value of the element type of the pixel type; false for a type without elements.
    template <typename F>
    bool withElementType(PixelType type, F&& f)
    {
        switch (type)
        {
        case PixelType::Byte: f(char{}); return true;
        case PixelType::UByte: f((unsigned char){}); return true;
        case PixelType::Short: f(short{}); return true;
        case PixelType::UShort: f((unsigned short){}); return true;
        case PixelType::Int: f(int{}); return true;
        case PixelType::UInt: f((unsigned int){}); return true;
        case PixelType::Float:
        case PixelType::HalfFloat: f(float{}); return true;
        case PixelType::Double: f(double{}); return true;
        default: return false;
        }
    }

    // A double result stored in T: integer types round half away from zero and saturate.
    template <typename T>
    T store(double v)
    {
        if constexpr (std::is_floating_point_v<T>)
            return static_cast<T>(v);
        else
        {
            if (std::isnan(v))
                return T(0);
            const double r = std::round(v);
            if (r <= static_cast<double>(std::numeric_limits<T>::lowest()))
                return std::numeric_limits<T>::lowest();
            if (r >= static_cast<double>(std::numeric_limits<T>::max()))
                return std::numeric_limits<T>::max();
            return static_cast<T>(r);
        }
    }

    // sum / divisor for a positive divisor, rounded half away from zero, exactly.
    inline int64_t divideRounded(int64_t sum, int64_t divisor)
    {
        return sum >= 0 ? (2 * sum + divisor) / (2 * divisor) : -((-2 * sum + divisor) / (2 * divisor));
    }
} // namespace Veltrano::Processors
