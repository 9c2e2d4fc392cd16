// The image stream, the image out-stream and the image data device over a raw peer on 127.0.0.1. The data
// device appends on the GUI thread, so the tests run a QCoreApplication and spin its event loop.
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/IgtlImageStream.h"
#include "Stream/igtl/ImageData.h"

#include "Host/image/TypedImage.h"
#include "Host/thread/MainThread.h"
#include "IgtlGuiTestSupport.h"
#include "IgtlTestSupport.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/igtl/DataConversion.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <igtl_image.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    // A uint16 image whose elements count up from `first`.
    std::unique_ptr<TypedImage<unsigned short>> image(int width, int height, unsigned short first,
                                                      Eigen::Vector3d spacing = Eigen::Vector3d::Ones())
    {
        auto result = std::make_unique<TypedImage<unsigned short>>(width, height);
        for (size_t i = 0; i < result->descriptor().numElements(); ++i)
            result->pointer()[i] = static_cast<unsigned short>(first + i);
        result->setSpacing(spacing, true);
        return result;
    }

    Bytes imageFrame(const std::string& name, const MemImage& pixels, uint64_t timestampMs = 0)
    {
        igtl::ImageMessage::Pointer message =
            IGTL::imageToIgtl(pixels, name, Eigen::Matrix4d::Identity(), timestampMs);
        return packed(*message);
    }

    unsigned short firstElement(const MemImage& image)
    {
        return static_cast<const unsigned short*>(image.rawPointer())[0];
    }

    using Frames = StreamFrames<ImageStreamData>;

}

TEST(IgtlImageStream, WhichMessagesBecomeFrames)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlImageStream stream(&link.connection, "Img");
    Frames frames(stream);
    Handled handled(link.connection);

    // Not open: the handler is not installed.
    ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(2, 2, 1))));
    ASSERT_TRUE(handled.event.waitForCount(1));
    ASSERT_TRUE(resolved(stream.startAsync()));

    Bytes subVolume;
    {
        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDeviceName("Img");
        message->SetDimensions(64, 64, 10);
        message->SetSubVolume(64, 64, 1, 0, 0, 0);
        message->SetScalarType(5);
        message->AllocateScalars();
        subVolume = packed(*message);
    }
    Bytes type9 = bodyOf(imageFrame("Img", *image(2, 2, 1)));
    type9[3] = 9;

    struct Case
    {
        const char* what;
        Bytes bytes;
        bool frame;
    };
    const std::vector<Case> cases = {
        {"exact name", imageFrame("Img", *image(3, 2, 10, Eigen::Vector3d(1, 2, 3)), 1500), true},
        {"other case", imageFrame("img", *image(3, 2, 20)), false},
        {"extra characters", imageFrame("Img2", *image(3, 2, 30)), false},
        {"TRANSFORM of the name", transformFrame("Img", 1.0f), false},
        {"sub-volume", subVolume, false},
        {"scalar type 9", frame("IMAGE", "Img", type9), false},
        {"compatible", imageFrame("Img", *image(3, 2, 40, Eigen::Vector3d(1, 2, 3)), 2999), true},
        {"another size", imageFrame("Img", *image(4, 1, 50)), true},
        {"sub-name", imageFrame("Img:x", *image(4, 1, 60)), true},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(link.peer->write(c.bytes)) << c.what;
    ASSERT_TRUE(frames.arrived.waitForCount(4));
    // The connection refuses the scalar type 9 body itself: it never reaches the slots.
    const int dispatched = 1 + static_cast<int>(cases.size()) - 1;
    ASSERT_TRUE(handled.event.waitForCount(dispatched));
    const auto all = frames.all();
    ASSERT_EQ(all.size(), 4u);

    const unsigned short firsts[] = {10, 40, 50, 60};
    // The header's time in whole milliseconds, truncated (1.5 s travels as 1.49999... s).
    const uint64_t stamps[] = {static_cast<uint64_t>(headerSeconds(cases[0].bytes) * 1000.0),
                               static_cast<uint64_t>(headerSeconds(cases[6].bytes) * 1000.0), 0, 0};
    EXPECT_NEAR(static_cast<double>(stamps[0]), 1500.0, 1.0);
    for (size_t i = 0; i < all.size(); ++i)
    {
        ASSERT_EQ(all[i]->images().size(), 1u);
        const MemImage* pixels = all[i]->images()[0]->mem();
        ASSERT_TRUE(pixels);
        EXPECT_EQ(firstElement(*pixels), firsts[i]) << i;
        EXPECT_EQ(all[i]->timestampDevice(), stamps[i]) << i;
        EXPECT_GT(all[i]->timestampArrival(), 0u);
    }
    // Frames do not share the cached image: the earlier frame kept its pixels when the next was copied in.
    EXPECT_EQ(firstElement(*all[0]->images()[0]->mem()), 10);
    EXPECT_EQ(all[1]->images()[0]->descriptor().spacing, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(all[2]->images()[0]->descriptor().width, 4);

    // Stopped: taken by nobody; after a new start frames come again.
    ASSERT_TRUE(resolved(stream.stopAsync()));
    ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(4, 1, 70))));
    // The counting slot runs before the stream's handler; a message dispatched after it (one at a time, in order)
    // shows that the stream's handler is done with the image, so the start below cannot reach it.
    ASSERT_TRUE(link.peer->write(transformFrame("Img", 1.0f)));
    ASSERT_TRUE(handled.event.waitForCount(dispatched + 2));
    EXPECT_EQ(frames.all().size(), 4u);
    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(4, 1, 80))));
    ASSERT_TRUE(frames.arrived.waitForCount(5));
    EXPECT_EQ(firstElement(*frames.all().back()->images()[0]->mem()), 80);
    resolved(stream.closeAsync());
}

