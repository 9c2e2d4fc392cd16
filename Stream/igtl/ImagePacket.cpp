// IMAGE headers written in place of the library's packing, the pixels left where they are.
#include "Stream/igtl/ImagePacket_p.h"

#include "Host/image/MemImage.h"
#include "Stream/igtl/Crc64_p.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/Names.h"

#include <igtlTimeStamp.h>
#include <igtl_image.h>
#include <igtl_util.h>

#include <algorithm>
#include <cstring>

namespace Veltrano::IGTL::Wire
{
    namespace
    {
        constexpr int kMaxDimension = 65535;
        // The field holds 255, but the library refuses it (its messages keep one component instead).
        constexpr int kMaxComponents = 254;
        static_assert(sizeof(igtl_image_header) == kImageHeaderSize, "the library's image header is 72 bytes");
    }

    bool imageFitsMessage(const MemImage& image)
    {
        const ImageDescriptor& d = image.descriptor();
        if (typeConvertToIGTLink(static_cast<uint32_t>(d.pixelType)) == 0 || d.width < 1 || d.height < 1 ||
            d.slices < 1 || d.channels < 1 || d.width > kMaxDimension || d.height > kMaxDimension ||
            d.slices > kMaxDimension || d.channels > kMaxComponents)
            return false;
        const size_t bytes = d.byteSize();
        return bytes <= kBodyCap && bytes <= image.storageSize() && image.rawPointer();
    }

    std::optional<ImagePacket> packImage(const MemImage& image, const std::string& deviceName,
                                         const Eigen::Matrix4d& pose, uint64_t timestampMs)
    {
        if (!imageFitsMessage(image))
            return std::nullopt;
        const ImageDescriptor& d = image.descriptor();
        ImagePacket packet;
        packet.pixels = image.rawPointer();
        packet.pixelBytes = d.byteSize();

        // The image header through the library's own matrix arithmetic and byte order, so that the floats match
        // its packing bit for bit.
        igtl_image_header imageHeader{};
        imageHeader.version = IGTL_IMAGE_HEADER_VERSION;
        imageHeader.num_components = static_cast<igtl_uint8>(d.channels);
        imageHeader.scalar_type = static_cast<igtl_uint8>(typeConvertToIGTLink(static_cast<uint32_t>(d.pixelType)));
        // The pixels keep the host's byte order, and the label says so.
        imageHeader.endian = IGTL_IMAGE_ENDIAN_LITTLE;
        imageHeader.coord = IGTL_IMAGE_COORD_RAS;
        const int sizes[3] = {d.width, d.height, d.slices};
        for (int i = 0; i < 3; ++i)
        {
            imageHeader.size[i] = static_cast<igtl_uint16>(sizes[i]);
            imageHeader.subvol_size[i] = static_cast<igtl_uint16>(sizes[i]);
            imageHeader.subvol_offset[i] = 0;
        }
        float spacing[3];
        float origin[3];
        float normI[3];
        float normJ[3];
        float normK[3];
        for (int i = 0; i < 3; ++i)
        {
            spacing[i] = static_cast<float>(d.spacing[i]);
            normI[i] = static_cast<float>(pose(i, 0));
            normJ[i] = static_cast<float>(pose(i, 1));
            normK[i] = static_cast<float>(pose(i, 2));
            origin[i] = static_cast<float>(pose(i, 3));
        }
        igtl_image_set_matrix(spacing, origin, normI, normJ, normK, &imageHeader);
        igtl_image_convert_byte_order(&imageHeader);
        uint8_t* const header = packet.headers.data();
        uint8_t* const body = header + kHeaderSize;
        std::memcpy(body, &imageHeader, kImageHeaderSize);

        writeBigEndian16(header + kVersionOffset, 1);
        std::memcpy(header + kTypeOffset, TypeImage.data(), std::min(kTypeSize, TypeImage.size()));
        // As the library copies the name: up to its first NUL, at most the field's 20 bytes.
        std::memcpy(header + kNameOffset, deviceName.c_str(), strnlen(deviceName.c_str(), kNameSize));
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        stamp->SetTime(static_cast<double>(timestampMs) / 1000.0);
        igtlUint32 seconds = 0;
        igtlUint32 nanoseconds = 0;
        stamp->GetTimeStamp(&seconds, &nanoseconds);
        writeBigEndian32(header + kTimestampOffset, seconds);
        writeBigEndian32(header + kTimestampOffset + 4, igtl_nanosec_to_frac(nanoseconds));
        writeBigEndian64(header + kBodySizeOffset, kImageHeaderSize + packet.pixelBytes);
        writeBigEndian64(header + kCrcOffset,
                         crc64(packet.pixels, packet.pixelBytes, crc64(body, kImageHeaderSize, 0)));
        return packet;
    }
}
