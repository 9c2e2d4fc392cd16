// The tracking streams both ways over a raw peer on 127.0.0.1: which messages become frames, the instruments
// they carry, and the names, stamps and qualities the out-stream writes.
#include "Stream/igtl/IgtlTrackingOutStream.h"
#include "Stream/igtl/IgtlTrackingStream.h"

#include "IgtlTestSupport.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/TrackingMessage.h"

#include <igtlTimeStamp.h>
#include <igtlTrackingDataMessage.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Veltrano;
using namespace Veltrano::Testing;
using IGTL::Connection;

namespace
{
    // A client connection to a raw server, opened, with the server's end accepted.
    struct Link
    {
        // The members are initialised in declaration order, so the server already listens and
        // knows its port when the connection is built. Moving `server` below `connection` would
        // read the port too early.
        Link() : connection("Tracking", "127.0.0.1", server.port(), false, true, false)
        {
            // Connected before the open, so that a loss at any later moment is counted in `lost`.
            lostSlot = connection.signalConnectionLost.connect([this] { lost.set(); });
            opened = resolved(connection.openAsync());
            // The listening socket completes the TCP handshake by itself, so the open above can
            // finish before this call picks up the server's end.
            peer = server.accept();
        }
        ~Link()
        {
            // The close is awaited while the slot and `lost` still exist. `lost` is declared after
            // `connection` and so is destroyed before it; a slot left connected could then set a
            // dead event.
            resolved(connection.closeAsync());
            lostSlot->disconnect();
        }
        // Tests assert this before they use `peer`, which is an empty optional when the accept
        // timed out.
        bool ready() const { return opened && peer && connection.isConnected(); }

        RawServer server;
        Connection connection;
        bool opened = false;
        std::optional<RawPeer> peer;
        Event lost;
        std::shared_ptr<SignalConnection> lostSlot;
    };

    using Frames = StreamFrames<TrackingStreamData>;

    // Counts messages once every earlier slot of the connection (the stream's handler) has seen them.
    struct Handled
    {
        // Build this after the stream under test: the slot has to come later in the connection's
        // slot order than the stream's, or a count would not prove that the stream has finished
        // with the message.
        explicit Handled(Connection& connection)
        {
            slot = connection.signalMessageReceived.connect([this](const IGTL::ParsedMessage&) { event.set(); });
        }
        // The slot captures this object, so it must be gone before `event` is.
        ~Handled() { slot->disconnect(); }
        Event event;
        std::shared_ptr<SignalConnection> slot;
    };

    // Packs a TRACKING_VLO frame as a peer would send it. The matrix is the identity except for
    // the translation's x, which lets a test tell frames apart.
    Bytes trackingVloFrame(const std::string& name, float quality, float x)
    {
        IGTL::TrackingMessage::Pointer message = IGTL::TrackingMessage::New();
        message->SetDeviceName(name.c_str());
        igtl::Matrix4x4 matrix;
        igtl::IdentityMatrix(matrix);
        matrix[0][3] = x;
        message->SetMatrix(matrix);
        message->quality = quality;
        return packed(*message);
    }

    // The time stamp is in milliseconds: 1500 here is expected as 1.5 seconds in a message header.
    // The x goes into the matrix's translation column, as in the received frames.
    TrackingInstrument instrument(const std::string& name, uint64_t timestamp, double quality = 1.0, double x = 0.0)
    {
        TrackingInstrument result(TrackerID("id-" + name, "", name), true);
        result.timestamp = timestamp;
        result.quality = quality;
        result.matrix(0, 3) = x;
        return result;
    }

    // Runs the naming alone, with no link or stream object; the time stamps are 0 because only the
    // names matter here.
    std::vector<std::string> names(const std::vector<std::string>& instrumentNames, const std::string& prefix)
    {
        std::vector<TrackingInstrument> instruments;
        for (const std::string& name : instrumentNames)
            instruments.push_back(instrument(name, 0));
        return IGTL::IgtlTrackingOutStream::instrumentsNames(instruments, prefix);
    }
}

