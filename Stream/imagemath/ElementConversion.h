// The element-level arithmetic of the CPU path that must not depend on the compiler: the element index, the
// saturating conversions of double results to integers, and the read and store conversions of the eight
// element types. Everything here is inline so that the loops expand it and so that a test compiled with the
// undefined-behaviour sanitizer instruments exactly this code.
//
// No conversion here casts an out-of-range double: that would be undefined behaviour, and different
// compilers and machines would store different elements.
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

// The per-element rules of the nodes are forced inline: the loop body must be one function per tree and type,
// and the compiler's size heuristics give up on the deeper trees.
#define VELTRANO_IMAGEMATH_INLINE __attribute__((always_inline)) inline

namespace Veltrano::ImageMath::internal
{
    // One element of an assignment: pixel (x, y, z), channel c, and its index i in the target's buffer.
    struct Position
    {
        int x;
        int y;
        int z;
        int c;
        int64_t i;
        // True only in the version of the loop that runs when every coordinates leaf of the tree yields the pixel
        // index (checked once per assignment). There it is a constant, and the leaves' own test of their form
        // folds away; false lets each leaf test it. Nodes that address other channels pass it on.
        bool pixelIndexCoordinates = false;
        // The evaluating thread's number in its CpuTeam (0 outside a team), read once per row by the loop:
        // asking the runtime per element would cost a library call for every element of every broadcast.
        int thread = 0;
    };

    // Elements of one slice: channels x width x height, formed in 64 bits (a slice may exceed 2^31 pixels).
    inline int64_t sliceStride(const ImageDescriptor& d)
    {
        return static_cast<int64_t>(d.channels) * (static_cast<int64_t>(d.width) * static_cast<int64_t>(d.height));
    }

    // Index of element (x, y, z, c): channels interleaved, then columns, rows, slices.
    inline int64_t elementIndex(const ImageDescriptor& d, int x, int y, int z, int c)
    {
        return static_cast<int64_t>(z) * sliceStride(d) +
               (static_cast<int64_t>(y) * d.width + x) * static_cast<int64_t>(d.channels) + c;
    }

    // Truncation toward zero into 32 bits; beyond the range the nearest limit, NaN 0.
    VELTRANO_IMAGEMATH_INLINE int32_t truncateToInt32(double v)
    {
        if (std::isnan(v))
            return 0;
        if (v >= 2147483648.0)
            return std::numeric_limits<int32_t>::max();
        if (v <= -2147483649.0)
            return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(v);
    }

    // Nearest integer of a value inside (-2^33, 2^33), halves away from zero. The truncation and the
    // difference are exact there; std::round would be a library call on the baseline x86-64 instruction set.
    VELTRANO_IMAGEMATH_INLINE int64_t roundHalfAway(double v)
    {
        int64_t i = static_cast<int64_t>(v);
        const double fraction = v - static_cast<double>(i);
        if (fraction >= 0.5)
            ++i;
        else if (fraction <= -0.5)
            --i;
        return i;
    }

    // Nearest integer, halves away from zero, saturated to 32-bit signed; NaN 0.
    VELTRANO_IMAGEMATH_INLINE int32_t roundToInt32(double v)
    {
        if (std::isnan(v))
            return 0;
        if (v >= 2147483647.5)
            return std::numeric_limits<int32_t>::max();
        if (v <= -2147483648.5)
            return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(roundHalfAway(v));
    }

    // Nearest integer, halves away from zero, saturated to 32-bit unsigned; NaN 0.
    VELTRANO_IMAGEMATH_INLINE uint32_t roundToUInt32(double v)
    {
        if (std::isnan(v) || v <= -0.5)
            return 0;
        if (v >= 4294967295.5)
            return std::numeric_limits<uint32_t>::max();
        return static_cast<uint32_t>(roundHalfAway(v));
    }

    // Nearest float, ties to even; beyond the float range an infinity, NaN stays NaN.
    VELTRANO_IMAGEMATH_INLINE float toFloat(double v)
    {
        // FLT_MAX plus half its last unit: from there on the nearest float (ties to even) is the infinity.
        constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
        if (v >= overflow)
            return std::numeric_limits<float>::infinity();
        if (v <= -overflow)
            return -std::numeric_limits<float>::infinity();
        if (v > static_cast<double>(FLT_MAX))
            return FLT_MAX;
        if (v < -static_cast<double>(FLT_MAX))
            return -FLT_MAX;
        return static_cast<float>(v);
    }

    // The stored form of s in an element of type T. 8- and 16-bit types keep the low bits of the 32-bit
    // signed rounding: they wrap around, they are not clamped (256 is stored as 0 in an unsigned char).
    template <typename T>
    VELTRANO_IMAGEMATH_INLINE T storeConvert(double s)
    {
        if constexpr (std::is_same_v<T, double>)
            return s;
        else if constexpr (std::is_same_v<T, float>)
            return toFloat(s);
        else if constexpr (std::is_same_v<T, unsigned int>)
            return roundToUInt32(s);
        else if constexpr (std::is_same_v<T, int>)
            return roundToInt32(s);
        else
        {
            static_assert(sizeof(T) <= 2 && std::is_integral_v<T>, "an element type of the CPU path");
            using U = std::make_unsigned_t<T>;
            const U low = static_cast<U>(static_cast<uint32_t>(roundToInt32(s)));
            // Two's complement reinterpretation of the low bits (modular since C++20, and in GCC before).
            return static_cast<T>(low);
        }
    }

    // Stores the value v into an element: through the shift and scale of the target's descriptor unless
    // ignoreShiftAndScale, the sum first, then the conversion above.
    template <typename T>
    VELTRANO_IMAGEMATH_INLINE T storeElement(double v, double shift, double scale, bool ignoreShiftAndScale)
    {
        const double s = ignoreShiftAndScale ? v : (v + shift) * scale;
        return storeConvert<T>(s);
    }

    // The value of a stored element: exact widening, then e / scale - shift unless ignoreShiftAndScale.
    template <typename T>
    VELTRANO_IMAGEMATH_INLINE double readElement(T element, double shift, double scale, bool ignoreShiftAndScale)
    {
        const double e = static_cast<double>(element);
        return ignoreShiftAndScale ? e : e / scale - shift;
    }

    // Conversions of node values into a float operand (the cast node to float).
    inline float castToFloat(double v) { return toFloat(v); }
    inline float castToFloat(float v) { return v; }
    inline float castToFloat(int32_t v) { return static_cast<float>(v); }
    inline float castToFloat(unsigned char v) { return v ? 1.0f : 0.0f; }

    inline int32_t castToInt(double v) { return truncateToInt32(v); }
    inline int32_t castToInt(float v) { return truncateToInt32(v); }
    inline int32_t castToInt(int32_t v) { return v; }
    inline int32_t castToInt(unsigned char v) { return v; }
}
