// The image and tracking streams and the image data device against the OpenIGTLink library's own example
// programs (built by the ctest fixture igtl_examples), run as independent peers with the CRC check on.
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/igtl/IgtlImageStream.h"
#include "Stream/igtl/IgtlTrackingOutStream.h"
#include "Stream/igtl/IgtlTrackingStream.h"
#include "Stream/igtl/ImageData.h"
#include "Stream/igtl/IgtlPolyDataOutStream.h"
#include "Stream/igtl/IgtlPolyDataStream.h"
#include "Stream/igtl/MeshData.h"
#include "Stream/igtl/PointCloudData.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include <igtlPolyDataMessage.h>

#include "Host/image/TypedImage.h"
#include "Host/testing/TestPaths.h"
#include "IgtlGuiTestSupport.h"
#include "IgtlTestSupport.h"
#include "PeerProcess.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/igtl/DataConversion.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <igtlMath.h>
#include <igtlTrackingDataMessage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    // Built programs live in the build tree, while the image files are read from the library's
    // example sources, so the two helpers start from different roots.
    std::string program(const std::string& path) { return buildPath("tests/igtl/examples/" + path); }
    std::string imageDirectory() { return std::string(VELTRANO_IGTL_EXAMPLES_DIR) + "/Imager/img"; }

    // The index is the number in the file name, from 1 to 5 in these tests. A file that cannot be
    // opened gives an empty vector rather than an error, which is why callers check for 256 * 256
    // bytes before they compare pixels.
    std::vector<uint8_t> testImage(int index)
    {
        std::ifstream file(imageDirectory() + "/igtlTestImage" + std::to_string(index) + ".raw", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }

    // An example server on a fresh port and our client connection to it, opened by open().
    struct ExampleServer
    {
        // The initialisers run in member order: the program is started first, because the process
        // reference and the port are taken from it. ExampleProgram makes a process on its first
        // attempt even if nothing ends up listening, so the dereference has a target; whether the
        // server is usable shows up later in open(). The first flag passed to the connection is
        // false here and true where our side is the one that listens.
        ExampleServer(const std::string& path, const std::vector<std::string>& arguments)
            : example(program(path), arguments),
              process(*example.process),
              port(example.port),
              connection("Example", "127.0.0.1", port, false, true, false)
        {
            // Subscribed before open(), so a server that sends its data and leaves at once is
            // still noticed.
            lostSlot = connection.signalConnectionLost.connect([this] { lost.set(); });
        }
        ~ExampleServer()
        {
            // The link is closed while the slot is still connected, then the slot goes. That has
            // to happen in this body: lost is declared after connection and is destroyed before
            // it, so a slot left connected could set an event that is gone.
            resolved(connection.closeAsync());
            lostSlot->disconnect();
        }
        // The checks run left to right, so no connection is tried when the program did not come
        // up. Tests assert on the result after they have set up their receivers.
        bool open() { return example.listening && resolved(connection.openAsync()) && connection.isConnected(); }

        ExampleProgram example;
        PeerProcess& process;
        int port;
        Connection connection;
        Event lost;
        std::shared_ptr<SignalConnection> lostSlot;
    };

    // Records what a stream emits, in order of arrival, for a test thread that waits on arrived
    // and then takes a snapshot with all(). It must be constructed before data can flow, since
    // earlier frames are not replayed to it.
    struct Frames
    {
        explicit Frames(Stream& stream)
        {
            // The frame is stored before the event is raised. A test that has waited for a count
            // of 6 can therefore index frames 0 to 5 without another check of the size.
            slot = stream.signalStreamData.connect([this](std::shared_ptr<const StreamData> frame) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    frames.push_back(frame);
                }
                arrived.set();
            });
        }
        // The slot captures this, so it is cut before the mutex and the vector are destroyed.
        ~Frames() { slot->disconnect(); }
        // Copies the list under the lock, so the caller can walk it while more frames arrive. A
        // frame of another type becomes a null entry instead of being dropped: positions stay
        // those of arrival, and callers that index assert on the pointer first.
        template <typename T>
        std::vector<std::shared_ptr<const T>> all()
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<std::shared_ptr<const T>> result;
            for (const auto& frame : frames)
                result.push_back(std::dynamic_pointer_cast<const T>(frame));
            return result;
        }
        std::mutex mutex;
        std::vector<std::shared_ptr<const StreamData>> frames;
        Event arrived;
        std::shared_ptr<SignalConnection> slot;
    };

    bool samePixels(const MemImage& image, const std::vector<uint8_t>& expected)
    {
        // The sizes are compared first, so memcmp does not read past the shorter buffer when an
        // image has other dimensions.
        return image.storageSize() == expected.size() &&
               std::memcmp(image.rawPointer(), expected.data(), expected.size()) == 0;
    }

    // One of the library's 256 x 256 8-bit test images as a received frame carries it: one slice, spacing
    // (1, 1, 5), the file's bytes.
    ::testing::AssertionResult isTestImage(const MemImage* image, const std::vector<uint8_t>& expected)
    {
        if (!image)
            return ::testing::AssertionFailure() << "no image in memory";
        if (image->type() != PixelType::UByte || image->width() != 256 || image->height() != 256 ||
            image->slices() != 1)
            return ::testing::AssertionFailure() << "a " << image->width() << " x " << image->height() << " x "
                                                 << image->slices() << " image of another type or size";
        // An exact comparison of doubles works here because 1 and 5 have exact representations in
        // both float and double.
        if (image->spacing() != Eigen::Vector3d(1, 1, 5))
            return ::testing::AssertionFailure() << "spacing " << image->spacing().transpose();
        if (!samePixels(*image, expected))
            return ::testing::AssertionFailure() << "other pixels";
        return ::testing::AssertionSuccess();
    }

    // Reads the peer's stderr lines until one starts with `prefix`; the line, or empty after the bound.
    std::optional<std::string> errorLine(PeerProcess& process, const std::string& prefix)
    {
        return process.waitForErrorLine(prefix, kBound);
    }
}