// A wire name with a colon gives the part after it as the instrument's name, and one without gives
// itself. The stream's full name and its five-character form "Track" both pass before the colon;
// another device or another letter case is refused.
TEST(IgtlTrackingStream, TransformNamesAndInstruments)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlTrackingStream stream(&link.connection, "Tracker", "TRANSFORM");
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));

    struct Case
    {
        std::string wireName;
        bool accepted;
        std::string instrumentName;
    };
    const std::vector<Case> cases = {
        {"Tracker", true, "Tracker"}, {"Tracker:Probe", true, "Probe"}, {"Track:Probe", true, "Probe"},
        {"Trac", true, "Trac"},       {"Other:Probe", false, ""},       {"tracker", false, ""},
        {"Tracker:End", true, "End"},
    };
    // Each case gets its own x, the refused ones too: "Other:Probe" carries 5 and "tracker" 6, so
    // "Tracker:End" must show up as the fifth frame with 7.
    float x = 1.0f;
    for (const Case& c : cases)
        ASSERT_TRUE(link.peer->write(transformFrame(c.wireName, x++)));
    // A TDATA of the stream's own name is not its type.
    ASSERT_TRUE(link.peer->write(trackingDataFrame("Tracker")));
    // An accepted message closes the sequence. Five cases pass, so this is the sixth frame, and
    // once it is there the refused messages before it have been dealt with. The size check below
    // then proves that they gave no frame.
    ASSERT_TRUE(link.peer->write(transformFrame("Tracker:Last", 99.0f)));
    ASSERT_TRUE(frames.arrived.waitForCount(6));

    const auto all = frames.all();
    ASSERT_EQ(all.size(), 6u);
    size_t f = 0;
    x = 1.0f;
    for (const Case& c : cases)
    {
        // Counted up before the skip, to stay in step with the values sent; `f` moves only for
        // accepted cases.
        const float sent = x++;
        if (!c.accepted)
            continue;
        const std::vector<TrackingInstrument> instruments = all[f++]->instruments();
        ASSERT_EQ(instruments.size(), 1u) << c.wireName;
        EXPECT_EQ(instruments[0].id.ID(), "igtl-0");
        EXPECT_EQ(instruments[0].id.name(), c.instrumentName) << c.wireName;
        EXPECT_EQ(instruments[0].quality, 1.0);
        // The x values are small whole numbers, which a float holds exactly, so nothing is lost on
        // the way to double.
        EXPECT_DOUBLE_EQ(instruments[0].matrix(0, 3), sent) << c.wireName;
    }
    EXPECT_EQ(all.back()->instruments()[0].id.name(), "Last");
    EXPECT_EQ(stream.devices(), all.back()->instruments());
    EXPECT_FALSE(stream.supportsInstrumentRenaming());
    resolved(stream.closeAsync());
}

TEST(IgtlTrackingStream, TrackingDataNamesAndEmptyMessages)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlTrackingStream stream(&link.connection, "Tracker", "TDATA");
    Frames frames(stream);
    ASSERT_TRUE(resolved(stream.startAsync()));
    // For TRANSFORM both the short and the full prefix pass; of these three TDATA names only two
    // become frames.
    for (const char* name : {"Tracker", "Track:x", "Tracker:x"})
        ASSERT_TRUE(link.peer->write(trackingDataFrame(name)));
    ASSERT_TRUE(frames.arrived.waitForCount(2));
    ASSERT_EQ(frames.all().size(), 2u);
    EXPECT_EQ(frames.all()[0]->instruments()[0].id.ID(), "igtl-0");

    // A TDATA without elements: its zero-length body never reaches the slots, so it is handed over directly.
    LogWaiter log;
    igtl::TrackingDataMessage::Pointer empty = igtl::TrackingDataMessage::New();
    empty->SetDeviceName("Tracker");
    empty->Pack();
    // Cast to microseconds because the system clock may tick more finely, and a time point does
    // not convert to a coarser unit implicitly.
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Called on the test's own thread, so the result, the log line and the unchanged frame count
    // can be checked at once without a wait.
    EXPECT_FALSE(stream.handleMessage(IGTL::ParsedMessage{empty.GetPointer(), "Tracker", "Tracker", now, 0.0}));
    EXPECT_EQ(log.count(4, "IgtlTrackingStream", "Failed to parse incoming message"), 1u);
    EXPECT_EQ(frames.all().size(), 2u);

    // An empty list from outside publishes nothing and keeps the instruments.
    const std::vector<TrackingInstrument> before = stream.devices();
    stream.handleIncomingTrackingInformation({}, now);
    EXPECT_EQ(stream.devices(), before);
    EXPECT_EQ(frames.all().size(), 2u);
    resolved(stream.closeAsync());
}

