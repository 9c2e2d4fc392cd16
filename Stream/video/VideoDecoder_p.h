// Internal to the video decoder and its tests: the result texts of FFmpeg calls, and an override of the
// decoder-name table so that a test can make an opening fail.
#pragma once

#include <optional>
#include <string>

namespace Veltrano
{
    // The text logged for an FFmpeg result code of the send and receive calls.
    std::string FFmpegResultMessage(int result);

    class ByteBuffer;
    class VideoDecoder;

    // Runs one step of the decode thread on the calling thread, for the fuzz target: opens a decoder when none
    // was opened yet, applies a pending restart, then decodes the message. The decoder's threads must not run.
    struct VideoDecoderTestAccess
    {
        static void decodeOnCallingThread(VideoDecoder& decoder, const ByteBuffer& message);
    };

    namespace VideoDecoderTesting
    {
        // Makes every decoder use `name` for the codec id (no value: the table's own name again).
        void overrideDecoderName(int codec, std::optional<std::string> name);
    }
}
