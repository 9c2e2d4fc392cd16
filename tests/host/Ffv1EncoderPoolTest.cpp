// The FFV1 encoder threads of the live image writer: frames encoded side by side by encoders of their own must
// be, frame by frame, the packets one encoder writes encoding them one after another, and decode back to them.
#include "Host/file/Ffv1Codec_p.h"
#include "Host/file/Ffv1EncoderPool_p.h"

#include "Host/image/MemImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace Veltrano;

// Four threads from the first frame, more frames than the encoders keep buffers for (so buffers are reused),
// each frame different (noise of its own seed, so packets differ in size and content): a packet answered for the
// wrong frame, or encoded from a reused buffer that still held another frame, shows. The pool reads the caller's
// pixels and lets go of each frame's owner once that frame is answered.
TEST(Ffv1EncoderPool, PacketsAreThoseOfOneEncoderFrameByFrame)
{
    constexpr int width = 80, height = 48, frames = 40;
    for (int channels = 1; channels <= 4; ++channels)
    {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const size_t size = static_cast<size_t>(width) * height * channels;
        std::vector<std::shared_ptr<const std::vector<uint8_t>>> sources;
        uint32_t seed = 12345u + static_cast<uint32_t>(channels);
        for (int i = 0; i < frames; ++i)
        {
            std::vector<uint8_t> pixels(size);
            for (size_t k = 0; k < size; ++k)
            {
                seed = seed * 1664525u + 1013904223u;
                pixels[k] = static_cast<uint8_t>(k / 5 + static_cast<size_t>(i) * 11 + ((seed >> 24) & (i % 16)));
            }
            sources.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(pixels)));
        }
        std::vector<std::future<std::vector<uint8_t>>> packets;
        {
            Ffv1EncoderPool pool(width, height, channels, 4, 4);
            for (const auto& pixels : sources)
                packets.push_back(pool.submit(pixels->data(), pixels));
            for (size_t i = 0; i < packets.size(); ++i)
            {
                ASSERT_EQ(packets[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
                EXPECT_EQ(sources[i].use_count(), 1) << i;  // answered, so the pool holds the pixels no more
            }
        }
        Ffv1Encoder one(width, height, channels);
        const ImageDescriptor descriptor(PixelType::UByte, width, height, 1, channels);
        for (int i = 0; i < frames; ++i)
        {
            SCOPED_TRACE(i);
            const std::vector<uint8_t> packet = packets[static_cast<size_t>(i)].get();
            EXPECT_EQ(packet, one.encode(sources[static_cast<size_t>(i)]->data()));
            const std::shared_ptr<MemImage> decoded = decodeFfv1(packet.data(), packet.size(), descriptor);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(std::memcmp(decoded->rawPointer(), sources[static_cast<size_t>(i)]->data(), size), 0);
        }
    }
}

TEST(Ffv1EncoderPool, RefusesALayoutFfv1DoesNotTake)
{
    EXPECT_THROW(Ffv1EncoderPool(16, 16, 5, 2), std::runtime_error);
}
