// Conversions between OpenIGTLink messages and the host's data: pixel types, 4x4 poses, images and tracked
// instruments. Stateless; any thread. Messages are read, never changed (the library's getters are not const,
// so the functions cast the const away only to read). Every function is offered in Veltrano::IGTL and, with the
// same signature, in Veltrano.
// Includes OpenIGTLink headers: include it only where the library is used.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Host/tracking/TrackingInstrument.h"

#include <igtlImageMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>
#include <igtlTypes.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class MemImage;
}

namespace Veltrano::IGTL
{
    // The longest device or element name a message holds; longer names are cut to it.
    constexpr size_t kMaxNameLength = 20;

    // The OpenIGTLink scalar type of a host pixel type; 0 when it has none.
    uint32_t typeConvertToIGTLink(uint32_t pixelType);
    // The host pixel type of an OpenIGTLink scalar type; empty when it has none.
    std::optional<PixelType> typeConvertToVeltrano(uint32_t igtlType);

    // A filled, unpacked IMAGE message whose pixel bytes are the image's, in the host's (little-endian) order and
    // labelled so. Null for an image a message cannot describe: a pixel type without a scalar type, a size above
    // 65535, more than 255 channels, or more pixel bytes than a receiver accepts.
    igtl::ImageMessage::Pointer imageToIgtl(const MemImage& image, const std::string& deviceName,
                                            const Eigen::Matrix4d& pose, uint64_t timestampMs);
    // A new image holding a copy of the message's pixels and its spacing, without a pose. Empty for a scalar
    // type without a host pixel type, a dimension below 1, a sub-volume that is not the whole image, or a pixel
    // buffer smaller than the image.
    std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& message);

    Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message);
    Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix);
    void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& out);

    // One active instrument per element, in element order: ID "igtl-<index>", the element's name and pose,
    // quality 1, the message time to the nearest millisecond.
    std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& message);
}

namespace Veltrano
{
    uint32_t typeConvertToIGTLink(uint32_t pixelType);
    std::optional<PixelType> typeConvertToVeltrano(uint32_t igtlType);
    igtl::ImageMessage::Pointer imageToIgtl(const MemImage& image, const std::string& deviceName,
                                            const Eigen::Matrix4d& pose, uint64_t timestampMs);
    std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& message);
    Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message);
    Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix);
    void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& out);
    std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& message);
}
