// Shared by the expression engine tests and the benchmark: images of any pixel type with a shift and scale,
// and the inputs of one simulated frame (the checker pattern, then five discs: one large in the centre and
// four small ones at fixed pseudo-random places), with the simulated image stream's constants.
#pragma once

#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Stream/imagemath/Expressions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Veltrano::ImageMathTest
{
    inline ImageDescriptor descriptor(PixelType type, int w, int h, int s, int c, double shift = 0.0,
                                      double scale = 1.0)
    {
        ImageDescriptor d(type, w, h, s, c);
        d.shift = shift;
        d.scale = scale;
        return d;
    }

    // A zero-filled image with only a memory representation.
    inline std::unique_ptr<SharedImage> memoryImage(const ImageDescriptor& d)
    {
        return std::make_unique<SharedImage>(d);
    }

    struct Disc
    {
        std::array<double, 3> centre;
        double r2;
    };

    // The inputs of one frame of the simulated stream for an image of descriptor d, animation angle theta (in
    // degrees) and image position k.
    struct FrameInputs
    {
        static constexpr double amplitude = 0.30000000000000004;
        static constexpr double levelScale = 100.0;
        static constexpr double threshold = 0.5;
        static constexpr double weight = 0.7;
        static constexpr double shading = 100.0;
        static constexpr double outside = 0.0;
        static constexpr std::array<double, 4> colour = {155.0, 80.0, 50.0, 100.0};

        double cellSize = 4.0;
        std::vector<Disc> discs;
        std::vector<unsigned long> indices;
    };

    inline FrameInputs frameInputs(const ImageDescriptor& d, int theta, int k = 0)
    {
        constexpr double pi = 3.141592653589793;
        FrameInputs in;
        const int w = d.width, h = d.height, s = d.slices;
        int n = std::min(w, h);
        if (s > 5)
            n = std::min(n, s);
        in.cellSize = std::max(4.0, 0.1 * n);
        const double o = 0.2 * (k * n);
        const double big = 0.5 * std::sqrt(double(w) * w + double(h) * h + double(s) * s) *
                           (0.66 + 0.34 * std::sin(2 * theta * pi / 180));
        in.discs.push_back(Disc{{std::fmod(o + w / 2.0, w), std::fmod(o + h / 2.0, h), std::fmod(o + s / 2.0, s)},
                                big * big});
        // A fixed generator (not the host's): the oracle receives the centres, it does not draw them.
        uint64_t state = 0x9E3779B97F4A7C15ULL;
        auto uniform = [&state](double bound) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return bound * static_cast<double>(state >> 11) * 0x1p-53;
        };
        const double small = 6 * (1 + 0.3 * std::cos(3 * theta * pi / 180));
        for (int i = 0; i < 4; ++i)
        {
            const double x = uniform(w), y = uniform(h), z = uniform(s);
            in.discs.push_back(Disc{{x, y, z}, small * small});
        }
        for (int c = 0; c < d.channels; ++c)
            in.indices.push_back(static_cast<unsigned long>(c));
        return in;
    }

    inline void assignChecker(SharedImage& image, const FrameInputs& in)
    {
        const ImageMath::Coordinates<SharedImage> coordinates(image, ImageMath::PixelCoordinates);
        ImageMath::Array<SharedImage> target(image);
        target = ImageMath::makeCheckerPattern(coordinates, in.amplitude, in.cellSize, in.threshold, in.levelScale,
                                               image.descriptor().channels);
    }

    inline void assignDisc(SharedImage& image, const FrameInputs& in, const Disc& disc)
    {
        const ImageMath::Coordinates<SharedImage> coordinates(image, ImageMath::PixelCoordinates);
        ImageMath::Array<SharedImage> target(image);
        target = ImageMath::makeDiscOverlay(image, coordinates, disc.centre, disc.r2, disc.r2, in.shading, in.colour,
                                            in.indices, in.weight, in.outside);
    }

    // The disc as the simulated stream draws it: within its box (discOverlayBox) where there is one. True when
    // there was.
    inline bool assignDiscInBox(SharedImage& image, const FrameInputs& in, const Disc& disc)
    {
        const ImageMath::Coordinates<SharedImage> coordinates(image, ImageMath::PixelCoordinates);
        ImageMath::Array<SharedImage> target(image);
        const auto box = ImageMath::discOverlayBox(image, coordinates, disc.centre, disc.r2, in.weight, in.outside);
        if (box)
            target.restrictTo(*box);
        target = ImageMath::makeDiscOverlay(image, coordinates, disc.centre, disc.r2, disc.r2, in.shading, in.colour,
                                            in.indices, in.weight, in.outside);
        return box.has_value();
    }

    // A disc overlay that changes every element (its outside value is not 0), within `box` when given: the
    // probe of restricted assignments.
    inline void assignOverlayEverywhere(SharedImage& image, const FrameInputs& in, const ImageMath::PixelBox* box)
    {
        const ImageDescriptor d = image.descriptor();
        const ImageMath::Coordinates<SharedImage> coordinates(image, ImageMath::PixelCoordinates);
        ImageMath::Array<SharedImage> target(image);
        if (box)
            target.restrictTo(*box);
        target = ImageMath::makeDiscOverlay(image, coordinates, {d.width * 0.5, d.height * 0.4, d.slices * 0.5},
                                            d.width * d.width * 0.1, 50, 7, in.colour, in.indices, 0.7, 3.5);
    }

    // The pixels of `got` (element bytes of an image of d) that differ from `inside` within the box (clipped)
    // or from `outside` beyond it.
    inline size_t boxMismatches(const ImageDescriptor& d, const ImageMath::PixelBox& b, const std::vector<uint8_t>& got,
                                const std::vector<uint8_t>& inside, const std::vector<uint8_t>& outside)
    {
        const size_t pixel = got.size() / static_cast<size_t>(d.width) / static_cast<size_t>(d.height) /
                             static_cast<size_t>(d.slices);
        size_t wrong = 0;
        for (int z = 0; z < d.slices; ++z)
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x)
                {
                    const bool inBox = x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1 && z >= b.z0 && z < b.z1;
                    const size_t at = ((static_cast<size_t>(z) * d.height + y) * d.width + x) * pixel;
                    wrong += std::memcmp(got.data() + at, (inBox ? inside : outside).data() + at, pixel) != 0;
                }
        return wrong;
    }

    // The bytes of the image's memory representation (downloaded first when the texture is newer).
    inline std::vector<uint8_t> bytes(const SharedImage& image)
    {
        std::shared_ptr<MemImage> memory = image.sharedMem();
        if (!memory)
            return {};
        const auto* first = static_cast<const uint8_t*>(memory->rawPointer());
        return std::vector<uint8_t>(first, first + memory->storageSize());
    }
}
