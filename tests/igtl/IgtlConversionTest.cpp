// Conversions between messages and host data, checked against messages the library packs and unpacks.
#include "Stream/igtl/DataConversion.h"

#include "Host/image/MemImage.h"
#include "Host/image/TypedImage.h"
#include "IgtlTestSupport.h"
#include "PeerProcess.h"
#include "Host/testing/TestPaths.h"

#include <igtlMessageHeader.h>
#include <igtl_header.h>
#include <igtl_image.h>
#include <igtlTimeStamp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // What a receiver holds after reading the packed bytes of `message`: a fresh message of the same class,
    // unpacked with the CRC checked.
    template <typename T>
    typename T::Pointer received(const Bytes& bytes)
    {
        // The header has to be unpacked before the message exists, because AllocatePack sizes the
        // body buffer from the body length the header carries. Copying the body before that step
        // would write into a buffer of the wrong size.
        igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
        header->InitPack();
        std::memcpy(header->GetPackPointer(), bytes.data(), IGTL_HEADER_SIZE);
        header->Unpack();
        typename T::Pointer message = T::New();
        message->SetMessageHeader(header);
        message->AllocatePack();
        std::memcpy(message->GetPackBodyPointer(), bytes.data() + IGTL_HEADER_SIZE,
                    bytes.size() - IGTL_HEADER_SIZE);
        // Unpack answers with a bit mask, hence the test of one bit. The check is an EXPECT, so a
        // failed unpack is reported and the message is still returned to the caller.
        EXPECT_TRUE(message->Unpack(1) & igtl::MessageBase::UNPACK_BODY);
        return message;
    }

    // A quarter turn about z plus a translation. The rotation is not symmetric, with -1 at (0,1)
    // and 1 at (1,0), so a transposed matrix shows up in the tests. The translation values are
    // exact in float, so narrowing loses nothing.
    Eigen::Matrix4d poseWithTranslation()
    {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.block<3, 3>(0, 0) << 0, -1, 0, 1, 0, 0, 0, 0, 1;
        pose.col(3).head<3>() << 12.5, -7.25, 3.0;
        return pose;
    }

    // Pixels count up from 1 in memory order: 3 by 2 gives 1 to 6, and 4 by 3 by 2 gives 1 to 24.
    // A moved or swapped pixel therefore changes a value.
    std::unique_ptr<TypedImage<unsigned short>> ushortImage(int width, int height, int slices = 1)
    {
        auto image = std::make_unique<TypedImage<unsigned short>>(width, height, slices);
        std::iota(image->pointer(), image->pointer() + image->descriptor().numElements(), 1);
        return image;
    }
}

TEST(IgtlConversion, PixelTypeTable)
{
    struct Case
    {
        uint32_t host;
        uint32_t igtl;
    };
    // Each pair is checked in both directions, host code to wire type and back, so a new row must
    // hold both ways.
    const Case pairs[] = {{0x1400, 2}, {0x1401, 3}, {0x1402, 4}, {0x1403, 5},
                          {0x1404, 6}, {0x1405, 7}, {0x1406, 10}, {0x140A, 11}};
    for (const Case& c : pairs)
    {
        EXPECT_EQ(IGTL::typeConvertToIGTLink(c.host), c.igtl) << std::hex << c.host;
        // The name is also reachable without the IGTL namespace, and both spellings must give the
        // same answer.
        EXPECT_EQ(typeConvertToIGTLink(c.host), c.igtl);
        // An ASSERT, since the next line dereferences the result and an empty one must not get
        // there.
        ASSERT_TRUE(IGTL::typeConvertToVeltrano(c.igtl)) << c.igtl;
        EXPECT_EQ(static_cast<uint32_t>(*IGTL::typeConvertToVeltrano(c.igtl)), c.host);
    }
    // Host codes without a wire type give 0. The loop below in turn refuses 0 as a wire type, so
    // this answer cannot be converted back into a pixel type by mistake.
    for (uint32_t host : {0x1407u, 0x1408u, 0x1409u, 0x140Bu, 0u})
        EXPECT_EQ(IGTL::typeConvertToIGTLink(host), 0u) << std::hex << host;
    for (uint32_t igtl : {0u, 1u, 8u, 9u, 12u, 13u})
        EXPECT_FALSE(IGTL::typeConvertToVeltrano(igtl)) << igtl;
}

