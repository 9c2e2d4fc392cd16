// Fuzz target for the video decoder's decoding step: each input is one message of the video channel (28-byte
// header and payload) handed to one long-lived decoder on the calling thread, so codec switches, size restarts
// and damaged payloads meet the state earlier inputs left. Whatever the bytes, decoding must not crash, read
// beyond the message, or trust the header's payload size.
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
    VideoDecoder& decoder()
    {
        static VideoDecoder* instance = [] {
            Log::addSink([](const Log::Record&) {}, false);
            av_log_set_level(AV_LOG_QUIET);
            auto* d = new VideoDecoder();
            d->setUseHardwareAcceleration(false);
            return d;
        }();
        return *instance;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VideoDecoder& d = decoder();
    // An exact-size copy, so a read past the message is caught by the address sanitizer.
    ByteBuffer message(size);
    if (size)
        std::memcpy(message.data(), data, size);
    VideoDecoderTestAccess::decodeOnCallingThread(d, message);
    return 0;
}
