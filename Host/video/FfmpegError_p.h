// FFmpeg's words for one of its error codes. For the video sources and writers of this module only.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace Veltrano::FFmpegHelper
{
    inline std::string errorText(int code)
    {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(code, text, sizeof text);
        return text;
    }
} // namespace Veltrano::FFmpegHelper