TEST(IgtlStreamExamples, ImagerServerFeedsTheImageStreamAndTheImageData)
{
    // The stream, the image data and the frame recorder are all set up before open() connects. The
    // checks below expect frame 0 to be test image 1, so a receiver that joined late would shift
    // the whole sequence.
    ExampleServer server("Imager/ImagerServer", {"50", imageDirectory()});
    IGTL::IgtlImageStream stream(&server.connection, "ImagerClient");
    IGTL::ImageData data(server.connection, "ImagerClient", false);
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(server.open());
    // Six frames are one more than there are images: the sixth shows that the server starts over,
    // with k = 5 compared to expected[5 % 5], which is image 1 again.
    ASSERT_TRUE(frames.arrived.waitForCount(6));
    // The arrived event counts the stream's frames and says nothing about the image data, a second
    // receiver on the same connection, so its size is waited for separately.
    ASSERT_TRUE(spinUntil([&] { return data.size() >= 6; }));

    std::vector<std::vector<uint8_t>> expected;
    for (int i = 1; i <= 5; ++i)
    {
        expected.push_back(testImage(i));
        ASSERT_EQ(expected.back().size(), 256u * 256u);
    }
    // More than six frames may have come in by now, since the server keeps sending; the loop looks
    // at the first six.
    const auto all = frames.all<ImageStreamData>();
    for (size_t k = 0; k < 6; ++k)
    {
        SCOPED_TRACE(k);
        ASSERT_TRUE(all[k]);
        EXPECT_TRUE(isTestImage(all[k]->images()[0]->mem(), expected[k % 5]));
        ASSERT_TRUE(data.mem(static_cast<int>(k)));
        EXPECT_TRUE(samePixels(*data.mem(static_cast<int>(k)), expected[k % 5]));
    }
    resolved(stream.closeAsync());
}

