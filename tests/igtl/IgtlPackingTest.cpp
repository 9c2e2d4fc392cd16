// The CRC-64 on every path against the library's, and IMAGE messages laid out by hand against the library's own
// packing of the same image, byte for byte.
#include "Stream/igtl/Crc64_p.h"
#include "Stream/igtl/ImagePacket_p.h"

#include "Host/image/MemImage.h"
#include "IgtlTestSupport.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/ImageData.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"

#include <igtlImageMessage.h>
#include <igtlTimeStamp.h>
#include <igtl_util.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>

using namespace Veltrano;
using namespace Veltrano::Testing;
namespace Wire = Veltrano::IGTL::Wire;

namespace
{
    using CrcFunction = uint64_t (*)(const void*, size_t, uint64_t);

    // Every path this processor runs, by name.
    std::vector<std::pair<const char*, CrcFunction>> crcPaths()
    {
        // The first two entries are listed without a check. The carry-less ones join only when
        // their query returns true, because calling them on a processor without those instructions
        // would end the test run instead of failing one assertion.
        std::vector<std::pair<const char*, CrcFunction>> paths{{"dispatch", &Wire::crc64},
                                                               {"tables", &Wire::crc64Tables}};
        if (Wire::crc64HasCarryless())
            paths.emplace_back("carry-less", &Wire::crc64Carryless);
        if (Wire::crc64HasWideCarryless())
            paths.emplace_back("wide carry-less", &Wire::crc64WideCarryless);
        return paths;
    }

    // The standard fixes the output of mt19937 for a given seed, so a failing buffer is the same
    // on every machine and run. Each byte is the low eight bits of one draw; no distribution is
    // used, since their results differ between standard libraries.
    Bytes randomBytes(size_t size, uint32_t seed)
    {
        std::mt19937 random(seed);
        Bytes bytes(size);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }

    // The leading `::` picks the library's global function, not the one in Wire. The cast is there
    // only because the library's parameter is not const. `crc` is the start value, so a previous
    // result can be passed to continue it.
    uint64_t libraryCrc(const uint8_t* data, size_t size, uint64_t crc)
    {
        return ::crc64(const_cast<uint8_t*>(data), size, crc);
    }
}

TEST(IgtlCrc64, EveryPathIsTheLibrarysOnEveryLengthUpTo4096)
{
    // Odd offsets put the 16-byte loads off every alignment; a non-zero start value is the chained case.
    const Bytes bytes = randomBytes(4096 + 16, 1);
    // Printed so that a log shows which paths were compared: on a processor with fewer paths the
    // test passes without having run the others.
    std::cout << "CRC paths:";
    for (const auto& [name, crc] : crcPaths())
        std::cout << " " << name;
    std::cout << std::endl;
    for (const auto& [name, crc] : crcPaths())
    {
        SCOPED_TRACE(name);
        for (size_t size = 0; size <= 4096; ++size)
        {
            // Offsets run from 0 to 12, so the furthest read ends at 12 + 4096 = 4108, inside the
            // 4112 bytes made above.
            const size_t offset = size % 13;
            // Sizes divisible by 3 start from zero, the others from a product that wraps modulo
            // 2^64. As 3 and 13 share no factor, any 39 successive sizes pair every offset with
            // both kinds of start.
            const uint64_t start = size % 3 == 0 ? 0 : 0x9e3779b97f4a7c15ull * size;
            const uint8_t* data = bytes.data() + offset;
            // ASSERT rather than EXPECT: a broken path stops at its shortest failing length
            // instead of reporting thousands.
            ASSERT_EQ(crc(data, size, start), libraryCrc(data, size, start)) << size;
        }
    }
}

