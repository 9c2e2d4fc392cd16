#include "Host/video/FrameScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Veltrano::FFmpegHelper
{
    namespace
    {
        // The plain format of a full-range alias; the format itself for any other.
        AVPixelFormat plainFormat(AVPixelFormat format)
        {
            switch (format)
            {
            case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
            case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
            case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
            case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
            case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
            default: return format;
            }
        }
    } // namespace

    SwsContext* cachedFrameScaler(SwsContext* context, const AVFrame& frame, int width, int height, int target,
                                  int flags)
    {
        const auto format = static_cast<AVPixelFormat>(frame.format);
        const AVPixelFormat plain = plainFormat(format);
        context = sws_getCachedContext(context, frame.width, frame.height, plain, width, height,
                                       static_cast<AVPixelFormat>(target), flags, nullptr, nullptr, nullptr);
        if (!context)
            return nullptr;
        // Without a stated range the scaler's own default for the format stands (full for grey, limited for YUV).
        int fullRange = -1;
        if (plain != format || frame.color_range == AVCOL_RANGE_JPEG)
            fullRange = 1;
        else if (frame.color_range == AVCOL_RANGE_MPEG)
            fullRange = 0;
        if (fullRange < 0)
            return context;
        int* inverse = nullptr;
        int* table = nullptr;
        int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(context, &inverse, &sourceRange, &table, &targetRange, &brightness, &contrast,
                                     &saturation) < 0)
            return context;  // a context whose ranges do not apply (no YUV or grey side)
        if (sourceRange != fullRange)
            sws_setColorspaceDetails(context, inverse, fullRange, table, targetRange, brightness, contrast, saturation);
        return context;
    }
} // namespace Veltrano::FFmpegHelper
