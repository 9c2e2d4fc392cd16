// FFV1 for 8-bit 2D images of 1 to 4 channels, as the native files store them: one packet of libavcodec's
// ffv1 encoder at level 1, a key frame that decodes alone without extradata. Channels map to gray, ya8,
// bgr0 (the three bytes of a pixel first, the fourth 0) and bgra (the bytes as they are).
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Veltrano
{
    class MemImage;

    class Ffv1Encoder
    {
    public:
        // Throws std::runtime_error for a layout FFV1 does not take or when the encoder is missing.
        Ffv1Encoder(int width, int height, int channels);
        ~Ffv1Encoder();
        Ffv1Encoder(const Ffv1Encoder&) = delete;
        Ffv1Encoder& operator=(const Ffv1Encoder&) = delete;

        // Tightly packed pixels of the encoder's layout. Throws std::runtime_error when encoding fails.
        std::vector<uint8_t> encode(const uint8_t* pixels);
        bool fits(int width, int height, int channels) const;

        // Whether FFV1 takes images of this layout.
        static bool takes(const ImageDescriptor& d);

    private:
        void release();

        int m_width, m_height, m_channels;
        int m_format;
        AVCodecContext* m_context = nullptr;
        AVPacket* m_packet = nullptr;
        AVFrame* m_frame = nullptr;
        // The frames' pixel buffers, each reused once the encoder let go of it. The encoder keeps the last frame
        // until the next one comes, so one buffer rewritten in place would first be copied whole (and into memory
        // touched for the first time, which costs more than the copy where page faults are expensive: virtual
        // machines).
        AVBufferPool* m_buffers = nullptr;
        int m_stride = 0;
        int64_t m_pts = 0;
    };

    // One packet back into an image of the descriptor; null when it does not decode to exactly that layout.
    std::shared_ptr<MemImage> decodeFfv1(const uint8_t* data, size_t size, const ImageDescriptor& d);
}