TEST(IgtlCrc64, EveryPathIsTheLibrarysOnLargeBuffersAndSplits)
{
    // A 1080p RGBA body (image header and pixels), and sizes around the 128- and 256-byte blocks.
    const std::vector<size_t> sizes{size_t(1920) * 1080 * 4 + 72, (size_t(1) << 20) + 13, 65536 * 3 + 255, 100003};
    // In 256-byte blocks the sizes leave tails of 72, 13, 255 and 163 bytes, so both the block
    // loops and the handling of what remains are run.
    for (size_t size : sizes)
    {
        const Bytes bytes = randomBytes(size, static_cast<uint32_t>(size));
        const uint64_t expected = libraryCrc(bytes.data(), size, 0);
        for (const auto& [name, crc] : crcPaths())
        {
            SCOPED_TRACE(name);
            // The one-call result comes first, so a failure here is told apart from one in the
            // chaining below. There, a cut of 0 makes the first piece empty, which has to hand its
            // start value on unchanged, and size - 7 leaves a last piece shorter than one 16-byte
            // load.
            EXPECT_EQ(crc(bytes.data(), size, 0), expected) << size;
            // Two pieces chained give the whole, wherever the cut.
            for (size_t cut : {size_t(0), size_t(72), size / 2 + 1, size - 7})
                EXPECT_EQ(crc(bytes.data() + cut, size - cut, crc(bytes.data(), cut, 0)), expected) << size << " " << cut;
        }
    }
    // All zeros and all ones: no pattern hides a fold that drops a lane.
    for (uint8_t fill : {uint8_t(0), uint8_t(0xff)})
    {
        const Bytes bytes(70000, fill);
        for (const auto& [name, crc] : crcPaths())
            EXPECT_EQ(crc(bytes.data(), bytes.size(), 0), libraryCrc(bytes.data(), bytes.size(), 0)) << name;
    }
}

namespace
{
    // One row of input for both packers. The spacing reaches ours through the image's descriptor
    // and the library through its setter; name, pose and time are passed to each directly.
    struct Shape
    {
        const char* what;
        PixelType type;
        int width, height, slices, channels;
        std::string name;
        Eigen::Vector3d spacing;
        uint64_t timestampMs;
        bool rotated;
    };

    // The values are doubles that a message holds as floats, so both sides must round alike: 1e6 /
    // 7 = 142857.142857... becomes 142857.140625. The bottom row stays 0 0 0 1 from the identity.
    Eigen::Matrix4d pose(bool rotated)
    {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        if (!rotated)
            return pose;
        // A rotation about an oblique axis and a translation, with values that round in float.
        const double c = std::cos(0.3), s = std::sin(0.3);
        pose.block<3, 3>(0, 0) << c, -s, 0.1, s, c, 0.2, -0.1, -0.2, 1.0 / 3.0;
        pose.block<3, 1>(0, 3) << 12.345678, -0.1, 1e6 / 7.0;
        return pose;
    }

    // The default serves Double, the one type in shapes() without a case of its own. A further
    // type added there needs a case, or the library would allocate for 8-byte pixels.
    int scalarTypeOf(PixelType type)
    {
        switch (type)
        {
        case PixelType::Byte: return igtl::ImageMessage::TYPE_INT8;
        case PixelType::UByte: return igtl::ImageMessage::TYPE_UINT8;
        case PixelType::Short: return igtl::ImageMessage::TYPE_INT16;
        case PixelType::UShort: return igtl::ImageMessage::TYPE_UINT16;
        case PixelType::Int: return igtl::ImageMessage::TYPE_INT32;
        case PixelType::UInt: return igtl::ImageMessage::TYPE_UINT32;
        case PixelType::Float: return igtl::ImageMessage::TYPE_FLOAT32;
        default: return igtl::ImageMessage::TYPE_FLOAT64;
        }
    }

    // The same image as the library packs it, built only through the library's own setters.
    Bytes libraryPacked(const Shape& shape, const MemImage& image)
    {
        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDeviceName(shape.name.c_str());
        message->SetDimensions(shape.width, shape.height, shape.slices);
        message->SetSpacing(static_cast<float>(shape.spacing.x()), static_cast<float>(shape.spacing.y()),
                            static_cast<float>(shape.spacing.z()));
        message->SetScalarType(scalarTypeOf(shape.type));
        message->SetNumComponents(shape.channels);
        igtl::Matrix4x4 matrix;
        const Eigen::Matrix4d p = pose(shape.rotated);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                matrix[r][c] = static_cast<float>(p(r, c));
        message->SetMatrix(matrix);
        // The pixels are copied below as they lie in memory, so the header has to announce that
        // order. This holds on a little-endian machine and matters for pixels wider than one byte.
        message->SetEndian(igtl::ImageMessage::ENDIAN_LITTLE);
        // The buffer is sized from dimensions, scalar type and components, so all three are set
        // before this call and the pixels copied after it.
        message->AllocateScalars();
        std::memcpy(message->GetScalarPointer(), image.rawPointer(), image.descriptor().byteSize());
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        // 1500 ms gives exactly 1.5 s, but 1700000000.123 is only the nearest double, with steps
        // of about 0.24 microseconds. The low bits of the packed fraction therefore depend on this
        // very division.
        stamp->SetTime(static_cast<double>(shape.timestampMs) / 1000.0);
        message->SetTimeStamp(stamp);
        return packed(*message);
    }

