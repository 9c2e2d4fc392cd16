// Small value types of the image expression engine that the host and the engine share: the sampling settings
// of an image operand, the kinds of pixel coordinates and a box of pixels.
#pragma once

#include <cstdint>

namespace Veltrano::ImageMath
{
    // Magnification filter of an image operand on the GPU: the OpenGL codes.
    enum class MagFilter : uint32_t
    {
        Nearest = 0x2600,
        Linear = 0x2601,
    };

    // Wrap mode of an image operand on the GPU: the OpenGL codes.
    enum class Wrap : uint32_t
    {
        Repeat = 0x2901,
        ClampToEdge = 0x812F,
        ClampToBorder = 0x812D,
        MirroredRepeat = 0x8370,
    };

    // What a coordinates leaf yields for channel c of a pixel:
    //   3 the pixel index along axis c;
    //   2 (index + 0.5) times a per-axis factor (1 / size: texture coordinates);
    //   1 (index - size / 2 + 0.5) times the spacing of axis c: the metric position relative to the centre;
    //   0 (any other value too) the metric position transformed by the first matrix: world coordinates.
    enum CoordinateType : int32_t
    {
        WorldCoordinates = 0,
        CenteredCoordinates = 1,
        TextureCoordinates = 2,
        PixelCoordinates = 3,
    };

    // The pixels [x0, x1) x [y0, y1) x [z0, z1) by index; empty when any range is.
    struct PixelBox
    {
        int x0 = 0, y0 = 0, z0 = 0;
        int x1 = 0, y1 = 0, z1 = 0;

        bool isEmpty() const { return x1 <= x0 || y1 <= y0 || z1 <= z0; }
        // The part inside an image of that extent.
        PixelBox clippedTo(int width, int height, int slices) const
        {
            auto clip = [](int v, int size) { return v < 0 ? 0 : (v > size ? size : v); };
            return {clip(x0, width), clip(y0, height), clip(z0, slices),
                    clip(x1, width), clip(y1, height), clip(z1, slices)};
        }
        bool operator==(const PixelBox& o) const
        {
            return x0 == o.x0 && y0 == o.y0 && z0 == o.z0 && x1 == o.x1 && y1 == o.y1 && z1 == o.z1;
        }
    };
}