TEST(IgtlStreamExamples, TrackerServerFeedsATransformStream)
{
    ExampleServer server("Tracker/TrackerServer", {"500"});
    IGTL::IgtlTrackingStream stream(&server.connection, "Tracker", "TRANSFORM");
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(server.open());
    // Waiting for the server to hang up, rather than for a number of frames, is what makes the
    // exact total below meaningful: a lost frame and a surplus one both fail the comparison with
    // 100.
    ASSERT_TRUE(server.lost.wait());
    const auto all = frames.all<TrackingStreamData>();
    ASSERT_EQ(all.size(), 100u);
    for (const auto& frame : all)
    {
        const std::vector<TrackingInstrument> instruments = frame->instruments();
        ASSERT_EQ(instruments.size(), 1u);
        // A TRANSFORM message describes one instrument, so the ID ends in index 0 and the device
        // name serves as the instrument's name.
        EXPECT_EQ(instruments[0].id.ID(), "igtl-0");
        EXPECT_EQ(instruments[0].id.name(), "Tracker");
        // A rigid transform in homogeneous form ends in (0, 0, 0, 1). The message carries the
        // upper three rows alone, so this row has to be filled in on receipt.
        EXPECT_EQ(instruments[0].matrix.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
    resolved(stream.closeAsync());
}

TEST(IgtlStreamExamples, TrackingDataServerFeedsATrackingDataStream)
{
    ExampleServer server("TrackingData/TrackingDataServer", {});
    IGTL::IgtlTrackingStream stream(&server.connection, "Tracker", "TDATA");
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(server.open());
    // This server waits for a start request before it streams, unlike the tracker server above.
    // The request needs an established link and so follows open(); the resolution asks for 50 ms
    // between frames.
    igtl::StartTrackingDataMessage::Pointer start = igtl::StartTrackingDataMessage::New();
    start->SetDeviceName("Tracker");
    start->SetResolution(50);
    ASSERT_TRUE(server.connection.sendMessage(*start));
    ASSERT_TRUE(frames.arrived.waitForCount(2));
    for (const auto& frame : frames.all<TrackingStreamData>())
    {
        const std::vector<TrackingInstrument> instruments = frame->instruments();
        ASSERT_EQ(instruments.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
        {
            // The IDs count the elements by their place in the message, while the names come from
            // the elements themselves: element 2 is "igtl-2" and "Channel 2".
            EXPECT_EQ(instruments[i].id.ID(), "igtl-" + std::to_string(i));
            EXPECT_EQ(instruments[i].id.name(), "Channel " + std::to_string(i));
        }
        // A frame has one device time although each instrument carries its own; the first
        // instrument's is expected to stand for the frame.
        EXPECT_EQ(frame->timestampDevice(), instruments[0].timestamp);
    }
    resolved(stream.closeAsync());
}

TEST(IgtlStreamExamples, ReceiveServerReadsTheOutStreams)
{
    ExampleServer server("Receiver/ReceiveServer", {});
    ASSERT_TRUE(server.open());
    IGTL::IgtlImageOutStream images(server.connection, "Out");
    ASSERT_TRUE(resolved(images.startAsync()));
    // Three different dimensions and three different spacings, so that a swapped axis shows in the
    // printed lines.
    auto pixels = std::make_unique<TypedImage<short>>(4, 3, 2);
    pixels->setSpacing(Eigen::Vector3d(0.5, 1, 2), true);
    ImageStreamData frame(nullptr, pixels.get());
    // In milliseconds. The message header holds seconds, so 1700000000250 must be printed as about
    // 1700000000.25, which the tolerance of 1e-3 below checks to the millisecond.
    frame.setTimestampArrival(uint64_t(1700000000250));
    images.sendStreamData(frame);
    // Each wait reads on from where the last one stopped, so the expected lines have to be listed
    // in the order in which the program prints them.
    ASSERT_TRUE(errorLine(server.process, "Time stamp: "));
    // The prefix "Time stamp: " is 12 characters long; what follows is the number.
    const std::string stamp = server.process.errorLines().back().substr(12);
    EXPECT_NEAR(std::stod(stamp), 1700000000.25, 1e-3) << stamp;
    ASSERT_TRUE(errorLine(server.process, "Receiving IMAGE data type."));
    ASSERT_TRUE(errorLine(server.process, "Device Name           : Out"));
    // OpenIGTLink numbers its scalar types, and 4 is the signed 16-bit integer that matches the
    // image of short.
    ASSERT_TRUE(errorLine(server.process, "Scalar Type           : 4"));
    ASSERT_TRUE(errorLine(server.process, "Dimensions            : (4, 3, 2)"));
    ASSERT_TRUE(errorLine(server.process, "Spacing               : (0.5, 1, 2)"));

    IGTL::IgtlTrackingOutStream transforms(server.connection, "Tracker", "TRANSFORM");
    TrackingInstrument probe(TrackerID("p", "", "Probe"), true);
    // Three different offsets in the last column: a transposed matrix or a swapped axis would not
    // print the rows expected below.
    probe.matrix(0, 3) = 11;
    probe.matrix(1, 3) = 22;
    probe.matrix(2, 3) = 33;
    transforms.sendStreamData(TrackingStreamData(nullptr, {probe}));
    ASSERT_TRUE(errorLine(server.process, "Receiving TRANSFORM data type."));
    // The program writes its headings to stderr and the matrix to stdout, so the rows are awaited
    // on the other pipe.
    ASSERT_TRUE(server.process.waitForLine("1, 0, 0, 11", kBound));
    ASSERT_TRUE(server.process.waitForLine("0, 1, 0, 22", kBound));
    ASSERT_TRUE(server.process.waitForLine("0, 0, 1, 33", kBound));

    IGTL::IgtlTrackingOutStream vlo(server.connection, "Tracker", "TRACKING_VLO");
    // The example program has no reader for this type. It reports the type name and the body size,
    // so the size of 52 bytes is what can be checked of the content.
    vlo.sendStreamData(TrackingStreamData(nullptr, {probe}));
    ASSERT_TRUE(errorLine(server.process, "Receiving : TRACKING_VLO"));
    ASSERT_TRUE(errorLine(server.process, "Size : 52"));
}

TEST(IgtlStreamExamples, TrackingDataClientReadsOurTrackingData)
{
    const int port = freePort();
    Connection connection("Ours", "127.0.0.1", port, true, true, false);
    Event clientConnected;
    auto slot = connection.signalClientConnected.connect([&] { clientConnected.set(); });
    // Made before openAsync(), because it sees just the records that are logged while it exists.
    LogWaiter log;
    ASSERT_TRUE(resolved(connection.openAsync()));
    // The client is started after the port is known to be listening; a connection attempt before
    // that would be refused.
    ASSERT_TRUE(log.waitFor("Waiting for connection on port: " + std::to_string(port) + "..."));
    // Stdout to a pipe is normally block-buffered. With stdbuf -oL the matrix rows arrive line by
    // line instead of staying in the client's buffer while the test waits.
    PeerProcess client(
        {"/usr/bin/stdbuf", "-oL", program("TrackingData/TrackingDataClient"), "127.0.0.1", std::to_string(port), "10"});
    ASSERT_TRUE(clientConnected.wait());
    {
        IGTL::IgtlTrackingOutStream out(connection, "Tracker", "TDATA");
        std::vector<TrackingInstrument> instruments;
        for (const char* name : {"Needle", "Probe"})
            instruments.emplace_back(TrackerID(name, "", name), true);
        // The needle keeps the identity rotation and gets an offset. The probe below is turned by
        // 90 degrees about z, where a transposed rotation would show as swapped signs in its first
        // two rows.
        instruments[0].matrix.col(3).head<3>() = Eigen::Vector3d(5, 6, 7);
        instruments[1].matrix.block<3, 4>(0, 0) << 0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 4.5;
        // The client asks for data first; our frames go out once the link is up, whatever it asked.
        ASSERT_TRUE(connection.isConnected());
        // The three frames are equal, so the checks below hold whichever of them the client
        // reports first.
        for (int i = 0; i < 3; ++i)
            out.sendStreamData(TrackingStreamData(nullptr, instruments));
        ASSERT_TRUE(client.waitForErrorLine("========== Element #0 ==========", kBound));
        ASSERT_TRUE(client.waitForErrorLine(" Name       : Needle", kBound));
        ASSERT_TRUE(client.waitForErrorLine("========== Element #1 ==========", kBound));
        ASSERT_TRUE(client.waitForErrorLine(" Name       : Probe", kBound));
        // The matrices go to stdout, row by row, each element's in turn.
        const std::vector<std::string> rows{"1, 0, 0, 5", "0, 1, 0, 6",  "0, 0, 1, 7",   "0, 0, 0, 1",
                                            "0, -1, 0, 10", "1, 0, 0, 20", "0, 0, 1, 4.5", "0, 0, 0, 1"};
        ASSERT_TRUE(client.waitForLine(rows[0], kBound));
        for (size_t i = 1; i < rows.size(); ++i)
        {
            // Row 4 opens the second element's matrix, and other output may come before it, so it
            // is searched for. Rows inside a matrix must follow each other directly, which reading
            // exactly one line per row checks.
            if (i == 4)
                ASSERT_TRUE(client.waitForLine(rows[i], kBound));
            else
                EXPECT_EQ(client.readLine(kBound), rows[i]) << i;
        }
    }
    resolved(connection.closeAsync());
    slot->disconnect();
}

namespace
{
    // Our server connection, listening; run() then starts an example client against it.
    struct OurServer
    {
        // The port is declared before the connection and so is chosen before the connection needs
        // it.
        OurServer() : port(freePort()), connection("Ours", "127.0.0.1", port, true, true, false)
        {
            // The log is watched from before the open, and both the result and the listening
            // message are required. A failure leaves opened false, which each test asserts before
            // it starts a client.
            LogWaiter log;
            opened = resolved(connection.openAsync()) &&
                     log.waitFor("Waiting for connection on port: " + std::to_string(port) + "...");
        }
        ~OurServer()
        {
            // The client process goes before the connection it talks to. When run() was not called
            // there is no client, and the reset does nothing.
            client.reset();
            resolved(connection.closeAsync());
        }
        void run(const std::string& path, std::vector<std::string> arguments)
        {
            // The example clients take host and port first and their own options after that.
            // Calling run() again would replace the client already held.
            std::vector<std::string> argv{program(path), "127.0.0.1", std::to_string(port)};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            client = std::make_unique<PeerProcess>(argv);
        }
        int port;
        Connection connection;
        bool opened = false;
        std::unique_ptr<PeerProcess> client;
    };

    // TrackerClient's k-th pose, computed as the program does: a circle of radius 50 and a turning quaternion,
    // both advanced in float.
    std::vector<Eigen::Matrix4d> trackerClientPoses(size_t count)
    {
        // For k = 0 both angles are zero and the offset is (50, 0, 50). For k = 1 phi is 0.2,
        // which gives about (49.003, 9.933, 49.003). The x and z offsets use the same cosine.
        std::vector<Eigen::Matrix4d> poses;
        float phi = 0.0f;
        float theta = 0.0f;
        for (size_t k = 0; k < count; ++k)
        {
            float orientation[4] = {0.0f, static_cast<float>(0.6666666666 * std::cos(theta)), 0.577350269189626f,
                                    static_cast<float>(0.6666666666 * std::sin(theta))};
            igtl::Matrix4x4 matrix;
            igtl::QuaternionToMatrix(orientation, matrix);
            matrix[0][3] = static_cast<float>(50.0 * std::cos(phi));
            matrix[1][3] = static_cast<float>(50.0 * std::sin(phi));
            matrix[2][3] = static_cast<float>(50.0 * std::cos(phi));
            // The angles grow by repeated float addition, not as k * 0.2f, so that rounding builds
            // up here as it does in the client. They advance after use, which leaves the first
            // pose at angle zero.
            phi = phi + 0.2f;
            theta = theta + 0.1f;
            // Goes through the same conversion to a 4 x 4 matrix of doubles that DataConversion.h
            // offers for library matrices.
            poses.push_back(IGTL::igtlMatrixToMat4(matrix));
        }
        return poses;
    }
}

TEST(IgtlStreamExamples, ImagerClientFeedsTheImageStreamAndTheImageDataOnOurServer)
{
    OurServer server;
    ASSERT_TRUE(server.opened);
    IGTL::IgtlImageStream stream(&server.connection, "ImagerClient");
    IGTL::ImageData data(server.connection, "ImagerClient", false);
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));
    // The client is launched last, once both receivers are attached, so the first frame it sends
    // is the first one recorded.
    server.run("Imager/ImagerClient", {"50", imageDirectory()});
    ASSERT_TRUE(frames.arrived.waitForCount(6));
    ASSERT_TRUE(spinUntil([&] { return data.size() >= 6; }));

    const auto all = frames.all<ImageStreamData>();
    for (size_t k = 0; k < 6; ++k)
    {
        SCOPED_TRACE(k);
        // The files are numbered from 1: k = 0 reads image 1, k = 4 reads image 5, and k = 5 wraps
        // round to image 1.
        const std::vector<uint8_t> expected = testImage(static_cast<int>(k % 5) + 1);
        ASSERT_EQ(expected.size(), 256u * 256u);
        ASSERT_TRUE(all[k]);
        ASSERT_EQ(all[k]->images().size(), 1u);
        EXPECT_TRUE(isTestImage(all[k]->images()[0]->mem(), expected));
        // The client sends a flipped orientation; received images carry no pose.
        EXPECT_EQ(all[k]->images()[0]->matrix(), Eigen::Matrix4d::Identity());
        // The client stamps no time: the header's zero, and our own arrival time.
        EXPECT_EQ(all[k]->timestampDevice(), 0u);
        // The arrival time is set on our side, so it is present even though the device time is
        // zero.
        EXPECT_GT(all[k]->timestampArrival(), 0u);
        ASSERT_TRUE(data.mem(static_cast<int>(k)));
        EXPECT_EQ(data.mem(static_cast<int>(k))->spacing(), Eigen::Vector3d(1, 1, 5));
        EXPECT_TRUE(samePixels(*data.mem(static_cast<int>(k)), expected));
    }
    resolved(stream.closeAsync());
}

TEST(IgtlStreamExamples, TrackerClientFeedsATransformStreamOnOurServer)
{
    OurServer server;
    ASSERT_TRUE(server.opened);
    IGTL::IgtlTrackingStream stream(&server.connection, "Tracker", "TRANSFORM");
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));
    server.run("Tracker/TrackerClient", {"100"});
    constexpr size_t kFrames = 10;
    ASSERT_TRUE(frames.arrived.waitForCount(static_cast<int>(kFrames)));
    // Pose k is compared with frame k, which holds because the stream was started before the
    // client was launched and the first recorded frame is therefore the client's first pose.
    const std::vector<Eigen::Matrix4d> poses = trackerClientPoses(kFrames);
    const auto all = frames.all<TrackingStreamData>();
    for (size_t k = 0; k < kFrames; ++k)
    {
        SCOPED_TRACE(k);
        ASSERT_TRUE(all[k]);
        const std::vector<TrackingInstrument> instruments = all[k]->instruments();
        ASSERT_EQ(instruments.size(), 1u);
        EXPECT_EQ(instruments[0].id.ID(), "igtl-0");
        EXPECT_EQ(instruments[0].id.name(), "Tracker");
        // Within float rounding: the program may take its cosines in float or in double.
        EXPECT_LT((instruments[0].matrix - poses[k]).cwiseAbs().maxCoeff(), 1e-4)
            << instruments[0].matrix << "\n\n" << poses[k];
        EXPECT_EQ(instruments[0].matrix.row(3), Eigen::RowVector4d(0, 0, 0, 1));
        // A TRANSFORM message has no field for quality, so full quality is expected in its place.
        EXPECT_EQ(instruments[0].quality, 1.0);
        // This client does stamp its messages, unlike the image client, and the frame must take
        // its device time from the instrument.
        EXPECT_GT(all[k]->timestampDevice(), 0u);
        EXPECT_EQ(all[k]->timestampDevice(), instruments[0].timestamp);
    }
    resolved(stream.closeAsync());
}