TEST(IgtlTrackingStream, TrackingVloQualityAndStatesWithoutFrames)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlTrackingStream stream(&link.connection, "Tracker", "TRACKING_VLO");
    Frames frames(stream);
    // Connected after the stream, so each count means that the stream's handler has already
    // returned for that message. This is what lets the test check for the absence of a frame.
    Handled handled(link.connection);

    // Closed: parsed, no frame.
    ASSERT_TRUE(link.peer->write(trackingVloFrame("Tracker:A", 0.5f, 1.0f)));
    ASSERT_TRUE(handled.event.waitForCount(1));
    EXPECT_TRUE(frames.all().empty());
    EXPECT_TRUE(stream.devices().empty());

    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(link.peer->write(trackingVloFrame("Tracker:A", 0.25f, 2.0f)));
    ASSERT_TRUE(link.peer->write(trackingVloFrame("Tracker:B", 0.75f, 3.0f)));
    ASSERT_TRUE(frames.arrived.waitForCount(2));
    auto all = frames.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->instruments()[0].id.name(), "A");
    // 0.25 and 0.75 are exact in a float, so they compare equal as doubles; 0.1 and 0.9 further
    // down would not, and their quality is not compared.
    EXPECT_EQ(all[0]->instruments()[0].quality, 0.25);
    EXPECT_EQ(all[1]->instruments()[0].id.name(), "B");
    EXPECT_EQ(all[1]->instruments()[0].id.ID(), "igtl-0");
    EXPECT_EQ(all[1]->instruments()[0].quality, 0.75);

    // Open (stopped): the message is taken but emits nothing, and the instruments stay the last frame's.
    ASSERT_TRUE(resolved(stream.stopAsync()));
    ASSERT_TRUE(link.peer->write(trackingVloFrame("Tracker:C", 0.1f, 4.0f)));
    // Dispatched after it, in order: the stream's handler is done with C before the start below.
    ASSERT_TRUE(link.peer->write(transformFrame("Tracker:T", 4.5f)));
    // Five messages so far: A while closed, A and B while running, then C and T while stopped.
    ASSERT_TRUE(handled.event.waitForCount(5));
    EXPECT_EQ(frames.all().size(), 2u);
    EXPECT_EQ(stream.devices(), all[1]->instruments());

    // A TRANSFORM of the stream's name is another type.
    ASSERT_TRUE(resolved(stream.startAsync()));
    ASSERT_TRUE(link.peer->write(transformFrame("Tracker:T", 5.0f)));
    ASSERT_TRUE(link.peer->write(trackingVloFrame("Tracker:D", 0.9f, 6.0f)));
    // The TRANSFORM went out first, so finding D as the third frame shows that it was passed over.
    ASSERT_TRUE(frames.arrived.waitForCount(3));
    EXPECT_EQ(frames.all().back()->instruments()[0].id.name(), "D");
    resolved(stream.closeAsync());
}

