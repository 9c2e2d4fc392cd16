// The scaler for a decoded frame: sws_getCachedContext with the frame's own range.
//
// Decoders hand full-range pictures (JPEG, full-range H.264) out in the yuvj* formats, which the scaler takes
// only as deprecated aliases: it logs "deprecated pixel format used, make sure you did set range correctly" at
// every context it makes, and since it stores the plain format in the context, the next frame's cache check
// fails and a new context (and line) follows for every frame. The alias is replaced by its plain format and the
// range is set on the context instead, as the ffmpeg tool does; a frame that states its range gets that range.
#pragma once

struct AVFrame;
struct SwsContext;

namespace Veltrano::FFmpegHelper
{
    // sws_getCachedContext (context, the frame's size and format, width, height, target format (an
    // AVPixelFormat), flags) with the frame's source range set on the result. Null when the scaler cannot convert.
    SwsContext* cachedFrameScaler(SwsContext* context, const AVFrame& frame, int width, int height, int target,
                                  int flags);
} // namespace Veltrano::FFmpegHelper