TEST(IgtlStreamExamples, PolyDataServerAnswersOurRequest)
{
    ExampleServer server("PolyData/PolyDataServer", {});
    // The stream and the mesh data listen for the same device name on one connection, and a single
    // reply has to reach both.
    IGTL::IgtlPolyDataStream stream(&server.connection, "Cube");
    IGTL::MeshData mesh(server.connection, "Cube");
    int received = 0;
    auto slot = mesh.signalDataReceived.connect([&](bool) { ++received; });
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.openAsync()));
    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(server.open());
    // The server sends a mesh in answer to this GET_POLYDATA request. The device name in it
    // matches the one both receivers were made with.
    igtl::GetPolyDataMessage::Pointer request = igtl::GetPolyDataMessage::New();
    request->SetDeviceName("Cube");
    ASSERT_TRUE(server.connection.sendMessage(*request));
    ASSERT_TRUE(frames.arrived.wait());
    ASSERT_TRUE(spinUntil([&] { return received == 1; }));
    // One face per quad, from its first three indices.
    const auto all = frames.all<PolyDataStreamData>();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0]->meshes().size(), 1u);
    EXPECT_EQ(all[0]->meshes()[0]->numVertices(), 8);
    // Six faces, not twelve: the cube has six quads, and splitting each into two triangles would
    // double the number.
    EXPECT_EQ(all[0]->meshes()[0]->numFaces(), 6);
    EXPECT_EQ(all[0]->meshes()[0]->faces()[0], Eigen::Vector3i(0, 3, 2));
    EXPECT_EQ(mesh.numVertices(), 8);
    EXPECT_EQ(mesh.numFaces(), 6);
    slot->disconnect();
}

