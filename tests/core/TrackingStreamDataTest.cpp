// The tracking frame: the count check against its stream, the device timestamp rules of construction and
// update, copies, lookups and the consistency of the instruments' timestamps.
#include "Stream/core/TrackingStreamData.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DataComponent.h"
#include "tests/core/ScriptedStream.h"
#include "tests/core/TestTrackingStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    TrackingInstrument instrument(const std::string& id, uint64_t timestamp, const std::string& name = "")
    {
        // Without a name the ID doubles as the name. The instrument starts active.
        TrackingInstrument i(TrackerID(id, "", name.empty() ? id : name), true);
        i.timestamp = timestamp;
        return i;
    }

    // A component that carries one number, so that a test can tell a copied component from a
    // shared one by changing the source afterwards.
    class Tag : public DataComponent<Tag>
    {
    public:
        Tag() = default;
        explicit Tag(int value) : value(value) {}
        Tag(const Tag& o) : DataComponent<Tag>(o), value(o.value) {}
        Tag& operator=(const Tag& o)
        {
            Configurable::operator=(o);
            value = o.value;
            return *this;
        }
        std::string id() const override { return "Tag"; }
        int value = 0;
    };

    // Returns -1 for a frame without a Tag, a value no test stores, so a missing component cannot
    // be mistaken for a default one with value 0.
    int tagOf(const StreamData& frame)
    {
        const Tag* tag = frame.components().get<Tag>();
        return tag ? tag->value : -1;
    }
}