TEST(IgtlConversion, MatricesKeepRowsAndColumns)
{
    const Eigen::Matrix4d pose = poseWithTranslation();
    igtl::Matrix4x4 floats;
    IGTL::mat4ToIgtlMatrix(pose, floats);
    EXPECT_FLOAT_EQ(floats[0][3], 12.5f);
    EXPECT_FLOAT_EQ(floats[1][3], -7.25f);
    EXPECT_FLOAT_EQ(floats[2][3], 3.0f);
    // The sign tells rows from columns: a transposed conversion would put 1 here instead of -1.
    EXPECT_FLOAT_EQ(floats[0][1], -1.0f);
    EXPECT_TRUE(IGTL::igtlMatrixToMat4(floats).isApprox(pose));

    // Through the wire: the bottom row too.
    igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
    message->SetDeviceName("Pose");
    message->SetMatrix(floats);
    // A TRANSFORM body carries the upper three rows, twelve floats, so the bottom row has to be
    // rebuilt on the receiving side.
    igtl::TransformMessage::Pointer back = received<igtl::TransformMessage>(packed(*message));
    const Eigen::Matrix4d result = IGTL::igtlToMatrix(*back);
    EXPECT_TRUE(result.isApprox(pose)) << result;
    // Compared exactly, unlike the rest, because 0 and 1 must come out as set constants and not as
    // rounded values.
    EXPECT_EQ(result.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(IgtlConversion, ImageToMessage)
{
    auto image = ushortImage(3, 2);
    image->setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
    // Twenty-five letters against a device name field of 20 bytes: the conversion must still
    // succeed, with the name cut after the first twenty.
    const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    // The last argument is a time in milliseconds, while the message holds seconds: 1234567 has to
    // read back as 1234.567 below.
    igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, longName, poseWithTranslation(), 1234567);
    ASSERT_TRUE(message);
    const Bytes bytes = packed(*message);
    // The name starts at byte 14, behind a two-byte version and a twelve-byte message type.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 14, 20), longName.substr(0, 20));
    const Bytes body = bodyOf(bytes);
    // Version, components, scalar type, then the endian field: little (2), the order the pixels are in.
    EXPECT_EQ(body[2], 1);
    // The version fills the first two bytes of the body, which puts the component count at index
    // 2, the scalar type at 3 and the endian field at 4.
    EXPECT_EQ(body[3], 5);
    EXPECT_EQ(body[4], 2);
    // Six pixels of two bytes make 12. The ASSERT keeps the memcmp below from reading past a
    // shorter body.
    ASSERT_EQ(body.size(), size_t(IGTL_IMAGE_HEADER_SIZE) + 12);
    EXPECT_EQ(std::memcmp(body.data() + IGTL_IMAGE_HEADER_SIZE, image->pointer(), 12), 0);

    igtl::ImageMessage::Pointer back = received<igtl::ImageMessage>(bytes);
    igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
    back->GetTimeStamp(stamp);
    EXPECT_NEAR(stamp->GetTimeStamp(), 1234.567, 1e-6);
    float spacing[3];
    back->GetSpacing(spacing);
    EXPECT_FLOAT_EQ(spacing[1], 0.25f);
    igtl::Matrix4x4 matrix;
    back->GetMatrix(matrix);
    EXPECT_NEAR(matrix[0][3], 12.5, 1e-4);
    // Row 1, column 0 is 1 in the pose and would be -1 if the rotation came back transposed.
    EXPECT_NEAR(matrix[1][0], 1.0, 1e-6);
}

// An independent reader that honours the endian field gets the values we sent, not byte-swapped ones.
TEST(IgtlConversion, PythonReaderHonouringTheEndianFieldReadsTheValuesBack)
{
    auto image = ushortImage(3, 2);
    igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "Endian", Eigen::Matrix4d::Identity(), 0);
    ASSERT_TRUE(message);
    const Bytes bytes = packed(*message);
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char digits[3];
    for (uint8_t byte : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    PeerProcess reader(PeerProcess::python(sourcePath("tests/igtl/peers/image_reader.py")));
    ASSERT_TRUE(reader.started()) << reader.startError();
    ASSERT_TRUE(reader.writeLine(hex));
    // Closing the pipe tells the reader that no more input follows, so it need not wait for
    // another line.
    reader.closeInput();
    std::vector<std::string> lines;
    // The output is read to its end before waiting for the exit, so the reader cannot be stuck on
    // a full pipe while the test waits for it.
    while (std::optional<std::string> line = reader.readLine())
        lines.push_back(*line);
    EXPECT_EQ(reader.waitForExit(), 0);
    // A reader that swapped the bytes would print 256 for the first pixel, since 0x0001 becomes
    // 0x0100.
    const std::vector<std::string> expected{"endian=2", "scalar=5", "size=3,2,1", "pixels=1,2,3,4,5,6"};
    EXPECT_EQ(lines, expected);
}

TEST(IgtlConversion, ImagesAMessageCannotDescribeAreRefused)
{
    struct Case
    {
        const char* what;
        ImageDescriptor descriptor;
    };
    // Each case breaks one limit: a pixel type without a wire type, a width one above what a
    // 16-bit field holds, and a channel count one above what an 8-bit field holds.
    const Case cases[] = {
        {"half float", ImageDescriptor(PixelType::HalfFloat, 2, 2)},
        {"width above 65535", ImageDescriptor(PixelType::UByte, 65536, 1)},
        {"256 channels", ImageDescriptor(PixelType::UByte, 1, 1, 1, 256)},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<MemImage> image = MemImage::create(c.descriptor);
        // The host image itself must be valid, so that the refusal below comes from the
        // conversion.
        ASSERT_TRUE(image) << c.what;
        EXPECT_FALSE(IGTL::imageToIgtl(*image, "Dev", Eigen::Matrix4d::Identity(), 0)) << c.what;
    }
    // Pixels above the receivers' cap, laid over no real buffer: refused before anything is read.
    static char one = 0;
    // Both sides fit their 16-bit fields, so the total is what gets refused: 65535 x 65535 pixels
    // of 8 bytes are about 34 GB. The borrowed pointer avoids allocating them, but reading past
    // the single byte would be out of bounds.
    std::unique_ptr<MemImage> huge =
        MemImage::create(ImageDescriptor(PixelType::Double, 65535, 65535, 1), &one, MemImage::BORROWED);
    ASSERT_TRUE(huge);
    EXPECT_FALSE(IGTL::imageToIgtl(*huge, "Dev", Eigen::Matrix4d::Identity(), 0));
}

TEST(IgtlConversion, ReceivedImageHasSpacingAndPixelsWhateverTheOrientation)
{
    // Three different sizes, so that swapped dimensions fail. The 24 pixels take the 48 bytes
    // compared at the end.
    auto image = ushortImage(4, 3, 2);
    image->setSpacing(Eigen::Vector3d(1.5, 2.5, 3.5), true);
    // The eval() turns Eigen's identity expression into a real matrix, as both entries of the list
    // must have the same type.
    for (const Eigen::Matrix4d& pose : {Eigen::Matrix4d::Identity().eval(), poseWithTranslation()})
    {
        igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "Img", pose, 0);
        ASSERT_TRUE(message);
        igtl::ImageMessage::Pointer back = received<igtl::ImageMessage>(packed(*message));
        std::shared_ptr<MemImage> result = IGTL::msgToMemImageMap(*back);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->type(), PixelType::UShort);
        EXPECT_EQ(result->width(), 4);
        EXPECT_EQ(result->height(), 3);
        EXPECT_EQ(result->slices(), 2);
        // The same spacing is expected under the identity and under the rotated pose, so neither
        // rotation nor translation may leak into it.
        EXPECT_EQ(result->spacing(), Eigen::Vector3d(1.5, 2.5, 3.5));
        EXPECT_TRUE(result->descriptor().isMetric);
        // A copy of its own: valid after the message is gone.
        back = nullptr;
        EXPECT_EQ(std::memcmp(result->rawPointer(), image->pointer(), 48), 0);
    }
}

