// Small value types of the image expression engine that the host and the engine share: the sampling settings
// of an image operand and the kinds of pixel coordinates.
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
}
