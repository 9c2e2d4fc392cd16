// Internal to the video decoder and its tests: the result texts of FFmpeg calls, and an override of the
// decoder-name table so that a test can make an opening fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Veltrano
{
    // The text logged for an FFmpeg result code of the send and receive calls.
    std::string FFmpegResultMessage(int result);

    // Whether a payload of the codec id starts a picture that decodes without earlier ones: an IDR picture
    // (H.264), an IRAP picture (HEVC), an I-VOP (MPEG-4 Part 2), a temporal unit with a sequence header (AV1).
    // Reads only the `size` bytes at `data`.
    bool isKeyFramePayload(int codec, const uint8_t* data, size_t size);

    class ByteBuffer;
    class VideoDecoder;

    // Runs one step of the decode thread on the calling thread, for the fuzz target: opens a decoder when none
    // was opened yet, applies a pending restart, then decodes the message. The decoder's threads must not run.
    struct VideoDecoderTestAccess
    {
        static void decodeOnCallingThread(VideoDecoder& decoder, const ByteBuffer& message);
        // Waits (bounded) until the decode thread waits for a message with none queued; false on time-out.
        static bool awaitIdle(VideoDecoder& decoder, std::chrono::milliseconds bound);
    };

    namespace VideoDecoderTesting
    {
        // Makes every decoder use `name` for the codec id (no value: the table's own name again).
        void overrideDecoderName(int codec, std::optional<std::string> name);
    }
}
