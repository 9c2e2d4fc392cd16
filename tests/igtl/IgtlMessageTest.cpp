// Message types, the tracking message and the frame reader's header handling, on bytes packed by the library
// or built by hand.
#include "Stream/igtl/TypeFactory.h"

#include "IgtlTestSupport.h"
#include "Stream/igtl/FrameReader_p.h"
#include "Stream/igtl/Names.h"
#include "Stream/igtl/SupportedTypes.h"
#include "Stream/igtl/TrackingMessage.h"
#include "Stream/igtl/Wire_p.h"

#include <igtlImageMessage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Veltrano::IGTL::Wire::FrameReader;

namespace
{
    // Feeds the bytes in pieces of `chunk` bytes and returns every event other than None.
    std::vector<FrameReader::Event> feed(FrameReader& reader, const Bytes& bytes, size_t chunk = 7)
    {
        std::vector<FrameReader::Event> events;
        size_t at = 0;
        while (at < bytes.size() && reader.space() > 0)
        {
            const size_t count = std::min({chunk, reader.space(), bytes.size() - at});
            std::memcpy(reader.buffer(), bytes.data() + at, count);
            at += count;
            const FrameReader::Event event = reader.advance(count);
            if (event != FrameReader::Event::None)
                events.push_back(event);
        }
        return events;
    }

    FrameReader::Creator registeredTypes()
    {
        return [](const FrameReader::Header& header) { return IGTL::TypeFactory::getInstance().create(header.type); };
    }

    float translationX(igtl::MessageBase* message)
    {
        igtl::Matrix4x4 matrix;
        dynamic_cast<igtl::TransformMessage&>(*message).GetMatrix(matrix);
        return matrix[0][3];
    }

    float bigEndianFloatAt(const Bytes& bytes, size_t offset)
    {
        const uint32_t bits = IGTL::Wire::readBigEndian32(bytes.data() + offset);
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    }
}

TEST(IgtlTypes, RegistersTheSixTypesInOrderWithFreshObjects)
{
    const std::vector<std::string> expected{"SENSOR", "IMAGE", "TRACKING_VLO", "TRANSFORM", "TDATA", "POLYDATA"};
    EXPECT_EQ(IGTL::TypeFactory::getInstance().supportedIgtlTypes(), expected);
    EXPECT_EQ(IGTL::SupportedTypes::listSupported(), expected);
    for (const std::string& type : expected)
    {
        SCOPED_TRACE(type);
        const igtl::MessageBase::Pointer first = IGTL::TypeFactory::getInstance().create(type);
        const igtl::MessageBase::Pointer second = IGTL::TypeFactory::getInstance().create(type);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.GetPointer(), second.GetPointer());
    }
    EXPECT_STREQ(IGTL::TypeFactory::getInstance().create("TRACKING_VLO")->GetNameOfClass(), "TrackingMessage");
    for (const std::string& absent : {IGTL::TypeStatus, IGTL::TypeUnknown})
    {
        EXPECT_EQ(IGTL::TypeFactory::getInstance().creator(absent), nullptr) << absent;
        EXPECT_FALSE(IGTL::TypeFactory::getInstance().create(absent)) << absent;
    }
}

TEST(IgtlTypes, DuplicateRegistrationIsLoggedAndKeepsTheFirst)
{
    LogWaiter log;
    IGTL::TypeFactory::getInstance().registerIgtlType<igtl::TransformMessage, true>(IGTL::TypeTrackingVlo);
    EXPECT_EQ(log.count(4, "", "The selected IGTLINK type was already registered"), 1u);
    EXPECT_EQ(IGTL::TypeFactory::getInstance().supportedIgtlTypes().size(), 6u);
    EXPECT_STREQ(IGTL::TypeFactory::getInstance().create("TRACKING_VLO")->GetNameOfClass(), "TrackingMessage");
}

