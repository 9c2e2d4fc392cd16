// FFV1 for 8-bit 2D images of 1 to 4 channels, as the native files store them: one packet of libavcodec's
// ffv1 encoder at level 1, a key frame that decodes alone without extradata. Channels map to gray, ya8,
// bgr0 (the three bytes of a pixel first, the fourth 0) and bgra (the bytes as they are).
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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
        // Reused for every frame: a new 8 MB buffer a frame is memory touched for the first time each time,
        // which costs more than the copy into it where page faults are expensive (virtual machines).
        AVFrame* m_frame = nullptr;
        int64_t m_pts = 0;
    };

    // One packet back into an image of the descriptor; null when it does not decode to exactly that layout.
    std::shared_ptr<MemImage> decodeFfv1(const uint8_t* data, size_t size, const ImageDescriptor& d);
}
