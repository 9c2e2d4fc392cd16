// The connection against the OpenIGTLink library's own example programs, run as independent peers (built by
// the ctest fixture igtl_examples), with the CRC check on: what they send arrives whole, and what we send they
// read and check.
#include "Stream/igtl/Connection.h"

#include "IgtlTestSupport.h"
#include "Stream/igtl/TrackingMessage.h"
#include "Host/testing/TestPaths.h"
#include "PeerProcess.h"

#include <igtlImageMessage.h>
#include <igtlPolyDataMessage.h>
#include <igtlTrackingDataMessage.h>

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    // Paths are relative to the examples' build directory: "Tracker/TrackerServer" becomes
    // tests/igtl/examples/Tracker/TrackerServer under the build tree.
    std::string program(const std::string& path)
    {
        return buildPath("tests/igtl/examples/" + path);
    }

    std::string imageDirectory()
    {
        return std::string(VELTRANO_IGTL_EXAMPLES_DIR) + "/Imager/img";
    }

    // An example server on a fresh port, listening, and our client connection to it.
    struct ExampleServer
    {
        // The members are built in declaration order, and each uses earlier ones: process refers
        // into example, port is copied from it, connection needs port and collector needs
        // connection. The first false after the port makes this side the client, where OurServer
        // passes true.
        ExampleServer(const std::string& path, const std::vector<std::string>& arguments)
            : example(program(path), arguments),
              process(*example.process),
              port(example.port),
              connection("Example", "127.0.0.1", port, false, true, false),
              collector(connection)
        {
            lostSlot = connection.signalConnectionLost.connect([this] { lost.set(); });
        }
        // The close is waited for before the slot is cut, so a loss signalled during the close
        // still finds lost alive. The members are destroyed only after this body.
        ~ExampleServer()
        {
            resolved(connection.closeAsync());
            lostSlot->disconnect();
        }

        // The checks run left to right: no connect is tried when the example is not listening, and
        // a finished open counts only when the link is really up.
        bool open() { return example.listening && resolved(connection.openAsync()) && connection.isConnected(); }

        // Declared before the connection, so it is there for the connection's first log line and
        // outlives its last.
        LogWaiter log;
        ExampleProgram example;
        PeerProcess& process;
        int port;
        Connection connection;
        Collector collector;
        Event lost;
        std::shared_ptr<SignalConnection> lostSlot;
    };

    // Our server connection on a fresh port, waiting for a client.
    struct OurServer
    {
        OurServer() : port(freePort()), connection("Ours", "127.0.0.1", port, true, true, false), collector(connection)
        {
            // The tests start their client program as soon as opened is true, so the constructor
            // also waits for the log line that announces the listening port. A client started
            // earlier could be refused.
            opened = resolved(connection.openAsync()) &&
                     log.waitFor("Waiting for connection on port: " + std::to_string(port) + "...");
        }
        ~OurServer() { resolved(connection.closeAsync()); }

        LogWaiter log;
        int port;
        Connection connection;
        Collector collector;
        bool opened = false;
    };

    enum class Output
    {
        Out,
        Err,
    };

    // Reads the peer's lines of one output until one equals `line`; false when it does not come within the bound.
    bool expectLine(PeerProcess& process, const std::string& line, Output output = Output::Err)
    {
        // One deadline covers the whole call. A peer that keeps printing other lines cannot extend
        // it, since each read gets only the time that is left.
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::optional<std::string> read =
                output == Output::Err ? process.readErrorLine(left) : process.readLine(left);
            if (!read)
                return false;
            // The whole line must match. Lines that do not match are consumed, so callers must ask
            // for the lines of one output in the order the peer prints them.
            if (*read == line)
                return true;
        }
        return false;
    }
}

TEST(IgtlExamples, ClientReceivesTheTrackerServersTransformsAndItsDrop)
{
    ExampleServer server("Tracker/TrackerServer", {"500"});
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(server.collector.waitForCount(100));
    // Waiting for the drop before copying the messages makes the count below exact: after the loss
    // nothing more arrives, so 100 means neither fewer nor more.
    ASSERT_TRUE(server.lost.wait());
    const std::vector<Received> received = server.collector.received();
    ASSERT_EQ(received.size(), 100u);
    for (const Received& message : received)
    {
        EXPECT_EQ(message.type, "TRANSFORM");
        EXPECT_EQ(message.deviceName, "Tracker");
    }
    EXPECT_EQ(server.log.count("Example: Connection is terminated (peer 127.0.0.1:"), 1u);
    EXPECT_EQ(server.connection.state(), Connection::Disconnected);
    // A single connect line shows that the client did not connect again after the drop.
    EXPECT_EQ(server.log.count("is connected to the server"), 1u);
}

TEST(IgtlExamples, ClientReceivesTheImagerServersImage)
{
    ExampleServer server("Imager/ImagerServer", {"50", imageDirectory()});
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(server.collector.waitForCount(1));
    const Received image = server.collector.received()[0];
    EXPECT_EQ(image.type, "IMAGE");
    // The server program sends under this name too, so the same name is expected here and from
    // ImagerClient below.
    EXPECT_EQ(image.deviceName, "ImagerClient");
    EXPECT_EQ(image.dimensions[0], 256);
    EXPECT_EQ(image.dimensions[1], 256);
    EXPECT_EQ(image.dimensions[2], 1);
    EXPECT_EQ(image.scalarType, igtl::ImageMessage::TYPE_UINT8);
}