    std::vector<Shape> shapes()
    {
        const Eigen::Vector3d one = Eigen::Vector3d::Ones();
        // The rows include the limits: 65535 and 254 are one below the width and channel count
        // refused further down, and the names include an empty one, one of exactly 20 characters
        // and one that is cut.
        return {
            {"1x1 uint8", PixelType::UByte, 1, 1, 1, 1, "Img", one, 0, false},
            {"odd RGBA uint8", PixelType::UByte, 37, 11, 1, 4, "Video", Eigen::Vector3d(0.3, 0.7, 1), 1500, true},
            {"int8 RGB", PixelType::Byte, 5, 3, 1, 3, "a:b", one, 1700000000123ull, false},
            {"int16 volume", PixelType::Short, 7, 5, 9, 1, "Volume", Eigen::Vector3d(0.5, 0.5, 2.5), 42, true},
            {"uint16 two channels", PixelType::UShort, 33, 2, 3, 2, "TwentyCharactersLong", one, 999, false},
            {"int32, name cut to 20", PixelType::Int, 4, 4, 1, 1, "ANameOfMoreThanTwentyCharacters", one, 1, true},
            {"uint32", PixelType::UInt, 3, 9, 2, 1, "", Eigen::Vector3d(1e-3, 2e3, 7), 123456789, false},
            {"float RGBA", PixelType::Float, 17, 13, 1, 4, "Float", Eigen::Vector3d(0.1, 0.2, 0.3), 5, true},
            {"double volume", PixelType::Double, 6, 6, 6, 1, "Double", one, 86400000, true},
            {"254 channels", PixelType::UByte, 2, 2, 1, 254, "Wide", one, 3, false},
            {"65535 wide", PixelType::UByte, 65535, 1, 1, 1, "Line", one, 4, false},
            {"1080p RGBA", PixelType::UByte, 1920, 1080, 1, 4, "Image", one, 1234, false},
        };
    }

    std::unique_ptr<MemImage> filledImage(const Shape& shape, uint32_t seed)
    {
        ImageDescriptor descriptor(shape.type, shape.width, shape.height, shape.slices, shape.channels);
        // Set before create(), which takes the descriptor. Random bytes may form NaNs in float
        // pixels; that does no harm, as pixels are only copied and compared as bytes.
        descriptor.spacing = shape.spacing;
        std::unique_ptr<MemImage> image = MemImage::create(descriptor);
        const Bytes bytes = randomBytes(descriptor.byteSize(), seed);
        std::memcpy(image->rawPointer(), bytes.data(), bytes.size());
        return image;
    }
}

TEST(IgtlImagePacking, HeadersAndPixelsAreTheLibrarysPackByteForByte)
{
    for (const Shape& shape : shapes())
    {
        SCOPED_TRACE(shape.what);
        const std::unique_ptr<MemImage> image = filledImage(shape, 7);
        ASSERT_TRUE(image);
        const std::optional<Wire::ImagePacket> packet =
            Wire::packImage(*image, shape.name, pose(shape.rotated), shape.timestampMs);
        ASSERT_TRUE(packet);
        // The pixels are sent from the image itself.
        EXPECT_EQ(packet->pixels, image->rawPointer());
        ASSERT_EQ(packet->pixelBytes, image->descriptor().byteSize());
        Bytes ours(packet->headers.begin(), packet->headers.end());
        const auto* pixels = static_cast<const uint8_t*>(packet->pixels);
        ours.insert(ours.end(), pixels, pixels + packet->pixelBytes);
        const Bytes library = libraryPacked(shape, *image);
        // Equal sizes are required first, because the mismatch below reads as many bytes of
        // `library` as `ours` has.
        ASSERT_EQ(ours.size(), library.size());
        // The first differing byte, so that a failure names the field.
        const auto differ = std::mismatch(ours.begin(), ours.end(), library.begin());
        // Bytes 0 to 57 are the message header, 58 to 129 the image header, and pixels follow. A
        // changed body also changes the CRC at bytes 50 to 57, so an index there can point to a
        // difference further on.
        EXPECT_EQ(differ.first, ours.end()) << "first difference at byte " << (differ.first - ours.begin());
    }
}