TEST(IgtlTrackingOutStream, InstrumentNames)
{
    struct Case
    {
        std::vector<std::string> instruments;
        std::string prefix;
        std::vector<std::string> expected;
    };
    // 22 characters, to overrun the 20 a device name can hold. "Track:" takes 6, which leaves 14
    // letters. The repeated name is cut to 18 so that its "-1" still fits, giving
    // "Track:ABCDEFGHIJKL-1".
    const std::string name22 = "ABCDEFGHIJKLMNOPQRSTUV";
    const std::vector<Case> cases = {
        {{"Probe", ""}, "Tracker", {"Track:Probe", "Track:instr"}},
        {{"Probe"}, "Trk", {"Trk:Probe"}},
        {{"Probe"}, "Track", {"Track:Probe"}},
        {{"Probe", "Probe", "Probe"}, "Tracker", {"Track:Probe", "Track:Probe-1", "Track:Probe-2"}},
        {{name22, name22}, "Tracker", {("Track:" + name22).substr(0, 20), ("Track:" + name22).substr(0, 18) + "-1"}},
        // Names that agree in their first 14 characters meet after the cut.
        {{"ABCDEFGHIJKLMNxx", "ABCDEFGHIJKLMNyy"}, "Tracker", {"Track:ABCDEFGHIJKLMN", "Track:ABCDEFGHIJKLMN"}},
        {{}, "Tracker", {}},
    };
    // The rules behind the table: the prefix is cut to five characters, an empty name becomes
    // "instr", and repeats get "-1", "-2" in order. Repeats are judged on the full names, not on
    // the cut ones.
    for (const Case& c : cases)
        EXPECT_EQ(names(c.instruments, c.prefix), c.expected) << c.prefix << " " << c.instruments.size();
}

TEST(IgtlTrackingOutStream, PerInstrumentMessages)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlTrackingOutStream transform(link.connection, "Tracker", "TRANSFORM");
    IGTL::IgtlTrackingOutStream vlo(link.connection, "Vlo", "TRACKING_VLO");
    // An out-stream is running as soon as it is built, so the test sends without starting it.
    EXPECT_EQ(transform.currentState(), Stream::Running);
    EXPECT_EQ(transform.kind(), Data::KIND_TRACKING_STREAM);

    // Nothing for a frame without instruments.
    transform.sendStreamData(TrackingStreamData(nullptr, {}));
    // One message per instrument, each stamped with that instrument's own time. Had the empty
    // frame above sent anything, it would be the first one read below.
    transform.sendStreamData(
        TrackingStreamData(nullptr, {instrument("Probe", 1500, 1.0, 1.0), instrument("", 2750, 1.0, 2.0)}));
    vlo.sendStreamData(TrackingStreamData(nullptr, {instrument("A", 3000, 0.25), instrument("B", 4000, 0.75)}));

    struct Expected
    {
        std::string type;
        std::string name;
        double seconds;
        double x;
        float quality;
    };
    // The quality in the TRANSFORM rows and the x in the TRACKING_VLO rows are fillers that the
    // loop does not compare.
    const Expected expected[] = {
        {"TRANSFORM", "Track:Probe", 1.5, 1.0, 0.0f},
        {"TRANSFORM", "Track:instr", 2.75, 2.0, 0.0f},
        {"TRACKING_VLO", "Vlo:A", 3.0, 0.0, 0.25f},
        {"TRACKING_VLO", "Vlo:B", 4.0, 0.0, 0.75f},
    };
    // Both streams write to the same connection, so the frames are read in the order of the send
    // calls.
    for (const Expected& e : expected)
    {
        std::optional<Bytes> frame = link.peer->readFrame();
        ASSERT_TRUE(frame) << e.name;
        EXPECT_EQ(headerType(*frame), e.type);
        EXPECT_EQ(headerName(*frame), e.name);
        EXPECT_NEAR(headerSeconds(*frame), e.seconds, 1e-6);
        if (e.type == "TRANSFORM")
        {
            igtl::TransformMessage::Pointer message = unpackedAs<igtl::TransformMessage>(*frame);
            ASSERT_TRUE(message);
            EXPECT_DOUBLE_EQ(IGTL::igtlToMatrix(*message)(0, 3), e.x);
        }
        else
        {
            IGTL::TrackingMessage::Pointer message = unpackedAs<IGTL::TrackingMessage>(*frame);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->quality, e.quality);
        }
    }
}