namespace
{
    // Our server with PolyDataClient connected; the client asks for "Client" and prints each reply on stderr.
    struct PolyDataClientPeer
    {
        PolyDataClientPeer()
            : port(freePort()), connection("Ours", "127.0.0.1", port, true, true, false)
        {
            // Connected before the port opens and before the client starts, so the client's
            // arrival cannot be missed.
            slot = connection.signalClientConnected.connect([this] { connected.set(); });
            LogWaiter log;
            opened = resolved(connection.openAsync()) &&
                     log.waitFor("Waiting for connection on port: " + std::to_string(port) + "...");
            // The client is started even when the open failed; asked() then returns false without
            // waiting for it.
            client = std::make_unique<PeerProcess>(std::vector<std::string>{
                "/usr/bin/stdbuf", "-oL", program("PolyData/PolyDataClient"), "127.0.0.1", std::to_string(port)});
        }
        ~PolyDataClientPeer()
        {
            // The client ends first and the connection closes next. The slot is cut last but still
            // in this body, because the event it sets is destroyed before the connection is.
            client.reset();
            resolved(connection.closeAsync());
            slot->disconnect();
        }
        // Connected, and its first request seen.
        bool asked()
        {
            if (!opened || !connected.wait())
                return false;
            // The connection keeps a record of the devices it has heard from, by message type and
            // device name. The entry for GET_POLYDATA from "Client" appears once the request has
            // been received, so a mesh sent afterwards is a reply to it.
            return spinUntil([this] { return connection.getConnectedDevices().count({"GET_POLYDATA", "Client"}) > 0; });
        }
        int port;
        Connection connection;
        Event connected;
        std::shared_ptr<SignalConnection> slot;
        std::unique_ptr<PeerProcess> client;
        bool opened = false;
    };
}