TEST(IgtlConversion, ReceivedImagesThatDoNotDescribeTheirBodyAreRefused)
{
    struct Case
    {
        const char* what;
        int dims[3];
        int subDims[3];
        int subOffset[3];
        int scalarType;
    };
    // In the first two cases the header promises more than the body holds: 64 x 64 x 10 against
    // one slice, a tenth of the pixels. Sizing a copy by the dimensions would read beyond the
    // body.
    const Case cases[] = {
        {"sub-volume of one slice", {64, 64, 10}, {64, 64, 1}, {0, 0, 0}, 5},
        {"offset sub-volume", {8, 8, 2}, {8, 8, 1}, {0, 0, 1}, 5},
        {"zero dimension", {0, 8, 1}, {0, 8, 1}, {0, 0, 0}, 3},
        {"scalar type 9", {4, 4, 1}, {4, 4, 1}, {0, 0, 0}, 9},
        {"scalar type 8", {4, 4, 1}, {4, 4, 1}, {0, 0, 0}, 8},
    };
    for (const Case& c : cases)
    {
        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDeviceName("Img");
        int dims[3] = {c.dims[0], c.dims[1], c.dims[2]};
        int subDims[3] = {c.subDims[0], c.subDims[1], c.subDims[2]};
        int subOffset[3] = {c.subOffset[0], c.subOffset[1], c.subOffset[2]};
        // Dimensions come first: setting them resets the sub-volume to the full image, and
        // SetSubVolume is checked against them.
        message->SetDimensions(dims);
        message->SetSubVolume(subDims, subOffset);
        // Types 8 and 9 are packed as type 3 so that the library can size the body; the real value
        // is written into the packed bytes afterwards.
        message->SetScalarType(c.scalarType == 9 || c.scalarType == 8 ? 3 : c.scalarType);
        message->AllocateScalars();
        Bytes bytes = packed(*message);
        if (c.scalarType == 9 || c.scalarType == 8)
        {
            // The library sizes pixels by a table that has no such types: write the field, then the CRC again.
            Bytes body = bodyOf(bytes);
            body[3] = static_cast<uint8_t>(c.scalarType);
            // With a matching CRC the message passes the unpack check in received(), which leaves
            // the scalar type as the reason for the refusal.
            bytes = frame("IMAGE", "Img", body);
        }
        igtl::ImageMessage::Pointer back = received<igtl::ImageMessage>(bytes);
        EXPECT_FALSE(IGTL::msgToMemImageMap(*back)) << c.what;
    }
}

