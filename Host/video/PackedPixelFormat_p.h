// The FFmpeg pixel format of a packed 8-bit image: 1 channel grey, 3 RGB, 4 RGBA; AV_PIX_FMT_NONE for any
// other image. For the video sources of this module only.
#pragma once

#include "Host/image/ImageDescriptor.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Veltrano::FFmpegHelper
{
    inline AVPixelFormat packedPixelFormat(const ImageDescriptor& d)
    {
        if (d.pixelType != PixelType::UByte || d.slices != 1 || d.width <= 0 || d.height <= 0)
            return AV_PIX_FMT_NONE;
        switch (d.channels)
        {
        case 1: return AV_PIX_FMT_GRAY8;
        case 3: return AV_PIX_FMT_RGB24;
        case 4: return AV_PIX_FMT_RGBA;
        default: return AV_PIX_FMT_NONE;
        }
    }
} // namespace Veltrano::FFmpegHelper