TEST(IgtlStreamExamples, PolyDataClientReadsOurMesh)
{
    PolyDataClientPeer peer;
    ASSERT_TRUE(peer.asked());
    IGTL::IgtlPolyDataOutStream out(peer.connection, "Client");
    auto mesh = std::make_shared<Mesh>("m");
    mesh->addVertex({0, 0, 0});
    // The vertices lie at different distances along x and y, so exchanged coordinates would be
    // visible in the point lines.
    mesh->addVertex({2, 0, 0});
    mesh->addVertex({0, 3, 0});
    mesh->addFace({0, 1, 2});
    for (int v = 0; v < 3; ++v)
    {
        mesh->setVertexNormal(v, {0, 0, 1});
        // These values are exact in binary floating point, so they print as 0.5 and 0.25 without
        // rounding digits.
        mesh->setVertexColor(v, Eigen::Vector4f(0.5f, 0.25f, 1.0f, 1.0f));
    }
    PolyDataStreamData frame(nullptr);
    frame.setMeshes({mesh});
    out.sendStreamData(frame);
    PeerProcess& client = *peer.client;
    ASSERT_TRUE(client.waitForErrorLine("  point[1] = (2, 0, 0)"));
    ASSERT_TRUE(client.waitForErrorLine("  point[2] = (0, 3, 0)"));
    ASSERT_TRUE(client.waitForErrorLine("  ------ Polygons ------"));
    // The program prints a cell's first index twice.
    ASSERT_TRUE(client.waitForErrorLine("  cell[0] = (0, 0, 1, 2)"));
    ASSERT_TRUE(client.waitForErrorLine("  Name = normals"));
    ASSERT_TRUE(client.waitForErrorLine("  Type = POINT_NORMAL"));
    ASSERT_TRUE(client.waitForErrorLine("  data[0] = (0, 0, 1)"));
    ASSERT_TRUE(client.waitForErrorLine("  Name = vertex colors"));
    ASSERT_TRUE(client.waitForErrorLine("  Type = POINT_RGBA"));
    // The wait uses the part of the line without values, so a wrong color fails in the comparison
    // below, with the whole line in the message, instead of as a timeout.
    const std::optional<std::string> color = client.waitForErrorLine("  data[0] = (");
    ASSERT_TRUE(color);
    EXPECT_EQ(color->rfind("  data[0] = (0.5, 0.25, 1, 1", 0), 0u) << *color;
}

TEST(IgtlStreamExamples, PolyDataClientReadsOurPointCloudData)
{
    PolyDataClientPeer peer;
    ASSERT_TRUE(peer.asked());
    // This goes through the data object rather than an out stream. Its normals are sent under the
    // name "vertex normals", where the mesh stream above calls them "normals".
    IGTL::PointCloudData data(peer.connection, "Client");
    PointCloud cloud;
    cloud.setPoints({{1, 2, 3}, {4, 5, 6}});
    cloud.setNormals({{1, 0, 0}, {0, 1, 0}});
    ASSERT_TRUE(data.sendData(&cloud));
    PeerProcess& client = *peer.client;
    ASSERT_TRUE(client.waitForErrorLine("  point[1] = (4, 5, 6)"));
    ASSERT_TRUE(client.waitForErrorLine("  Name = vertex normals"));
    ASSERT_TRUE(client.waitForErrorLine("  Type = POINT_NORMAL"));
    ASSERT_TRUE(client.waitForErrorLine("  data[1] = (0, 1, 0)"));
}

int main(int argc, char** argv)
{
    // Qt's event loops need an application object, so it is made before any test runs and outlives
    // them all.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