TEST(IgtlConversion, TrackingDataToInstruments)
{
    struct Case
    {
        double seconds;
        uint64_t milliseconds;
    };
    // The name field of a tracking element has 20 bytes. Nineteen letters leave room for a
    // terminator and twenty leave none, yet both must come back whole.
    const std::string name19 = "ABCDEFGHIJKLMNOPQRS";
    const std::string name20 = "ABCDEFGHIJKLMNOPQRST";
    // Times are rounded to the nearest millisecond: 1000.4 gives 1000 and 1000.6 gives 1001, where
    // cutting off would give 1000 twice.
    for (const Case& c : {Case{1.0004, 1000}, Case{1.0006, 1001}})
    {
        igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
        message->SetDeviceName("Tracker");
        const std::string names[] = {name19, name20, "x"};
        for (int i = 0; i < 3; ++i)
        {
            igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
            element->SetName(names[i].c_str());
            igtl::Matrix4x4 matrix;
            igtl::IdentityMatrix(matrix);
            // Each element gets its own x offset, 1 to 3, so that a matrix attached to the wrong
            // instrument is noticed.
            matrix[0][3] = static_cast<float>(i + 1);
            element->SetMatrix(matrix);
            message->AddTrackingDataElement(element);
        }
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        stamp->SetTime(c.seconds);
        message->SetTimeStamp(stamp);
        igtl::TrackingDataMessage::Pointer back = received<igtl::TrackingDataMessage>(packed(*message));
        const std::vector<TrackingInstrument> instruments = IGTL::igtlToInstruments(*back);
        ASSERT_EQ(instruments.size(), 3u);
        for (int i = 0; i < 3; ++i)
        {
            const TrackingInstrument& instrument = instruments[static_cast<size_t>(i)];
            // The id comes from the position in the message and not from the name, so a sender
            // that reorders its elements changes the ids.
            EXPECT_EQ(instrument.id.ID(), "igtl-" + std::to_string(i));
            EXPECT_EQ(instrument.id.modelNumber(), "");
            EXPECT_EQ(instrument.id.name(), names[i]);
            // A tracking element carries no quality, status or active flag, so these are fixed
            // values set by the conversion.
            EXPECT_EQ(instrument.quality, 1.0);
            EXPECT_EQ(instrument.status, 0);
            EXPECT_TRUE(instrument.active);
            EXPECT_EQ(instrument.timestamp, c.milliseconds) << c.seconds;
            EXPECT_DOUBLE_EQ(instrument.matrix(0, 3), i + 1.0);
            EXPECT_EQ(instrument.matrix.row(3), Eigen::RowVector4d(0, 0, 0, 1));
        }
    }
}