namespace
{
    // An IMAGE message whose header does not describe a whole image: its body holds only the sub-volume.
    Bytes partialImage(const std::string& name, std::array<int, 3> dims, std::array<int, 3> subDims,
                       std::array<int, 3> subOffset)
    {
        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDeviceName(name.c_str());
        message->SetDimensions(dims.data());
        message->SetSubVolume(subDims.data(), subOffset.data());
        message->SetScalarType(5);
        message->AllocateScalars();
        std::memset(message->GetScalarPointer(), 0xAB, static_cast<size_t>(message->GetSubVolumeImageSize()));
        return packed(*message);
    }

    // The library will not set a sub-volume that leaves the image: such headers are written by hand. The body
    // holds the pixels of `subDims`; the header then claims `dims` and `subOffset`.
    Bytes forgedImage(const std::string& name, std::array<int, 3> dims, std::array<int, 3> subDims,
                      std::array<int, 3> subOffset)
    {
        Bytes body = bodyOf(partialImage(name, subDims, subDims, {0, 0, 0}));
        auto put = [&body](size_t at, int value) {
            body[at] = static_cast<uint8_t>(value >> 8);
            body[at + 1] = static_cast<uint8_t>(value);
        };
        for (size_t i = 0; i < 3; ++i)
        {
            put(6 + 2 * i, dims[i]);
            put(60 + 2 * i, subOffset[i]);
        }
        return frame("IMAGE", name, body);
    }
}

