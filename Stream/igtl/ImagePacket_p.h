// Internal to the OpenIGTLink bridge: an IMAGE message laid out byte for byte as the library's Pack() writes it
// for imageToIgtl's message (message header, image header, pixels, the CRC over the last two), without copying
// the pixels into a message: they are sent from the image itself.
#pragma once

#include "Stream/igtl/Wire_p.h"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Veltrano
{
    class MemImage;
}

namespace Veltrano::IGTL::Wire
{
    constexpr size_t kImageHeaderSize = 72;

    struct ImagePacket
    {
        // The message header, then the image header.
        std::array<uint8_t, kHeaderSize + kImageHeaderSize> headers{};
        // The image's own elements: valid while the image lives and is not changed.
        const void* pixels = nullptr;
        size_t pixelBytes = 0;
    };

    // Whether an IMAGE message can describe the image (see imageToIgtl): a pixel type with a scalar type, sizes
    // of 1 to 65535, 1 to 254 channels, at most the body cap of pixel bytes, all held by its storage.
    bool imageFitsMessage(const MemImage& image);

    // The headers of the image's message under the name (cut to 20 characters), with the pose, spacing, the
    // time stamp and the CRC over image header and pixels. Empty when imageFitsMessage answers false.
    std::optional<ImagePacket> packImage(const MemImage& image, const std::string& deviceName,
                                         const Eigen::Matrix4d& pose, uint64_t timestampMs);
}