TEST(IgtlExamples, ClientStartsTheTrackingDataServer)
{
    ExampleServer server("TrackingData/TrackingDataServer", {});
    ASSERT_TRUE(server.open());
    igtl::StartTrackingDataMessage::Pointer start = igtl::StartTrackingDataMessage::New();
    start->SetDeviceName("Tracker");
    start->SetResolution(50);
    // The request goes out before the wait because this server streams tracking data only once a
    // client has asked for it.
    ASSERT_TRUE(server.connection.sendMessage(*start));
    ASSERT_TRUE(server.collector.waitForCount(1));
    const Received tracking = server.collector.received()[0];
    EXPECT_EQ(tracking.type, "TDATA");
    EXPECT_EQ(tracking.deviceName, "Tracker");
    // This counts the tracking elements inside one message, not messages.
    EXPECT_EQ(tracking.elements, 3);
}

TEST(IgtlExamples, ClientQueriesThePolyDataServer)
{
    ExampleServer server("PolyData/PolyDataServer", {});
    ASSERT_TRUE(server.open());
    igtl::GetPolyDataMessage::Pointer query = igtl::GetPolyDataMessage::New();
    // The device name selects the data that is wanted, and the answer comes back under the same
    // name.
    query->SetDeviceName("Cube");
    ASSERT_TRUE(server.connection.sendMessage(*query));
    ASSERT_TRUE(server.collector.waitForCount(1));
    const Received poly = server.collector.received()[0];
    EXPECT_EQ(poly.type, "POLYDATA");
    EXPECT_EQ(poly.deviceName, "Cube");
    EXPECT_EQ(poly.elements, 8);
}

TEST(IgtlExamples, ServerReceivesFromTheTrackerAndImagerClients)
{
    struct Row
    {
        const char* client;
        std::vector<std::string> arguments;
        const char* type;
        const char* deviceName;
    };
    const std::vector<Row> rows{{"Tracker/TrackerClient", {"100"}, "TRANSFORM", "Tracker"},
                                {"Imager/ImagerClient", {"50", imageDirectory()}, "IMAGE", "ImagerClient"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.client);
        // Each row gets its own server and port, so messages from the first client cannot count
        // for the second.
        OurServer server;
        ASSERT_TRUE(server.opened);
        std::vector<std::string> argv{program(row.client), "127.0.0.1", std::to_string(server.port)};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        // Declared after the server, so the client process object is destroyed first, while our
        // connection is still open.
        PeerProcess client(argv);
        // Three is a minimum: the client may send on, and the loop below checks whatever has
        // arrived by then.
        ASSERT_TRUE(server.collector.waitForCount(3));
        for (const Received& message : server.collector.received())
        {
            EXPECT_EQ(message.type, row.type);
            EXPECT_EQ(message.deviceName, row.deviceName);
        }
    }
}

// The ReceiveServer prints what passes its CRC check, and skips types it does not know by their size.
TEST(IgtlExamples, ReceiveServerReadsOurMessagesInStep)
{
    ExampleServer server("Receiver/ReceiveServer", {});
    ASSERT_TRUE(server.open());

    igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
    transform->SetDeviceName("Pose");
    igtl::Matrix4x4 matrix;
    igtl::IdentityMatrix(matrix);
    // The translation sits in the last column, with a different value per axis, so a swapped row
    // or column would show in the printed rows: row 0 reads 1, 0, 0, 11.
    matrix[0][3] = 11.0f;
    matrix[1][3] = 22.0f;
    matrix[2][3] = 33.0f;
    transform->SetMatrix(matrix);
    ASSERT_TRUE(server.connection.sendMessage(*transform));
    ASSERT_TRUE(expectLine(server.process, "Receiving TRANSFORM data type."));
    // The matrix goes to stdout, the rest of the report to stderr.
    ASSERT_TRUE(expectLine(server.process, "1, 0, 0, 11", Output::Out));
    ASSERT_TRUE(expectLine(server.process, "0, 1, 0, 22", Output::Out));
    ASSERT_TRUE(expectLine(server.process, "0, 0, 1, 33", Output::Out));

    IGTL::TrackingMessage::Pointer tracking = IGTL::TrackingMessage::New();
    tracking->SetDeviceName("Tool");
    tracking->quality = 0.5f;
    ASSERT_TRUE(server.connection.sendMessage(*tracking));
    ASSERT_TRUE(expectLine(server.process, "Receiving : TRACKING_VLO"));
    // The server skips this body by its announced size. A wrong size would leave it out of step,
    // and the IMAGE report expected next would not come.
    ASSERT_TRUE(expectLine(server.process, "Size : 52"));

    igtl::ImageMessage::Pointer image = igtl::ImageMessage::New();
    image->SetDeviceName("Slice");
    image->SetDimensions(4, 3, 2);
    image->SetScalarType(igtl::ImageMessage::TYPE_INT16);
    // The buffer size follows from the dimensions and scalar type, so both are set first: 4 * 3 *
    // 2 voxels of 2 bytes make 48 bytes.
    image->AllocateScalars();
    std::memset(image->GetScalarPointer(), 0, static_cast<size_t>(image->GetImageSize()));
    ASSERT_TRUE(server.connection.sendMessage(*image));
    ASSERT_TRUE(expectLine(server.process, "Receiving IMAGE data type."));
    ASSERT_TRUE(expectLine(server.process, "Device Name           : Slice"));
    // The server prints the type's number, and 4 is the value of TYPE_INT16.
    ASSERT_TRUE(expectLine(server.process, "Scalar Type           : 4"));
    ASSERT_TRUE(expectLine(server.process, "Dimensions            : (4, 3, 2)"));
}