TEST(IgtlTrackingMessage, NewMessageCarriesNaNQualityAndA52ByteBody)
{
    IGTL::TrackingMessage::Pointer message = IGTL::TrackingMessage::New();
    uint32_t bits;
    std::memcpy(&bits, &message->quality, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
    EXPECT_EQ(message->GetPackBodySize(), 52);
    EXPECT_STREQ(message->GetNameOfClass(), "TrackingMessage");

    const Bytes bytes = packed(*message);
    ASSERT_EQ(bytes.size(), 58u + 52u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 2, 12), "TRACKING_VLO");
    EXPECT_EQ(IGTL::Wire::readRawHeader(bytes.data()).bodySize, 52u);
    // The base's initial matrix is the identity.
    EXPECT_EQ(bigEndianFloatAt(bytes, 58 + 0), 1.0f);
    EXPECT_EQ(bigEndianFloatAt(bytes, 58 + 16), 1.0f);
    EXPECT_EQ(bigEndianFloatAt(bytes, 58 + 36), 0.0f);
    uint32_t quality;
    std::memcpy(&quality, bytes.data() + 58 + 48, 4);
    EXPECT_EQ(quality, 0x7FC00000u);
}

TEST(IgtlTrackingMessage, PacksPoseBigEndianAndQualityAsIs)
{
    IGTL::TrackingMessage::Pointer message = IGTL::TrackingMessage::New();
    igtl::Matrix4x4 matrix;
    igtl::IdentityMatrix(matrix);
    matrix[0][3] = 10.0f;
    matrix[1][3] = 20.0f;
    matrix[2][3] = 30.0f;
    matrix[1][0] = 0.25f;
    message->SetMatrix(matrix);
    message->quality = 0.5f;
    const Bytes bytes = packed(*message);
    const size_t body = 58;
    EXPECT_EQ(bigEndianFloatAt(bytes, body + 36), 10.0f);
    EXPECT_EQ(bigEndianFloatAt(bytes, body + 40), 20.0f);
    EXPECT_EQ(bigEndianFloatAt(bytes, body + 44), 30.0f);
    EXPECT_EQ(bigEndianFloatAt(bytes, body + 4), 0.25f);  // R21 = matrix[1][0]
    const Bytes quality(bytes.begin() + body + 48, bytes.end());
    EXPECT_EQ(quality, (Bytes{0x00, 0x00, 0x00, 0x3F}));
}

TEST(IgtlTrackingMessage, ReadsATransformBodyWithQualityAndRefusesAShortBody)
{
    const Bytes transform = transformFrame("Probe", 42.0f);
    Bytes body = bodyOf(transform);
    const float quality = 0.75f;
    body.insert(body.end(), reinterpret_cast<const uint8_t*>(&quality),
                reinterpret_cast<const uint8_t*>(&quality) + 4);

    FrameReader reader(true, registeredTypes());
    ASSERT_EQ(feed(reader, frame("TRACKING_VLO", "Probe", body)), std::vector<FrameReader::Event>{FrameReader::Event::Message});
    auto* tracking = dynamic_cast<IGTL::TrackingMessage*>(reader.message().GetPointer());
    ASSERT_NE(tracking, nullptr);
    igtl::Matrix4x4 matrix;
    tracking->GetMatrix(matrix);
    EXPECT_EQ(matrix[0][3], 42.0f);
    EXPECT_EQ(matrix[0][0], 1.0f);
    EXPECT_EQ(matrix[3][0], 0.0f);
    EXPECT_EQ(matrix[3][3], 1.0f);
    EXPECT_EQ(tracking->quality, 0.75f);

    // The 48 bytes of a TRANSFORM are not enough for a TRACKING_VLO: refused before the library reads 52.
    FrameReader shortReader(false, registeredTypes());
    EXPECT_EQ(feed(shortReader, frame("TRACKING_VLO", "Probe", bodyOf(transform))),
              std::vector<FrameReader::Event>{FrameReader::Event::Refused});
}