// Both receivers refuse such images without a trace: no frame, no image in the set, no emission, no log line.
// Both go on afterwards: the next whole image is taken by each.
TEST(IgtlImageStream, ImagesThatDoNotDescribeTheirBodyLeaveNoTrace)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlImageStream stream(&link.connection, "Img");
    IGTL::ImageData data(link.connection, "Img", false);
    int emissions = 0;
    auto slot = data.signalDataReceived.connect([&](bool) { ++emissions; });
    Frames frames(stream);
    Event marker;
    auto markerSlot = link.connection.signalMessageReceived.connect([&](const IGTL::ParsedMessage& message) {
        if (message.deviceName == "Marker")
            marker.set();
    });
    ASSERT_TRUE(resolved(stream.startAsync()));

    ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(3, 2, 10))));
    ASSERT_TRUE(frames.arrived.waitForCount(1));
    ASSERT_TRUE(spinUntil([&] { return data.size() == 1; }));

    LogWaiter log;
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"one slice of ten", partialImage("Img", {64, 64, 10}, {64, 64, 1}, {0, 0, 0})},
        {"offset slice", partialImage("Img", {8, 8, 2}, {8, 8, 1}, {0, 0, 1})},
        {"narrower rows", partialImage("Img", {8, 8, 1}, {4, 8, 1}, {0, 0, 0})},
        {"offset rows", partialImage("Img", {8, 8, 1}, {4, 8, 1}, {4, 0, 0})},
        // These two bodies hold at least the whole image's bytes: only the sub-volume test refuses them.
        {"whole-size sub-volume shifted by a slice", forgedImage("Img", {8, 8, 2}, {8, 8, 2}, {0, 0, 1})},
        {"sub-volume larger than the image", forgedImage("Img", {4, 4, 1}, {8, 8, 1}, {0, 0, 0})},
        {"sub-name, one slice of ten", partialImage("Img:x", {64, 64, 10}, {64, 64, 1}, {0, 0, 0})},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(link.peer->write(c.bytes)) << c.what;
    // Messages are handled in order: once the marker is dispatched, every case was.
    ASSERT_TRUE(link.peer->write(imageFrame("Marker", *image(2, 2, 0))));
    ASSERT_TRUE(marker.wait());
    ASSERT_TRUE(drainGuiThread());
    EXPECT_EQ(frames.all().size(), 1u);
    EXPECT_EQ(data.size(), 1);
    EXPECT_EQ(emissions, 1);
    for (const Log::Record& record : log.records())
        ADD_FAILURE() << "reported: " << record.category << ": " << record.message;

    ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(3, 2, 40))));
    ASSERT_TRUE(frames.arrived.waitForCount(2));
    ASSERT_TRUE(spinUntil([&] { return data.size() == 2; }));
    const auto all = frames.all();
    EXPECT_EQ(firstElement(*all[0]->images()[0]->mem()), 10);
    EXPECT_EQ(firstElement(*all[1]->images()[0]->mem()), 40);
    EXPECT_EQ(all[1]->images()[0]->descriptor().width, 3);
    EXPECT_EQ(firstElement(*data.mem(1)), 40);
    markerSlot->disconnect();
    slot->disconnect();
    resolved(stream.closeAsync());
}

TEST(IgtlImageStream, FramesHoldTheSentPixelsOfEveryTypeAndADamagedOneIsRefused)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlImageStream stream(&link.connection, "Img");
    IGTL::ImageData data(link.connection, "Img", false);
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));

    // Bodies above 256 bytes take the carry-less CRC path; pixels wider than two bytes sit off their alignment
    // in the message's buffer and are copied, the others are used where they were read.
    struct Case
    {
        ImageDescriptor descriptor;
        Eigen::Vector3d spacing;
    };
    const std::vector<Case> cases = {
        {ImageDescriptor(PixelType::UByte, 1920, 1080, 1, 4), Eigen::Vector3d(0.25, 0.5, 1)},
        {ImageDescriptor(PixelType::Byte, 3, 1, 1, 1), Eigen::Vector3d::Ones()},
        {ImageDescriptor(PixelType::Short, 31, 7, 3, 1), Eigen::Vector3d(1, 1, 3)},
        {ImageDescriptor(PixelType::UShort, 16, 16, 1, 2), Eigen::Vector3d::Ones()},
        {ImageDescriptor(PixelType::Int, 9, 9, 1, 1), Eigen::Vector3d::Ones()},
        {ImageDescriptor(PixelType::UInt, 5, 5, 5, 1), Eigen::Vector3d::Ones()},
        {ImageDescriptor(PixelType::Float, 17, 3, 1, 4), Eigen::Vector3d(2, 2, 2)},
        {ImageDescriptor(PixelType::Double, 8, 8, 2, 1), Eigen::Vector3d::Ones()},
    };
    std::vector<std::unique_ptr<MemImage>> sent;
    uint32_t seed = 5;
    for (const Case& c : cases)
    {
        ImageDescriptor descriptor = c.descriptor;
        descriptor.spacing = c.spacing;
        sent.push_back(MemImage::create(descriptor));
        auto* bytes = static_cast<uint8_t*>(sent.back()->rawPointer());
        for (size_t i = 0; i < descriptor.byteSize(); ++i)
            bytes[i] = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        ASSERT_TRUE(link.peer->write(imageFrame("Img", *sent.back())));
    }
    // One pixel byte changed after packing: the CRC no longer matches and the message is refused.
    Bytes damaged = imageFrame("Img", *sent.front());
    damaged[damaged.size() / 2] ^= 0x01;
    ASSERT_TRUE(link.peer->write(damaged));
    ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(2, 2, 77))));
    ASSERT_TRUE(frames.arrived.waitForCount(static_cast<int>(cases.size()) + 1));
    ASSERT_TRUE(spinUntil([&] { return data.size() == static_cast<int>(cases.size()) + 1; }));

    const auto all = frames.all();
    ASSERT_EQ(all.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(i);
        for (const MemImage* received : {all[i]->images()[0]->mem(), data.mem(static_cast<int>(i))})
        {
            ASSERT_TRUE(received);
            const ImageDescriptor& expected = sent[i]->descriptor();
            EXPECT_EQ(received->descriptor().pixelType, expected.pixelType);
            EXPECT_EQ(received->descriptor().channels, expected.channels);
            EXPECT_EQ(received->descriptor().spacing, expected.spacing);
            ASSERT_EQ(received->descriptor().byteSize(), expected.byteSize());
            EXPECT_EQ(std::memcmp(received->rawPointer(), sent[i]->rawPointer(), expected.byteSize()), 0);
            // Wider elements are copied to their alignment.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(received->rawPointer()) % received->elementSize(), 0u);
        }
    }
    EXPECT_EQ(firstElement(*all.back()->images()[0]->mem()), 77);
    resolved(stream.closeAsync());
}

