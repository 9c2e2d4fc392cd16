// Fuzz target for the video decoder's decoding step: each input is one message of the video channel (28-byte
// header and payload), handed twice to a fresh decoder on the calling thread, so the second pass meets the
// codec switch and the size restart the first one caused. Whatever the bytes, decoding must not crash, read
// beyond the message, or trust the header's payload size. (A decoder kept across inputs would hold libaom's
// buffers, which the leak checker cannot trace, and report them as leaks.)
// Seeds: fuzz/corpus/VideoPacketFuzz (real packets of each software codec, and damaged headers).
#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Stream/video/VideoDecoder.h"
#include "Stream/video/VideoDecoder_p.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstring>

using namespace Veltrano;

namespace
{
    void quiet()
    {
        static const bool done = [] {
            Log::addSink([](const Log::Record&) {}, false);
            av_log_set_level(AV_LOG_QUIET);
            return true;
        }();
        (void)done;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quiet();
    VideoDecoder decoder;
    decoder.setUseHardwareAcceleration(false);
    // An exact-size copy, so a read past the message is caught by the address sanitizer.
    ByteBuffer message(size);
    if (size)
        std::memcpy(message.data(), data, size);
    VideoDecoderTestAccess::decodeOnCallingThread(decoder, message);
    VideoDecoderTestAccess::decodeOnCallingThread(decoder, message);
    return 0;
}
