// The tracking stream: what emitSignals announces and in which order, the timestamps of the frames it builds,
// selection, renaming and activation with their refusals, the fall-back to devices() and describe().
#include "Stream/core/TrackingStream.h"

#include "Host/core/LogCapture.h"
#include "tests/core/TestTrackingStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    using Events = std::vector<std::string>;

    // Reads the system clock in milliseconds since its epoch, the same scale as a frame's arrival
    // timestamp, so the two can be compared directly.
    uint64_t nowMs()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    }

    // Every log line as "level [category] message".
    std::vector<std::string> lines(const LogCapture& capture)
    {
        // Keeps the order of logging, so comparing the whole list checks the number and sequence
        // of the messages as well as their text.
        std::vector<std::string> result;
        for (const Log::Record& r : capture.records())
            result.push_back(std::to_string(r.level) + " [" + r.category + "] " + r.message);
        return result;
    }

    // The base text that describe() appends, for a stream in this state that never emitted a frame.
    std::string baseText(const Stream& stream) { return stream.Stream::describe(); }

    // Three instruments a, b, c with timestamps 10, 20, 30; main a.
    void fill(TestTrackingStream& stream)
    {
        // Created out of order on purpose: a test that then reads a, b, c sees the store's
        // ordering by ID, not the order of insertion.
        for (const char* id : {"c", "a", "b"})
            stream.store().create(TrackerID(id, "", std::string("name ") + id), true);
        // Goes to the store directly, so it works even for a stream that refuses selection, and
        // the main instrument is known before a test starts recording.
        stream.store().setMainById("a");
        stream.store().update("a", Eigen::Matrix4d::Identity(), 1.0, 10, 0);
        stream.store().update("b", Eigen::Matrix4d::Identity(), 1.0, 20, 0);
        stream.store().update("c", Eigen::Matrix4d::Identity(), 1.0, 30, 0);
    }
}

TEST(TrackingStream, NewStream)
{
    TestTrackingStream stream;
    EXPECT_EQ(stream.kind(), 9);
    EXPECT_EQ(stream.numInstruments(false), 0);
    EXPECT_EQ(stream.numInstruments(true), 0);
    EXPECT_TRUE(stream.instruments().empty());
    EXPECT_EQ(stream.mainInstrumentId(), "");
    EXPECT_EQ(stream.mainInstrumentIndex(), 0u);
    EXPECT_EQ(stream.mainInstrumentName(), "");
    // With no instruments the part before the separator is empty, but the separator stays.
    EXPECT_EQ(stream.describe(), " | " + baseText(stream));
    EXPECT_EQ(baseText(stream), "Closed | 0.0 Hz");
}

// Every combination of the three bits: the announcements always come in the same order.
TEST(TrackingStream, EmitSignalsOrder)
{
    // The index is the flag value: 1 asks for the frame, 2 for the main instrument, 4 for the
    // instrument list. Value 5 is 4 + 1 and so gives the instruments, then the frame. The 10 is
    // the timestamp that fill() gave a, the main instrument.
    const std::vector<Events> expected = {
        {},
        {"frame:a,b,c,@10"},
        {"main:a"},
        {"main:a", "frame:a,b,c,@10"},
        {"instruments"},
        {"instruments", "frame:a,b,c,@10"},
        {"instruments", "main:a"},
        {"instruments", "main:a", "frame:a,b,c,@10"},
    };
    for (uint32_t value = 0; value < 8; ++value)
    {
        SCOPED_TRACE("flags " + std::to_string(value));
        TestTrackingStream stream;
        fill(stream);
        // Connected after fill(), so the recorder holds only what the emission below announces.
        // Stream and recorder are new for each value, so nothing carries over.
        AnnouncementRecorder recorder(stream);
        stream.emitSignals(InstrumentModifications(value));
        EXPECT_EQ(recorder.events(), expected[value]);
    }
}

// The main-changed announcement carries the main ID at the time of the emission, read from the store.
TEST(TrackingStream, SlotsMayCallTheStreamAndItsStore)
{
    TestTrackingStream stream;
    fill(stream);
    std::vector<std::string> seen;
    AnnouncementRecorder recorder(stream);
    // The slot reads from the stream and changes its store in the middle of an emission. If
    // emitSignals held a non-recursive store lock while calling slots, this would deadlock.
    auto connection = stream.signalInstrumentsChanged.connect([&] {
        seen.push_back(stream.mainInstrumentName());
        stream.setInstrumentActive("b", false);
    });
    stream.emitSignals(InstrumentModification::InstrumentsChanged | InstrumentModification::PosesChanged);
    EXPECT_EQ(seen, std::vector<std::string>{"name a"});
    ASSERT_EQ(recorder.frames().size(), 1u);
    // The slot switched b off during the first announcement and the frame already shows it, so the
    // frame is built after that announcement and not before the emission starts.
    EXPECT_FALSE(recorder.frames()[0]->instrument("b")->active);
    // The slot refers to local variables, so the connection ends before they go out of scope.
    connection->disconnect();
}