// The header fields the reader takes raw (version, 64-bit size) and from the library (type, name), and the
// version-2 framing.
TEST(IgtlFrameReader, HeaderTable)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
        bool crc;
        std::vector<FrameReader::Event> events;
        uint64_t bodySize;
        std::string type;
        std::string deviceName;
        float x;
    };
    const Bytes transform = transformFrame("Tracker", 5.0f);
    Bytes v2Corrupt = version2Frame("TRANSFORM", "Tracker", bodyOf(transform), {{"a", "1"}});
    v2Corrupt.back() ^= 0x01;  // a metadata byte: only the CRC over the whole body sees it
    const std::vector<Row> rows{
        {"library-packed size", transform, true, {FrameReader::Event::Message}, 48, "TRANSFORM", "Tracker", 5.0f},
        {"size 2^40 at bytes 42-49", header(1, "TRANSFORM", "Big", uint64_t(1) << 40), false,
         {FrameReader::Event::Oversized}, uint64_t(1) << 40, "TRANSFORM", "Big", 0.0f},
        {"12-byte type, 20-byte name", frame("TRACKING_VLO", "ABCDEFGHIJKLMNOPQRST", Bytes(52, 0)), true,
         {FrameReader::Event::Message}, 52, "TRACKING_VLO", "ABCDEFGHIJKLMNOPQRST", 0.0f},
        {"version 2 without metadata", version2Frame("TRANSFORM", "Tracker", bodyOf(transform), {}), true,
         {FrameReader::Event::Message}, 60, "TRANSFORM", "Tracker", 5.0f},
        {"version 2 with three entries",
         version2Frame("TRANSFORM", "Tracker", bodyOf(transform), {{"Units", "mm"}, {"Status", "OK"}, {"Q", "0.9"}}),
         true, {FrameReader::Event::Message}, 60 + 2 + 3 * 8 + 5 + 2 + 6 + 2 + 1 + 3, "TRANSFORM", "Tracker", 5.0f},
        {"version 2 with a damaged CRC", v2Corrupt, true, {FrameReader::Event::Refused}, 60 + 2 + 8 + 2, "TRANSFORM",
         "Tracker", 0.0f},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FrameReader reader(row.crc, registeredTypes());
        EXPECT_EQ(feed(reader, row.bytes), row.events);
        EXPECT_EQ(reader.header().bodySize, row.bodySize);
        EXPECT_EQ(reader.header().type, row.type);
        EXPECT_EQ(reader.header().deviceName, row.deviceName);
        if (row.events.back() == FrameReader::Event::Message && row.type == "TRANSFORM")
        {
            EXPECT_EQ(translationX(reader.message().GetPointer()), row.x);
        }
    }
}

TEST(IgtlFrameReader, KeepsPartialPiecesAcrossCallsAndRefusesOtherProtocols)
{
    FrameReader reader(true, registeredTypes());
    const Bytes two = concat({transformFrame("A", 1.0f), trackingDataFrame("B")});
    // One byte at a time: every split of header and body is completed, nothing is dropped.
    EXPECT_EQ(feed(reader, two, 1),
              (std::vector<FrameReader::Event>{FrameReader::Event::Message, FrameReader::Event::Message}));
    EXPECT_EQ(reader.header().type, "TDATA");

    FrameReader http(false, registeredTypes());
    EXPECT_EQ(feed(http, Bytes{'G', 'E', 'T', ' '}), std::vector<FrameReader::Event>{FrameReader::Event::Corrupt});
    EXPECT_EQ(http.space(), 0u);
}

// Every registered type as the library packs it passes the body checks and unpacks, whole or in pieces.
TEST(IgtlFrameReader, LibraryPackedMessagesOfEveryTypePass)
{
    const auto samples = libraryPackedSamples();
    ASSERT_EQ(samples.size(), 6u);
    for (size_t chunk : {size_t(1), size_t(13), size_t(1) << 20})
    {
        for (const auto& [type, bytes] : samples)
        {
            SCOPED_TRACE(type + " in pieces of " + std::to_string(chunk));
            FrameReader reader(true, registeredTypes());
            EXPECT_EQ(feed(reader, bytes, chunk), std::vector<FrameReader::Event>{FrameReader::Event::Message});
            EXPECT_EQ(reader.header().type, type);
            EXPECT_TRUE(IGTL::Wire::checkBody(type, bytes.data() + 58, bytes.size() - 58));
        }
    }
}