TEST(TrackingStreamData, CountMismatchWarns)
{
    const std::string warning =
        "Number of instruments does not match the number of instruments of the TrackingStream";
    TestTrackingStream three;
    for (const char* id : {"a", "b", "c"})
        three.store().create(TrackerID(id, "", ""), true);
    TestTrackingStream empty;
    ScriptedStream other("Other", false);

    struct Row
    {
        const char* name;
        Stream* stream;
        size_t given;
        int warnings;
    };
    // A warning needs a tracking stream that has instruments and a different count. An empty
    // tracking stream, another kind of stream and a null stream all accept two instruments
    // silently.
    const Row rows[] = {
        {"fewer than the stream", &three, 2, 1},
        {"more than the stream", &three, 4, 1},
        {"as many as the stream", &three, 3, 0},
        {"stream without instruments", &empty, 2, 0},
        {"not a tracking stream", &other, 2, 0},
        {"no stream", nullptr, 2, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<TrackingInstrument> given;
        for (size_t i = 0; i < row.given; ++i)
            given.push_back(instrument("i" + std::to_string(i), 100 + i));
        LogCapture capture;
        const TrackingStreamData frame(row.stream, given);
        EXPECT_EQ(frame.instruments().size(), row.given);
        // Timestamps count up from 100, so 100 here shows that construction takes the device
        // timestamp from the first instrument given.
        EXPECT_EQ(frame.timestampDevice(), 100u);
        EXPECT_EQ(frame.timestampArrival(), 0u);
        EXPECT_EQ(capture.count(3, "TrackingStreamData", warning), row.warnings);
        // Comparing the total as well as the matching count rules out unrelated log records.
        EXPECT_EQ(capture.records().size(), static_cast<size_t>(row.warnings));
    }
}

TEST(TrackingStreamData, TrackingStreamOfTheProducer)
{
    TestTrackingStream tracking;
    ScriptedStream other("Other", false);
    EXPECT_EQ(TrackingStreamData(&tracking, {}).trackingStream(), &tracking);
    EXPECT_EQ(TrackingStreamData(&other, {}).trackingStream(), nullptr);
    // stream() still returns the producer, so the null above comes from its type and not from a
    // lost pointer.
    EXPECT_EQ(TrackingStreamData(&other, {}).stream(), &other);
    EXPECT_EQ(TrackingStreamData(nullptr, {}).trackingStream(), nullptr);
    EXPECT_EQ(TrackingStreamData(nullptr, {}).timestampDevice(), 0u);
}

TEST(TrackingStreamData, ConsistentDeviceTimestamps)
{
    struct Row
    {
        const char* name;
        std::vector<uint64_t> timestamps;
        uint64_t device;  // set after construction
        bool consistent;
    };
    // Zero timestamps are ignored and the others must equal the frame's device timestamp: {50, 0,
    // 50} passes against 50, while 51 or 40 breaks it, whatever its position.
    const Row rows[] = {
        {"no instruments", {}, 50, true},
        {"all equal", {50, 50}, 50, true},
        {"equal or zero", {50, 0, 50}, 50, true},
        {"all zero", {0, 0}, 50, true},
        {"one other", {50, 0, 51}, 50, false},
        {"first differs from device", {40, 50}, 50, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<TrackingInstrument> instruments;
        for (uint64_t t : row.timestamps)
            instruments.push_back(instrument("i" + std::to_string(instruments.size()), t));
        TrackingStreamData frame(nullptr, instruments);
        // Overrides what construction took from the first instrument. For {0, 0} that would have
        // been 0; with 50 set, the row proves that zeros are skipped rather than merely equal.
        frame.setTimestampDevice(row.device);
        EXPECT_EQ(frame.consistentDeviceTimestamps(), row.consistent);
    }
}

TEST(TrackingStreamData, UpdateTakesInstrumentsAndComponentsKeepsStreamAndArrival)
{
    TestTrackingStream stream;
    TrackingStreamData frame(&stream, {instrument("a", 1)});
    frame.setTimestampArrival(uint64_t(1000));
    frame.components().add(std::make_unique<Tag>(1));

    TrackingStreamData other(nullptr, {instrument("x", 70), instrument("y", 80)});
    other.setTimestampDevice(99);  // differs from its first instrument's timestamp
    other.setTimestampArrival(uint64_t(2000));
    other.components().add(std::make_unique<Tag>(2));

    frame.update(other);
    // The value is 70, from the first copied instrument, and not the 99 set on the source frame:
    // update recomputes the device timestamp instead of copying it.
    EXPECT_EQ(frame.timestampDevice(), 70u);
    EXPECT_EQ(frame.timestampArrival(), 1000u);
    EXPECT_EQ(frame.stream(), &stream);
    ASSERT_EQ(frame.instruments().size(), 2u);
    EXPECT_EQ(frame.instruments()[1].id.ID(), "y");
    EXPECT_EQ(tagOf(frame), 2);
    // A copy: changing the source afterwards leaves the frame alone.
    other.components().get<Tag>()->value = 3;
    EXPECT_EQ(tagOf(frame), 2);

    // From itself: instruments and components stay, the device timestamp is recomputed.
    frame.setTimestampDevice(5);
    // Source and target are the same object here, so an update that cleared its own lists before
    // reading the source would lose the data checked below.
    frame.update(frame);
    EXPECT_EQ(frame.timestampDevice(), 70u);
    EXPECT_EQ(frame.instruments().size(), 2u);
    EXPECT_EQ(tagOf(frame), 2);

    // From a frame without instruments: the device timestamp is kept.
    frame.update(TrackingStreamData(nullptr, {}));
    EXPECT_TRUE(frame.instruments().empty());
    EXPECT_EQ(frame.timestampDevice(), 70u);
    // Components are replaced, not merged: a source without a Tag removes the one the frame had.
    EXPECT_EQ(tagOf(frame), -1);
}

TEST(TrackingStreamData, UpdateComponentsCopies)
{
    TrackingStreamData frame(nullptr, {});
    frame.components().add(std::make_unique<Tag>(1));
    DataComponentList list;
    list.add(std::make_unique<Tag>(4));
    frame.updateComponents(list);
    EXPECT_EQ(tagOf(frame), 4);
    // Changing the list after the update must not reach the frame, which shows that the frame owns
    // its own Tag.
    list.get<Tag>()->value = 5;
    EXPECT_EQ(tagOf(frame), 4);
}

TEST(TrackingStreamData, CloneIsIndependent)
{
    TestTrackingStream stream;
    stream.store().create(TrackerID("a", "", ""), true);
    TrackingStreamData frame(&stream, {instrument("a", 3)});
    // Deliberately different from the instrument's timestamp 3, so the clone's 4 below shows that
    // cloning copies the field and does not derive it again.
    frame.setTimestampDevice(4);
    frame.setTimestampArrival(uint64_t(5));
    frame.components().add(std::make_unique<Tag>(6));

    const std::unique_ptr<StreamData> copy = frame.clone();
    const auto* typed = dynamic_cast<const TrackingStreamData*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->stream(), &stream);
    EXPECT_EQ(typed->timestampDevice(), 4u);
    EXPECT_EQ(typed->timestampArrival(), 5u);
    EXPECT_EQ(typed->instruments().size(), 1u);
    frame.components().get<Tag>()->value = 7;
    // Empties the original's instruments and components. The clone must keep its one instrument
    // and the Tag value 6 it had when copied.
    frame.update(TrackingStreamData(nullptr, {}));
    EXPECT_EQ(tagOf(*typed), 6);
    EXPECT_EQ(typed->instruments().size(), 1u);
}

TEST(TrackingStreamData, Lookups)
{
    // Two entries share the ID b and two share the name Probe, so each lookup has a duplicate to
    // resolve. The first in the given order wins: b yields timestamp 1, not 3.
    const TrackingStreamData frame(nullptr, {instrument("b", 1, "Probe"), instrument("a", 2, "Probe"),
                                             instrument("b", 3, "Other")});
    ASSERT_TRUE(frame.instrument("b").has_value());
    EXPECT_EQ(frame.instrument("b")->timestamp, 1u);  // the first match
    EXPECT_EQ(frame.instrument("a")->timestamp, 2u);
    // Probe exists only as a name and b, further down, only as an ID, so these two checks show
    // that neither lookup falls back to the other field.
    EXPECT_FALSE(frame.instrument("Probe").has_value());
    ASSERT_TRUE(frame.instrumentByName("Probe").has_value());
    EXPECT_EQ(frame.instrumentByName("Probe")->id.ID(), "b");
    EXPECT_EQ(frame.instrumentByName("Other")->timestamp, 3u);
    EXPECT_FALSE(frame.instrumentByName("b").has_value());
}