TEST(TrackingStream, CreateTrackingStreamDataTimestamps)
{
    struct Row
    {
        const char* name;
        bool withInstruments;
        bool mainActive;
        uint64_t device;
    };
    // b (timestamp 20) is main; a (10) comes first in ID order.
    const Row rows[] = {
        {"main active", true, true, 20},
        {"main inactive", true, false, 10},
        {"no instruments", false, false, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestTrackingStream stream;
        if (row.withInstruments)
        {
            fill(stream);
            // Selection comes first, then activation, so the second row has a main instrument that
            // is selected but inactive.
            stream.setMainInstrumentById("b");
            stream.setInstrumentActive("b", row.mainActive);
        }
        // The arrival time is taken from the clock while the frame is built, so it cannot be given
        // as a fixed value. Readings just before and after enclose it, both ends included.
        const uint64_t before = nowMs();
        const std::unique_ptr<TrackingStreamData> frame = stream.createTrackingStreamData();
        const uint64_t after = nowMs();
        EXPECT_EQ(frame->timestampDevice(), row.device);
        EXPECT_GE(frame->timestampArrival(), before);
        EXPECT_LE(frame->timestampArrival(), after);
        EXPECT_EQ(frame->stream(), &stream);
        EXPECT_EQ(frame->trackingStream(), &stream);
        EXPECT_EQ(frame->instruments().size(), row.withInstruments ? 3u : 0u);
    }
}

TEST(TrackingStream, SelectionAnnouncesTheNewMain)
{
    TestTrackingStream stream;
    fill(stream);
    AnnouncementRecorder recorder(stream);
    LogCapture capture;

    // The index counts in ID order, so 1 means b although fill() created c first.
    stream.setMainInstrument(1);
    EXPECT_EQ(stream.mainInstrumentId(), "b");
    EXPECT_EQ(stream.mainInstrumentIndex(), 1u);
    EXPECT_EQ(stream.mainInstrumentName(), "name b");
    stream.setMainInstrument(1);  // no change, no announcement
    stream.setMainInstrumentById("c");
    // Selecting the current main again is silent, just as it is by index.
    stream.setMainInstrumentById("c");
    // An unknown ID is logged by the store and leaves c selected, so it adds no event to the two
    // below.
    stream.setMainInstrumentById("x");
    EXPECT_EQ(recorder.events(), (Events{"main:b", "main:c"}));
    EXPECT_EQ(lines(capture), std::vector<std::string>{"4 [ThreadSafeInstruments] setMainById: Instrument with ID x not found"});
}

TEST(TrackingStream, SelectionRefusedWhenUnsupported)
{
    // The first argument switches main selection off and the second keeps renaming on. Each is
    // refused independently of the other.
    TestTrackingStream stream(false, true);
    fill(stream);
    AnnouncementRecorder recorder(stream);
    LogCapture capture;

    stream.setMainInstrument(2);
    // Refusal by index leaves no log record, whereas refusal by ID logs one. The check sits
    // between the two calls to tell them apart.
    EXPECT_TRUE(capture.records().empty());
    stream.setMainInstrumentById("c");
    EXPECT_EQ(lines(capture),
              std::vector<std::string>{"4 [TrackingStream] Cannot select main instrument. Tracking stream does not "
                                       "support main instrument selection."});
    EXPECT_EQ(stream.mainInstrumentId(), "a");
    EXPECT_EQ(stream.mainInstrumentIndex(), 0u);
    EXPECT_TRUE(recorder.events().empty());
}

TEST(TrackingStream, Renaming)
{
    struct Row
    {
        const char* name;
        bool supported;
        std::string id;
        std::string newName;
        Events events;
        std::string nameAfter;  // of instrument b
        std::vector<std::string> log;
    };
    // An event comes only when the name really changes. An unknown ID is ignored without a log
    // line, and only an unsupported rename explains itself in the log.
    const std::vector<Row> rows = {
        {"new name", true, "b", "Probe", {"instruments"}, "Probe", {}},
        {"current name", true, "b", "name b", {}, "name b", {}},
        {"unknown ID", true, "x", "Probe", {}, "name b", {}},
        {"unsupported", false, "b", "Probe", {}, "name b",
         {"4 [TrackingStream] Cannot set instrument name. Tracking stream does not support instrument renaming."}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestTrackingStream stream(true, row.supported);
        fill(stream);
        AnnouncementRecorder recorder(stream);
        LogCapture capture;
        stream.setInstrumentName(row.id, row.newName);
        EXPECT_EQ(recorder.events(), row.events);
        // Looks at b in each row, also when the call named x, to show that a refused or unmatched
        // rename left it untouched.
        EXPECT_EQ(stream.queryInstrument("b")->id.name(), row.nameAfter);
        EXPECT_EQ(lines(capture), row.log);
    }
}

TEST(TrackingStream, ActivationEmitsNothingAndShowsInTheNextFrame)
{
    TestTrackingStream stream;
    fill(stream);
    AnnouncementRecorder recorder(stream);
    stream.setInstrumentActive("c", false);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(stream.isInstrumentActive("c"));
    EXPECT_TRUE(stream.isInstrumentActive("a"));
    EXPECT_EQ(stream.numInstruments(true), 2);
    EXPECT_EQ(stream.numInstruments(false), 3);
    ASSERT_EQ(stream.activeInstruments().size(), 2u);
    // With c inactive the active list is a, b in ID order, so index 1 is b.
    EXPECT_EQ(stream.activeInstruments()[1].id.ID(), "b");

    // Activation announced nothing by itself. A later emission for poses carries the changed
    // state, because the frame takes its instruments at that moment.
    stream.emitSignals(InstrumentModification::PosesChanged);
    ASSERT_EQ(recorder.frames().size(), 1u);
    EXPECT_FALSE(recorder.frames()[0]->instrument("c")->active);

    LogCapture capture;
    // For an unknown ID the answer is false, the same as for an inactive instrument; the log line
    // is what distinguishes them.
    EXPECT_FALSE(stream.isInstrumentActive("x"));
    EXPECT_EQ(lines(capture), std::vector<std::string>{"4 [ThreadSafeInstruments] isActive: Instrument with ID x not found"});
}

TEST(TrackingStream, Describe)
{
    TestTrackingStream stream;
    stream.store().create(TrackerID("a", "", ""), true);
    EXPECT_EQ(stream.describe(), "1 instruments | " + baseText(stream));
    stream.store().create(TrackerID("b", "", ""), true);
    stream.store().create(TrackerID("c", "", ""), true);
    EXPECT_EQ(stream.describe(), "3 instruments | " + baseText(stream));
    stream.setInstrumentActive("b", false);
    // The active count appears only when some instrument is inactive: with 3 of 3 active it is
    // left out, with 2 or 0 it is shown.
    EXPECT_EQ(stream.describe(), "3 instruments (2 active) | " + baseText(stream));
    stream.setInstrumentActive("a", false);
    stream.setInstrumentActive("c", false);
    EXPECT_EQ(stream.describe(), "3 instruments (0 active) | " + baseText(stream));

    // Opening runs asynchronously, so the state is read only after the future is ready.
    ASSERT_TRUE(stream.openAsync().wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    // Spelled out instead of using baseText(), because the change from Closed to Open is what this
    // line checks.
    EXPECT_EQ(stream.describe(), "3 instruments (0 active) | Open | 0.0 Hz");
}

namespace
{
    // A stream of the older kind: its instruments come from devices(), its store stays empty.
    class DeviceListStream : public TestTrackingStream
    {
    public:
        // Lists d1 before d0, which is not ID order, so a test can tell this list from one sorted
        // by the store. The inactive second entry makes the total and active counts differ.
        std::vector<TrackingInstrument> devices() const override
        {
            TrackingInstrument first(TrackerID("d1", "M", "First"), true);
            first.timestamp = 5;
            TrackingInstrument second(TrackerID("d0", "M", "Second"), false);
            second.timestamp = 7;
            return {first, second};
        }
    };
}

TEST(TrackingStream, OlderInterfaceFallsBackToDevices)
{
    DeviceListStream stream;
    AnnouncementRecorder recorder(stream);
    LogCapture capture;

    // Reading falls back silently, in the order devices() gives.
    ASSERT_EQ(stream.instruments().size(), 2u);
    EXPECT_EQ(stream.instruments()[0].id.ID(), "d1");
    EXPECT_EQ(stream.numInstruments(false), 2);
    EXPECT_EQ(stream.numInstruments(true), 1);
    ASSERT_EQ(stream.activeInstruments().size(), 1u);
    EXPECT_EQ(stream.activeInstruments()[0].id.ID(), "d1");
    ASSERT_TRUE(stream.queryInstrument("d0").has_value());
    EXPECT_EQ(stream.queryInstrument("d0")->id.name(), "Second");
    EXPECT_FALSE(stream.queryInstrument("x").has_value());
    EXPECT_TRUE(stream.isInstrumentActive("d1"));
    EXPECT_FALSE(stream.isInstrumentActive("d0"));
    EXPECT_EQ(stream.describe(), "2 instruments (1 active) | " + baseText(stream));
    const std::unique_ptr<TrackingStreamData> frame = stream.createTrackingStreamData();
    EXPECT_EQ(frame->instruments().size(), 2u);
    // The timestamp is 5 from d1, the first in the list and active. The empty store has no main
    // instrument to supply another.
    EXPECT_EQ(frame->timestampDevice(), 5u);
    // The same capture goes on below, so being empty here means that the exact log list further
    // down starts with the first store-only call.
    EXPECT_TRUE(capture.records().empty());

    // The store-only operations say so, then act on the empty store.
    stream.setMainInstrument(1);
    // Gives two log lines: the notice about the old interface, then the store's own complaint,
    // since d0 is known only to devices().
    stream.setMainInstrumentById("d0");
    EXPECT_EQ(stream.mainInstrumentIndex(), 1u);  // the index setMain stored in the empty store
    EXPECT_EQ(stream.mainInstrumentId(), "");
    EXPECT_EQ(stream.mainInstrumentName(), "");
    // Adds only the notice. As in the renaming test, the store says nothing about an ID it does
    // not hold.
    stream.setInstrumentName("d0", "Renamed");
    stream.setInstrumentActive("d0", true);
    // Still answered from devices(), so the message for x comes from the stream and not from the
    // store.
    EXPECT_FALSE(stream.isInstrumentActive("x"));
    // One entry per notice or failure, in the order of the calls, so adding, removing or moving a
    // call above changes this list too.
    EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                  "4 [] setMainInstrument function is not supported by the old interface!",
                                  "4 [] setMainInstrumentById function is not supported by the old interface!",
                                  "4 [ThreadSafeInstruments] setMainById: Instrument with ID d0 not found",
                                  "4 [] mainInstrumentIndex function is not supported by the old interface!",
                                  "4 [] mainInstrumentId function is not supported by the old interface!",
                                  "4 [] mainInstrumentName function is not supported by the old interface!",
                                  "4 [] setInstrumentName function is not supported by the old interface!",
                                  "4 [] setInstrumentActive function is not supported by the old interface!",
                                  "4 [ThreadSafeInstruments] setActive: Instrument with ID d0 not found",
                                  "4 [TrackingStream] Instrument with ID x not found",
                              }));
    // setMain on the empty store stored index 1 and reported a main change with the (empty) main ID.
    EXPECT_EQ(recorder.events(), Events{"main:"});
    // The attempt to activate d0 reached only the store, where it failed, so the answer from
    // devices() is still false.
    EXPECT_FALSE(stream.isInstrumentActive("d0"));  // devices() is unchanged
}

TEST(TrackingStream, StoreIsUsedOnceItHoldsInstruments)
{
    DeviceListStream stream;
    stream.store().create(TrackerID("s", "", "Stored"), true);
    LogCapture capture;
    // One stored instrument outweighs the two that devices() returns: the lists are not merged,
    // and the fallback applies only to an empty store.
    EXPECT_EQ(stream.numInstruments(false), 1);
    ASSERT_EQ(stream.instruments().size(), 1u);
    EXPECT_EQ(stream.instruments()[0].id.ID(), "s");
    EXPECT_FALSE(stream.queryInstrument("d0").has_value());
    // d0 exists only in devices(), which is no longer consulted here. This call logs the miss,
    // whereas queryInstrument above returns an empty result silently.
    EXPECT_FALSE(stream.isInstrumentActive("d0"));
    // devices() still lists two against one stored: the old-interface line, then the store's own answer.
    EXPECT_EQ(stream.mainInstrumentId(), "s");
    // Just two lines although several calls came before: counting, listing and querying leave no
    // record when the store answers.
    EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                  "4 [ThreadSafeInstruments] isActive: Instrument with ID d0 not found",
                                  "4 [] mainInstrumentId function is not supported by the old interface!",
                              }));
}
