// Helpers for the GlImage and SharedImage OpenGL tests: memory images filled with values that every texture
// format of their pixel type holds exactly (extremes and negative values included), and a byte comparison.
#pragma once

#include "Host/image/MemImage.h"
#include "Host/image/TypedImage.h"

#include <cstring>
#include <limits>
#include <memory>

namespace Veltrano::GlTest
{
    template <typename T>
    void fillTyped(TypedImage<T>& image, int seed, bool halfFloat)
    {
        T* p = image.pointer();
        const size_t n = image.descriptor().numElements();
        for (size_t i = 0; i < n; ++i)
        {
            // 37 and 5 share no factor, so k % 5 takes all five values in any five successive
            // elements. With seed 1, k runs 101, 138, 175, 212, 249, which gives max, -1, min, 0
            // and a computed value. Seeds should not be negative: a negative remainder matches no
            // case but default.
            const long long k = static_cast<long long>(i) * 37 + seed * 101;
            if constexpr (std::is_floating_point_v<T>)
            {
                if (halfFloat)    // halves of integers up to 1024 are exact in half precision
                    p[i] = static_cast<T>((k % 2049) - 1024) * T(0.5);
                else
                    p[i] = static_cast<T>((k % 100003) - 50000) * T(0.001953125) + T(1e-3) * (k % 7);
            }
            else
            {
                using L = std::numeric_limits<T>;
                // Every fifth element an extreme, so min, max, 0 and -1 all occur.
                switch (k % 5)
                {
                case 0: p[i] = L::min(); break;
                case 1: p[i] = L::max(); break;
                case 2: p[i] = static_cast<T>(0); break;
                // Wraps to the maximum for unsigned types, for example 255 for unsigned char.
                case 3: p[i] = static_cast<T>(-1); break;
                default: p[i] = static_cast<T>(k * 2654435761u); break;
                }
            }
        }
        // Negative zero equals zero as a number and differs only in its sign bit, which the byte
        // comparison in sameElements sees.
        if constexpr (std::is_same_v<T, float>)
            if (!halfFloat && n >= 3)
            {
                p[0] = std::numeric_limits<float>::infinity();
                p[1] = -std::numeric_limits<float>::infinity();
                p[2] = -0.0f;
            }
    }

    inline void fill(MemImage& image, int seed)
    {
        const bool half = image.descriptor().pixelType == PixelType::HalfFloat;
        // An image that matches none of these element types is left unfilled, without a report.
        if (auto* t = dynamic_cast<TypedImage<char>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<unsigned char>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<short>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<unsigned short>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<int>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<unsigned int>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<float>*>(&image)) fillTyped(*t, seed, half);
        else if (auto* t = dynamic_cast<TypedImage<double>*>(&image)) fillTyped(*t, seed, half);
    }

    // The same descriptor and seed give the same content, so a test can rebuild what it expects
    // instead of keeping a copy. A null from create is passed on to the caller.
    inline std::unique_ptr<MemImage> filled(const ImageDescriptor& descriptor, int seed)
    {
        std::unique_ptr<MemImage> image = MemImage::create(descriptor);
        if (image)
            fill(*image, seed);
        return image;
    }

    inline bool sameElements(const MemImage& a, const MemImage& b)
    {
        // The sizes are compared first, so memcmp never reads past the shorter image. Shape and
        // pixel type are not compared.
        return a.storageSize() == b.storageSize() &&
               std::memcmp(a.rawPointer(), b.rawPointer(), a.storageSize()) == 0;
    }
}