TEST(IgtlImagePacking, ImagesNoMessageDescribesAreRefused)
{
    std::vector<std::unique_ptr<MemImage>> refused;
    // The scalar types of an IMAGE include no half float.
    refused.push_back(MemImage::create(ImageDescriptor(PixelType::HalfFloat, 2, 2)));
    // Dimensions are 16-bit fields, in which 65536 would wrap to 0.
    refused.push_back(MemImage::create(ImageDescriptor(PixelType::UByte, 65536, 1)));
    // The library keeps one component for 255: what it would send would not be the image.
    refused.push_back(MemImage::create(ImageDescriptor(PixelType::UByte, 1, 1, 1, 255)));
    refused.push_back(MemImage::create(ImageDescriptor(PixelType::UByte, 0, 1)));
    for (const auto& image : refused)
    {
        // Creating the image must succeed, even with width 0, so that the refusal comes from the
        // two functions tested. The widths 2, 65536, 1 and 0 differ, so the one printed tells
        // which image failed.
        ASSERT_TRUE(image);
        EXPECT_FALSE(Wire::imageFitsMessage(*image)) << image->descriptor().width;
        EXPECT_FALSE(Wire::packImage(*image, "Img", Eigen::Matrix4d::Identity(), 0));
    }
}

TEST(IgtlImagePacking, WhatGoesOverTheSocketIsTheLibrarysPack)
{
    RawServer server;
    IGTL::Connection connection("Packing", "127.0.0.1", server.port(), false, true, false);
    ASSERT_TRUE(resolved(connection.openAsync()));
    std::optional<RawPeer> peer = server.accept();
    ASSERT_TRUE(peer && connection.isConnected());

    // All shapes share one connection, and each sends two frames. Both must be read within their
    // round, or the next comparison would get a leftover frame.
    for (const Shape& shape : shapes())
    {
        SCOPED_TRACE(shape.what);
        const std::unique_ptr<MemImage> image = filledImage(shape, 11);
        const Bytes library = libraryPacked(shape, *image);
        // Through a device of the shape's name: the out-stream's own sender and the data device's.
        IGTL::IgtlImageOutStream named(connection, shape.name);
        ASSERT_TRUE(resolved(named.openAsync()) && resolved(named.startAsync()));
        // The peer reads while the message is written: a large one does not fit the socket's buffers.
        auto reading = std::async(std::launch::async, [&] { return peer->readFrame(); });
        EXPECT_TRUE(named.sendImageData(*image, pose(shape.rotated), shape.timestampMs));
        // Waiting here also ends the reading thread's use of `peer` before the second read starts.
        std::optional<Bytes> sent = reading.get();
        ASSERT_TRUE(sent);
        EXPECT_TRUE(*sent == library) << "sizes " << sent->size() << " and " << library.size();

        IGTL::ImageData data(connection, shape.name, false);
        SharedImageSet set;
        // The set needs shared ownership while `image` stays with its unique_ptr, so it gets a
        // clone; sharing the raw pointer would delete the image twice.
        set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(image->clone())));
        set.setMatrix(pose(shape.rotated), 0);
        // A double holds whole milliseconds exactly up to 2^53, so the largest time used,
        // 1700000000123, arrives unchanged.
        set.setTimestamp(static_cast<double>(shape.timestampMs), 0);
        reading = std::async(std::launch::async, [&] { return peer->readFrame(); });
        EXPECT_TRUE(data.sendData(&set));
        sent = reading.get();
        ASSERT_TRUE(sent);
        EXPECT_TRUE(*sent == library) << "sizes " << sent->size() << " and " << library.size();
        resolved(named.closeAsync());
    }
    EXPECT_TRUE(resolved(connection.closeAsync()));
}