namespace
{
    // A packed 1000 x 700 uint8 IMAGE (700,000 pixel bytes) whose pixels hold a pattern of the seed.
    Bytes largeImage(uint8_t seed)
    {
        igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
        image->SetDeviceName("Large");
        image->SetDimensions(1000, 700, 1);
        image->SetScalarTypeToUint8();
        image->AllocateScalars();
        auto* pixels = static_cast<uint8_t*>(image->GetScalarPointer());
        for (int i = 0; i < image->GetImageSize(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 31 + seed);
        return packed(*image);
    }

    bool pixelsMatch(igtl::MessageBase* message, uint8_t seed)
    {
        auto* image = dynamic_cast<igtl::ImageMessage*>(message);
        if (!image || image->GetImageSize() != 1000 * 700)
            return false;
        const auto* pixels = static_cast<const uint8_t*>(image->GetScalarPointer());
        for (int i = 0; i < image->GetImageSize(); ++i)
            if (pixels[i] != static_cast<uint8_t>(i * 31 + seed))
                return false;
        return true;
    }
}

// A body's buffer grows with the bytes that come, never to the announced size at once; a large body still
// arrives whole across the steps, in either version, and so do the messages after it (a second version-1 body
// of that size straight into its message, a version-2 one into the buffer kept).
TEST(IgtlFrameReader, LargeBodiesGrowWithWhatCameAndArriveIntact)
{
    for (uint16_t version : {uint16_t(1), uint16_t(2)})
    {
        SCOPED_TRACE("version " + std::to_string(version));
        const auto asVersion = [version](const Bytes& bytes) {
            return version == 1 ? bytes : version2Frame(headerType(bytes), headerName(bytes), bodyOf(bytes), {{"k", "v"}});
        };
        const Bytes first = asVersion(largeImage(1));
        const Bytes second = asVersion(largeImage(2));
        FrameReader reader(true, registeredTypes());
        IGTL::Wire::resetLargestBodyBuffer();

        // The header alone: the body's 700 KB are announced, one step of room is made.
        EXPECT_EQ(feed(reader, Bytes(first.begin(), first.begin() + 58), 58), std::vector<FrameReader::Event>{});
        EXPECT_LE(reader.space(), 64u * 1024u);
        EXPECT_LE(IGTL::Wire::largestBodyBuffer(), 64u * 1024u);
        ASSERT_EQ(feed(reader, Bytes(first.begin() + 58, first.end()), 100003),
                  std::vector<FrameReader::Event>{FrameReader::Event::Message});
        EXPECT_TRUE(pixelsMatch(reader.message().GetPointer(), 1));
        EXPECT_EQ(IGTL::Wire::largestBodyBuffer(), first.size() - 58) << "the last step stops at the body's size";

        ASSERT_EQ(feed(reader, concat({transformFrame("Small", 3.0f), second}), 65536),
                  (std::vector<FrameReader::Event>{FrameReader::Event::Message, FrameReader::Event::Message}));
        EXPECT_TRUE(pixelsMatch(reader.message().GetPointer(), 2));
    }
}

// Only a size the link has delivered whole before is given room at once: after a 700 KB body, a version-1
// header announcing the largest body taken gets one step of room, one announcing 700 KB the whole.
TEST(IgtlFrameReader, OnlyASizeDeliveredBeforeGetsItsRoomAtOnce)
{
    const Bytes image = largeImage(3);
    const uint64_t body = image.size() - 58;
    FrameReader reader(true, registeredTypes());
    ASSERT_EQ(feed(reader, image, 65536), std::vector<FrameReader::Event>{FrameReader::Event::Message});

    ASSERT_EQ(feed(reader, header(1, "IMAGE", "Big", IGTL::Wire::kBodyCap), 58), std::vector<FrameReader::Event>{});
    EXPECT_LE(reader.space(), 64u * 1024u);

    FrameReader again(true, registeredTypes());
    ASSERT_EQ(feed(again, image, 65536), std::vector<FrameReader::Event>{FrameReader::Event::Message});
    ASSERT_EQ(feed(again, Bytes(image.begin(), image.begin() + 58), 58), std::vector<FrameReader::Event>{});
    EXPECT_EQ(again.space(), body);
    ASSERT_EQ(feed(again, Bytes(image.begin() + 58, image.end()), 100003),
              std::vector<FrameReader::Event>{FrameReader::Event::Message});
    EXPECT_TRUE(pixelsMatch(again.message().GetPointer(), 3));
}

// Large messages reuse the buffers of earlier ones of their size, in either version, but never a message that
// someone still holds (a frame's pixels may be its buffer): that one keeps its content. What is kept goes once
// the link idles, and is never more than the bodies that came whole.
TEST(IgtlFrameReader, LargeMessagesReuseBuffersNoOneHoldsAndLetThemGoWhenIdle)
{
    for (uint16_t version : {uint16_t(1), uint16_t(2)})
    {
        SCOPED_TRACE("version " + std::to_string(version));
        const auto image = [version](uint8_t seed) {
            const Bytes bytes = largeImage(seed);
            return version == 1 ? bytes : version2Frame(headerType(bytes), headerName(bytes), bodyOf(bytes), {{"k", "v"}});
        };
        const uint64_t body = largeImage(0).size() - 58;
        FrameReader reader(true, registeredTypes());
        const auto next = [&](uint8_t seed) {
            EXPECT_EQ(feed(reader, image(seed), 65536), std::vector<FrameReader::Event>{FrameReader::Event::Message});
            EXPECT_TRUE(pixelsMatch(reader.message().GetPointer(), seed));
            return reader.message();
        };
        igtl::MessageBase* first = next(1).GetPointer();
        const void* firstBuffer = first->GetPackPointer();
        // Nothing holds the first any more: the second goes into it.
        EXPECT_EQ(next(2).GetPointer(), first);
        EXPECT_EQ(reader.message()->GetPackPointer(), firstBuffer);

        igtl::MessageBase::Pointer held = reader.message();
        const igtl::MessageBase::Pointer third = next(3);
        EXPECT_NE(third.GetPointer(), held.GetPointer());
        EXPECT_TRUE(pixelsMatch(held.GetPointer(), 2)) << "a held message was written over";
        held = nullptr;
        // The first is free again and takes the fourth; the third is still held.
        EXPECT_EQ(next(4).GetPointer(), first);
        EXPECT_TRUE(pixelsMatch(third.GetPointer(), 3));
        EXPECT_LE(reader.keptBytes(), 3 * body);

        // Between messages and idle for a while: nothing is kept.
        reader.releaseIfIdle(std::chrono::steady_clock::now() + FrameReader::kIdleRelease);
        EXPECT_EQ(reader.keptBytes(), 0u);
        next(5);
    }
}

// A large version-2 body whose content may go straight into a kept message is still checked as a whole: a damaged
// CRC, an extended header longer than 12 bytes and metadata larger than the body each take their way and end as
// they do on the first message, and the message after each arrives intact.
TEST(IgtlFrameReader, LargeVersion2BodiesAreCheckedWhicheverWayTheyGo)
{
    const auto version2 = [&](uint8_t seed) {
        return version2Frame("IMAGE", "Large", bodyOf(largeImage(seed)), {{"Units", "mm"}});
    };
    // The body with its header's CRC made for the changed bytes.
    const auto reframed = [](Bytes body) { return frame("IMAGE", "Large", body, 2); };
    Bytes damaged = version2(9);
    damaged[58 + 12 + 72 + 5] ^= 0x01;
    Bytes longExtended = bodyOf(version2(9));
    longExtended.insert(longExtended.begin() + 12, {0, 0, 0, 0});
    IGTL::Wire::writeBigEndian16(longExtended.data(), 16);
    Bytes bigMetadata = bodyOf(version2(9));
    IGTL::Wire::writeBigEndian32(bigMetadata.data() + 4, static_cast<uint32_t>(bigMetadata.size()));
    struct Row
    {
        const char* name;
        Bytes bytes;
        FrameReader::Event event;
        uint8_t seed;  // the pixels of a Message
    };
    const std::vector<Row> rows{
        {"damaged pixel byte", damaged, FrameReader::Event::Refused, 0},
        {"extended header of 16 bytes", reframed(longExtended), FrameReader::Event::Message, 9},
        {"metadata larger than the body", reframed(bigMetadata), FrameReader::Event::Refused, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FrameReader reader(true, registeredTypes());
        ASSERT_EQ(feed(reader, concat({version2(1), version2(2)}), 65536),
                  (std::vector<FrameReader::Event>{FrameReader::Event::Message, FrameReader::Event::Message}));
        EXPECT_EQ(feed(reader, row.bytes, 65536), std::vector<FrameReader::Event>{row.event});
        if (row.event == FrameReader::Event::Message)
        {
            EXPECT_TRUE(pixelsMatch(reader.message().GetPointer(), row.seed));
        }
        ASSERT_EQ(feed(reader, version2(3), 65536), std::vector<FrameReader::Event>{FrameReader::Event::Message});
        EXPECT_TRUE(pixelsMatch(reader.message().GetPointer(), 3));
    }
}