TEST(IgtlImageStream, WithoutAConnectionItStaysClosed)
{
    IGTL::IgtlImageStream stream(nullptr, "Img");
    EXPECT_FALSE(resolved(stream.openAsync(), kBound) && stream.currentState() != Stream::Closed);
    EXPECT_EQ(stream.currentState(), Stream::Closed);
}

TEST(IgtlImageOutStream, SendsTheFirstImageWithIdentityPoseAndArrivalTime)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlImageOutStream out(link.connection, "Out");
    EXPECT_EQ(out.currentState(), Stream::Closed);

    SharedImageSet set;
    set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(image(3, 2, 100))));
    set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(image(5, 5, 200))));
    ImageStreamData twoImages(nullptr, std::move(set));
    twoImages.setTimestampArrival(uint64_t(1700000000123));

    ImageStreamData later(nullptr, std::make_shared<SharedImage>(std::shared_ptr<Image>(image(2, 1, 300))));
    later.setTimestampArrival(uint64_t(42));

    // Not started: nothing goes out.
    out.sendStreamData(twoImages);
    ASSERT_TRUE(resolved(out.openAsync()));
    out.sendStreamData(twoImages);
    ASSERT_TRUE(resolved(out.startAsync()));

    LogWaiter log;
    out.sendStreamData(TrackingStreamData(nullptr, {}));
    EXPECT_EQ(log.count(1, "", "OutputConnection does not support Out's StreamData kind."), 1u);
    // A frame without images, and one whose image no message can describe, are dropped.
    out.sendStreamData(ImageStreamData(nullptr));
    auto half = MemImage::create(ImageDescriptor(PixelType::HalfFloat, 2, 2));
    out.sendStreamData(ImageStreamData(nullptr, half.get()));
    out.sendStreamData(twoImages);
    out.sendStreamData(later);

    std::optional<Bytes> first = link.peer->readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(headerName(*first), "Out");
    EXPECT_NEAR(headerSeconds(*first), 1700000000.123, 1e-3);
    igtl::ImageMessage::Pointer message = unpackedAs<igtl::ImageMessage>(*first);
    ASSERT_TRUE(message);
    int dims[3];
    message->GetDimensions(dims);
    EXPECT_EQ(dims[0], 3);
    EXPECT_EQ(dims[1], 2);
    igtl::Matrix4x4 matrix;
    message->GetMatrix(matrix);
    EXPECT_TRUE(IGTL::igtlMatrixToMat4(matrix).isApprox(Eigen::Matrix4d::Identity()));
    EXPECT_EQ(static_cast<const unsigned short*>(message->GetScalarPointer())[0], 100);

    std::optional<Bytes> second = link.peer->readFrame();
    ASSERT_TRUE(second);
    EXPECT_NEAR(headerSeconds(*second), 0.042, 1e-6);
    resolved(out.closeAsync());
}

