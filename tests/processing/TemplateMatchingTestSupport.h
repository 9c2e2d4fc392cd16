// Test-only helper of the template matching tests: seeded 8-bit noise images. Images of different seeds
// correlate near 0, so each is matched only by itself.
#pragma once

#include "Host/image/TypedImage.h"

#include <memory>
#include <random>

namespace Veltrano::Testing
{
    inline std::unique_ptr<TypedImage<unsigned char>> seededNoise(int w, int h, unsigned seed, int channels = 1)
    {
        std::mt19937 rng(seed);
        auto image = std::make_unique<TypedImage<unsigned char>>(w, h, 1, channels);
        for (size_t i = 0; i < image->storageSize(); ++i)
            image->pointer()[i] = static_cast<unsigned char>(rng() & 0xff);
        return image;
    }
}