TEST(IgtlTrackingOutStream, TrackingDataFramesAndALostLink)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlTrackingOutStream tdata(link.connection, "Tracker", "TDATA");
    const std::string name22 = "ABCDEFGHIJKLMNOPQRSTUV";
    TrackingStreamData frame(nullptr, {instrument(name22, 100, 1.0, 7.0), instrument("Probe", 200)});
    // TDATA puts all instruments into one message, stamped with the frame's device time: 5000 ms
    // is read back as 5.0 s, not the instruments' 100 or 200.
    frame.setTimestampDevice(5000);
    tdata.sendStreamData(frame);
    tdata.sendStreamData(TrackingStreamData(nullptr, {}));

    std::optional<Bytes> first = link.peer->readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(headerType(*first), "TDATA");
    // The stream's name is written whole here, without the cut to "Track" and the instrument
    // suffix of the per-instrument types.
    EXPECT_EQ(headerName(*first), "Tracker");
    EXPECT_NEAR(headerSeconds(*first), 5.0, 1e-6);
    igtl::TrackingDataMessage::Pointer message = unpackedAs<igtl::TrackingDataMessage>(*first);
    ASSERT_TRUE(message);
    const std::vector<TrackingInstrument> instruments = IGTL::igtlToInstruments(*message);
    ASSERT_EQ(instruments.size(), 2u);
    // Inside TDATA the instrument's name has no prefix, so 20 of its 22 letters survive instead of
    // 14.
    EXPECT_EQ(instruments[0].id.name(), name22.substr(0, 20));
    EXPECT_DOUBLE_EQ(instruments[0].matrix(0, 3), 7.0);
    EXPECT_EQ(instruments[1].id.name(), "Probe");
    std::optional<Bytes> empty = link.peer->readFrame();
    ASSERT_TRUE(empty);
    EXPECT_EQ(headerType(*empty), "TDATA");
    // In contrast to the per-instrument types, a frame without instruments is still sent, as a
    // bare header with no body.
    EXPECT_EQ(empty->size(), size_t(IGTL_HEADER_SIZE));

    // The peer goes: frames are dropped without a word.
    link.peer->close();
    // Waits until the connection itself has noticed the loss, so the sends below meet a link
    // already known to be down.
    ASSERT_TRUE(link.lost.wait());
    LogWaiter log;
    tdata.sendStreamData(frame);
    // A stream built on a link that is already lost has to stay quiet as well.
    IGTL::IgtlTrackingOutStream transform(link.connection, "Tracker", "TRANSFORM");
    transform.sendStreamData(frame);
    // The connection's own threads may still report the end of the link.
    for (const Log::Record& record : log.records())
        EXPECT_EQ(record.category, "IGTL.Connection") << record.message;
}

TEST(IgtlTrackingOutStream, AnUnknownTypeLogsAndSendsNothing)
{
    Link link;
    ASSERT_TRUE(link.ready());
    IGTL::IgtlTrackingOutStream wrong(link.connection, "Tracker", "IMAGE");
    IGTL::IgtlTrackingOutStream right(link.connection, "Tracker", "TRANSFORM");
    // Installed after both streams are built, so the counts below cover only what sending logs.
    LogWaiter log;
    const TrackingStreamData frame(nullptr, {instrument("Probe", 100)});
    wrong.sendStreamData(frame);
    EXPECT_EQ(log.count(4, "", "The type doesn't correspond with a valid tracking type."), 1u);
    EXPECT_EQ(log.count(4, "OpenIGTLinkTrackingOutStream", "Failed to send data"), 1u);
    // Sent after the failed frame on the same link: the first frame the peer reads is this
    // TRANSFORM, which proves that the other stream wrote nothing.
    right.sendStreamData(frame);
    std::optional<Bytes> sent = link.peer->readFrame();
    ASSERT_TRUE(sent);
    EXPECT_EQ(headerType(*sent), "TRANSFORM");
}