TEST(IgtlImageData, ReceivesOnTheGuiThreadInOrder)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::ImageData data(link.connection, "Img", false);
    std::vector<bool> onGuiThread;
    std::vector<bool> values;
    auto slot = data.signalDataReceived.connect([&](bool value) {
        values.push_back(value);
        onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    });

    constexpr int kCount = 200;
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i)
            link.peer->write(imageFrame(i % 2 ? "Img" : "Img:sub", *image(2 + i % 3, 2, static_cast<unsigned short>(i))));
        link.peer->write(imageFrame("Other", *image(2, 2, 0)));
    });
    // The GUI thread reads the set the whole time.
    size_t reads = 0;
    const bool done = spinUntil([&] { return data.size() == kCount; },
                                [&] {
                                    for (int i = 0; i < data.size(); ++i)
                                        reads += data.get(i)->descriptor().width > 0 ? 1 : 0;
                                });
    writer.join();
    ASSERT_TRUE(done) << data.size();
    ASSERT_TRUE(drainGuiThread());
    EXPECT_GT(reads, 0u);
    ASSERT_EQ(data.size(), kCount);
    for (int i = 0; i < kCount; ++i)
    {
        ASSERT_TRUE(data.mem(i));
        EXPECT_EQ(firstElement(*data.mem(i)), i);
        EXPECT_EQ(data.mem(i)->width(), 2 + i % 3);
    }
    EXPECT_EQ(values, std::vector<bool>(kCount, true));
    EXPECT_EQ(onGuiThread, std::vector<bool>(kCount, true));
    slot->disconnect();
}

TEST(IgtlImageData, DestroyedWithAppendsPending)
{
    Link link;
    ASSERT_TRUE(link.ready());
    Handled handled(link.connection);
    std::atomic<int> emissions{0};
    {
        IGTL::ImageData data(link.connection, "Img", true);
        auto slot = data.signalDataReceived.connect([&](bool) { ++emissions; });
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(link.peer->write(imageFrame("Img", *image(8, 8, static_cast<unsigned short>(i)))));
        ASSERT_TRUE(handled.event.waitForCount(20));
        // Every append is queued; none has run, since the event loop has not turned.
        EXPECT_EQ(data.size(), 0);
    }
    ASSERT_TRUE(drainGuiThread());
    EXPECT_EQ(emissions.load(), 0);
}

TEST(IgtlImageData, SendData)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::ImageData device(link.connection, "Send", false);
    LogWaiter log;

    EXPECT_FALSE(device.sendData(nullptr));
    Data plain("plain");
    EXPECT_FALSE(device.sendData(&plain));
    SharedImageSet empty;
    EXPECT_TRUE(device.sendData(&empty));

    SharedImageSet set;
    set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(image(3, 2, 1))));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(1, 3) = 9.5;
    set.setMatrix(pose, 0);
    set.setTimestamp(2500.9, 0);
    // The second image cannot be sent: the third must not go either.
    set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::HalfFloat, 2, 2)));
    set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(image(3, 2, 3))));
    EXPECT_FALSE(device.sendData(&set));
    EXPECT_EQ(log.count(4, "IgtlImageData", "Failed to send image"), 1u);

    set.remove(1, 1);
    EXPECT_TRUE(device.sendData(&set));

    std::optional<Bytes> first = link.peer->readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(headerName(*first), "Send");
    EXPECT_NEAR(headerSeconds(*first), 2.5, 1e-6);
    igtl::ImageMessage::Pointer message = unpackedAs<igtl::ImageMessage>(*first);
    ASSERT_TRUE(message);
    igtl::Matrix4x4 matrix;
    message->GetMatrix(matrix);
    EXPECT_NEAR(matrix[1][3], 9.5, 1e-5);
    EXPECT_EQ(static_cast<const unsigned short*>(message->GetScalarPointer())[0], 1);
    // A single image: one message with its Data matrix and time 0.
    SharedImage single(std::shared_ptr<Image>(image(2, 2, 7)));
    Eigen::Matrix4d singlePose = Eigen::Matrix4d::Identity();
    singlePose(2, 3) = -4.0;
    single.setMatrix(singlePose);
    EXPECT_TRUE(device.sendData(&single));

    // The set sent again: its first image, then the last one; then the single image.
    for (unsigned short expected : {1, 3, 7})
    {
        std::optional<Bytes> next = link.peer->readFrame();
        ASSERT_TRUE(next);
        igtl::ImageMessage::Pointer m = unpackedAs<igtl::ImageMessage>(*next);
        ASSERT_TRUE(m);
        EXPECT_EQ(static_cast<const unsigned short*>(m->GetScalarPointer())[0], expected);
        if (expected == 7)
        {
            EXPECT_EQ(headerSeconds(*next), 0.0);
            m->GetMatrix(matrix);
            EXPECT_NEAR(matrix[2][3], -4.0, 1e-6);
        }
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