TEST(IgtlConversion, HostImageAdditions)
{
    auto a = ushortImage(3, 2);
    auto b = std::make_unique<TypedImage<unsigned short>>(3, 2);
    EXPECT_TRUE(Image::compatible(*a, *b, false, false, false));
    b->setSpacing(Eigen::Vector3d(2, 1, 1), false);
    EXPECT_FALSE(Image::compatible(*a, *b, false, false, false));
    // With the last flag set, the spacing difference made above no longer counts.
    EXPECT_TRUE(Image::compatible(*a, *b, false, false, true));
    // Six pixels again, but in another shape: an equal pixel count is not enough.
    TypedImage<unsigned short> other(2, 3);
    EXPECT_FALSE(Image::compatible(*a, other, false, false, false));
    TypedImage<short> signedImage(3, 2);
    EXPECT_FALSE(Image::compatible(*a, signedImage, false, false, false));

    EXPECT_TRUE(b->copyFrom(*a));
    EXPECT_EQ(b->pointer()[5], 6);
    // The copy takes the spacing along with the pixels and replaces the (2, 1, 1) set above.
    EXPECT_EQ(b->spacing(), a->spacing());
    // Same size but another pixel type: the copy is refused and not converted.
    EXPECT_FALSE(signedImage.copyFrom(*a));

    unsigned short buffer[6] = {9, 8, 7, 6, 5, 4};
    std::unique_ptr<MemImage> view =
        MemImage::create(ImageDescriptor(PixelType::UShort, 3, 2), buffer, MemImage::BORROWED);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rawPointer(), buffer);
    std::unique_ptr<MemImage> copy = view->clone();
    // Written after the clone was made: the borrowed view shares this buffer, while the clone must
    // still hold 9.
    buffer[0] = 0;
    EXPECT_EQ(static_cast<unsigned short*>(copy->rawPointer())[0], 9);
    EXPECT_FALSE(MemImage::create(ImageDescriptor(PixelType::UShort, 3, 2), nullptr, MemImage::BORROWED));
}
