// Stream groups with a real QCoreApplication on the main thread (the GUI thread of the removals) and the proxy's
// real worker emitting compound frames: adding and removing substreams, the order of a compound emission, the
// deferred deletion of removed substreams and the threads everything happens on.
#include "Stream/core/StreamGroup.h"

#include "Host/core/LogCapture.h"
#include "Stream/core/CompoundStreamData.h"
#include "Stream/core/TrackingStreamData.h"

#include "Host/thread/MainThread.h"

#include "TestStreamGroup.h"
#include "TestTrackingStream.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Runs the event loop until `done` turns true or the bound passes; false on the time-out.
    bool spinUntil(const std::function<bool()>& done)
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop,
                         [&]
                         {
                             if (done())
                                 loop.quit();
                         });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        poll.start(1);
        deadline.start(static_cast<int>(std::chrono::milliseconds(waitBound).count()));
        loop.exec();
        return done();
    }

    // A group with two logged tracking substreams "A" and "B", and a log that every signal of the three streams
    // and the compound signal write to, as "<stream>:<what>".
    struct GroupFixture : SignalReceiver
    {
        GroupFixture()
        {
            a = addLogged("A");
            b = addLogged("B");
            group.signalCompoundStreamData.connect(this, [this](std::shared_ptr<const CompoundStreamData>)
                                                   { log->add("compound"); });
            group.signalStreamData.connect(this,
                                           [this](std::shared_ptr<const StreamData>) { log->add("proxy:frame"); });
        }
        ~GroupFixture() override { disconnectAll(); }

        TrackingSubstream* addLogged(const std::string& name)
        {
            auto substream = std::make_unique<LoggedTrackingSubstream>(&group, name, log);
            TrackingSubstream* raw = substream.get();
            raw->signalStreamData.connect(this, [this, name](std::shared_ptr<const StreamData>)
                                          { log->add(name + ":frame"); });
            raw->signalInstrumentsChanged.connect(this, [this, name] { log->add(name + ":instruments"); });
            EXPECT_TRUE(group.addSubstream(std::move(substream)));
            return raw;
        }

        std::shared_ptr<const CompoundStreamData> frameFor(bool withProxyFrame, std::vector<Stream*> streams)
        {
            std::vector<std::shared_ptr<const StreamData>> subframes;
            for (Stream* stream : streams)
                subframes.push_back(std::make_shared<TestFrame>(stream));
            return std::make_shared<CompoundStreamData>(withProxyFrame ? std::make_shared<TestFrame>(&group) : nullptr,
                                                        std::move(subframes));
        }

        void start() { ASSERT_TRUE(isReady(group.startAsync())) << "group did not start"; }

        std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
        TestGroup group;
        TrackingSubstream* a = nullptr;
        TrackingSubstream* b = nullptr;
    };
}

TEST(StreamGroup, SubstreamOfAnotherGroupIsRefusedAndDestroyedByTheCallersPointer)
{
    LogCapture capture;
    auto log = std::make_shared<EventLog>();
    TestGroup group;
    TestGroup other;
    int added = 0;
    group.signalPartAdded.connect([&](Data*) { ++added; });

    EXPECT_FALSE(group.addSubstream(std::make_unique<LoggedTrackingSubstream>(&other, "stranger", log)));
    EXPECT_EQ(capture.count(3, "StreamGroup", "Substream parent must be equivalent to this stream group"), 1);
    EXPECT_EQ(log->threadOf("destroyed:stranger"), std::this_thread::get_id()) << "destroyed when the call ended";
    EXPECT_TRUE(group.substreams().empty());
    EXPECT_TRUE(group.children().empty());
    EXPECT_EQ(added, 0);
}

TEST(StreamGroup, NewSubstreamIsListedLastAndAnnouncedOnce)
{
    TestGroup group;
    auto log = std::make_shared<EventLog>();
    group.addSubstream(std::make_unique<LoggedTrackingSubstream>(&group, "first", log));
    std::vector<Data*> added;
    group.signalPartAdded.connect([&](Data* part) { added.push_back(part); });

    auto second = std::make_unique<LoggedTrackingSubstream>(&group, "second", log);
    Stream* secondStream = second.get();
    ASSERT_TRUE(group.addSubstream(std::move(second)));

    const std::vector<Stream*> streams = group.substreams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams.back(), secondStream);
    const DataList children = group.children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[1], secondStream);
    EXPECT_EQ(added, std::vector<Data*>{secondStream});
}

TEST(StreamGroup, RemovalOnTheGuiThreadIsImmediateAndAnnouncedFirst)
{
    GroupFixture f;
    std::vector<Stream*> listedDuringAnnouncement;
    f.group.signalPartRemoved.connect(
        [&](Data* part)
        {
            EXPECT_EQ(part, f.a);
            listedDuringAnnouncement = f.group.substreams();
        });

    ASSERT_TRUE(f.group.removeSubstream(f.a));

    EXPECT_EQ(listedDuringAnnouncement, (std::vector<Stream*>{f.a, f.b})) << "announced before the lists change";
    EXPECT_EQ(f.group.substreams(), std::vector<Stream*>{f.b});
    EXPECT_FALSE(f.log->contains("destroyed:A")) << "deletion waits for the next compound emission";
}

TEST(StreamGroup, RemovalFromAnotherThreadRunsOnTheGuiThread)
{
    GroupFixture f;
    std::thread::id removedOn;
    f.group.signalPartRemoved.connect([&](Data*) { removedOn = std::this_thread::get_id(); });

    bool result = false;
    std::thread requester([&] { result = f.group.removeSubstream(f.a); });
    requester.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(f.group.substreams().size(), 2u) << "nothing happens before the event loop runs";
    ASSERT_TRUE(spinUntil([&] { return f.group.substreams().size() == 1; }));
    EXPECT_EQ(removedOn, std::this_thread::get_id());
    EXPECT_EQ(f.group.substreams(), std::vector<Stream*>{f.b});
}

TEST(StreamGroup, UnknownStreamIsNotRemoved)
{
    LogCapture capture;
    GroupFixture f;
    TestTrackingStream stranger;
    int removed = 0;
    f.group.signalPartRemoved.connect([&](Data*) { ++removed; });

    EXPECT_FALSE(f.group.removeSubstream(&stranger));
    EXPECT_FALSE(f.group.removeSubstream(nullptr));

    EXPECT_EQ(capture.count(3, "StreamGroup", "Removal of substream failed. Substream not found."), 2);
    EXPECT_EQ(f.group.substreams().size(), 2u);
    EXPECT_EQ(removed, 0);
}

// Every combination of an empty or present proxy frame and emitting the substream frames or not. Substream A was
// removed just before the emission: it still gets its frame (it is awaiting deletion), and is deleted at the end
// of the emission, on the proxy's worker, whatever the flag.
TEST(StreamGroup, CompoundEmissionOrderAndDeferredDeletion)
{
    struct Row
    {
        const char* name;
        bool proxyFrame;
        bool emitSubstreams;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"proxy frame, substreams",
         true,
         true,
         {"proxy:frame", "compound", "A:instruments", "A:frame", "B:frame", "destroyed:A"}},
        {"no proxy frame, substreams", false, true, {"compound", "A:instruments", "A:frame", "B:frame", "destroyed:A"}},
        {"proxy frame, no substreams", true, false, {"proxy:frame", "compound", "destroyed:A"}},
        {"no proxy frame, no substreams", false, false, {"compound", "destroyed:A"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        GroupFixture f;
        f.start();
        ASSERT_TRUE(f.group.removeSubstream(f.a));
        f.log->clear();

        // A tracking frame with a new instrument for A, a plain frame for B.
        std::vector<std::shared_ptr<const StreamData>> subframes;
        subframes.push_back(std::make_shared<TrackingStreamData>(
            f.a, std::vector<TrackingInstrument>{TrackingInstrument(TrackerID("tool", "", "Tool"), true)}));
        subframes.push_back(std::make_shared<TestFrame>(f.b));
        auto data = std::make_shared<CompoundStreamData>(
            row.proxyFrame ? std::make_shared<TestFrame>(&f.group) : nullptr, std::move(subframes));

        ASSERT_TRUE(waitReady(f.group.emitOnWorker(data, row.emitSubstreams)));
        EXPECT_EQ(f.log->events(), row.expected);
        EXPECT_EQ(f.log->threadOf("destroyed:A"), f.group.workerId()) << "deleted by the emitting thread";
        EXPECT_EQ(f.group.substreams(), std::vector<Stream*>{f.b});
    }
}

TEST(StreamGroup, TrackingSubstreamLearnsInstrumentsBeforeItsFrameGoesOut)
{
    GroupFixture f;
    f.start();
    std::vector<std::string> seenByConsumer;
    f.a->signalStreamData.connect(
        [&](std::shared_ptr<const StreamData>)
        {
            for (const TrackingInstrument& instrument : f.a->instruments())
                seenByConsumer.push_back(instrument.id.ID());
        });

    TrackingInstrument tool(TrackerID("tool", "M1", "Tool"), true);
    tool.quality = 0.5;
    tool.timestamp = 77;
    tool.matrix(0, 3) = 12.0;
    auto data = std::make_shared<CompoundStreamData>(
        nullptr, std::vector<std::shared_ptr<const StreamData>>{
                     std::make_shared<TrackingStreamData>(f.a, std::vector<TrackingInstrument>{tool})});
    ASSERT_TRUE(waitReady(f.group.emitOnWorker(data, true)));

    EXPECT_EQ(f.log->events(), (std::vector<std::string>{"compound", "A:instruments", "A:frame"}));
    EXPECT_EQ(seenByConsumer, std::vector<std::string>{"tool"});
    const std::optional<TrackingInstrument> stored = f.a->queryInstrument("tool");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->quality, 0.5);
    EXPECT_EQ(stored->timestamp, 77u);
    EXPECT_EQ(stored->matrix(0, 3), 12.0);
    EXPECT_EQ(f.a->mainInstrumentId(), "tool");

    // The same instrument again changes the pose only: no new announcement.
    f.log->clear();
    ASSERT_TRUE(waitReady(f.group.emitOnWorker(data, true)));
    EXPECT_EQ(f.log->events(), (std::vector<std::string>{"compound", "A:frame"}));
}

// Before the decision to check, a proxy that kept a pointer to a removed (and deleted) substream made the group
// emit on a destroyed stream.
TEST(StreamGroup, FrameOfAStaleOrForeignStreamIsSkipped)
{
    LogCapture capture;
    GroupFixture f;
    f.start();
    Stream* removed = f.a;
    ASSERT_TRUE(f.group.removeSubstream(removed));
    ASSERT_TRUE(waitReady(f.group.emitOnWorker(f.frameFor(false, {}), true)));
    ASSERT_TRUE(f.log->contains("destroyed:A"));
    f.log->clear();
    capture.clear();

    TestTrackingStream foreign;
    ASSERT_TRUE(waitReady(f.group.emitOnWorker(f.frameFor(false, {removed, &foreign, nullptr, f.b}), true)));

    EXPECT_EQ(f.log->events(), (std::vector<std::string>{"compound", "B:frame"}));
    int skipped = 0;
    for (const Log::Record& record : capture.records())
        if (record.level == 1 && record.category == "StreamGroup")
            ++skipped;
    EXPECT_EQ(skipped, 3);
}

// Before the fix, the removed substreams were deleted with the substream lock held; closing one announced its
// state, and a slot that asked the group for its substreams waited for that lock on the same thread for ever.
TEST(StreamGroup, DeletionDoesNotHoldTheSubstreamLock)
{
    GroupFixture f;
    f.start();
    std::atomic<int> calls{0};
    f.a->signalStateChanged.connect(
        [&](Stream::StateChange)
        {
            f.group.substreams();
            f.group.children();
            ++calls;
        });
    ASSERT_TRUE(f.group.removeSubstream(f.a));

    ASSERT_TRUE(waitReady(f.group.emitOnWorker(f.frameFor(true, {f.b}), true))) << "emission hung";
    EXPECT_TRUE(f.log->contains("destroyed:A"));
    EXPECT_GT(calls.load(), 0);
}

TEST(StreamGroup, RemovedSubstreamLivesUntilTheGroupIsDestroyedWithoutEmissions)
{
    auto log = std::make_shared<EventLog>();
    {
        TestGroup group;
        auto substream = std::make_unique<LoggedTrackingSubstream>(&group, "A", log);
        Stream* stream = substream.get();
        group.addSubstream(std::move(substream));
        ASSERT_TRUE(group.removeSubstream(stream));
        EXPECT_TRUE(group.substreams().empty());
        EXPECT_FALSE(log->contains("destroyed:A"));
        EXPECT_EQ(stream->currentState(), Stream::Closed) << "still alive and usable";
    }
    EXPECT_EQ(log->threadOf("destroyed:A"), std::this_thread::get_id());
}

TEST(StreamGroup, NullCompoundFrameEmitsNothingButDeletesRemovedSubstreams)
{
    GroupFixture f;
    ASSERT_TRUE(f.group.removeSubstream(f.a));
    f.log->clear();
    f.group.emitMainAndSubSignals(nullptr, true);
    EXPECT_EQ(f.log->events(), std::vector<std::string>{"destroyed:A"});
}

// Before the fix, the removal queued onto the GUI thread ran on a group that had been destroyed meanwhile.
TEST(StreamGroup, QueuedRemovalAfterTheGroupIsGoneDoesNothing)
{
    auto log = std::make_shared<EventLog>();
    auto group = std::make_unique<TestGroup>();
    auto substream = std::make_unique<LoggedTrackingSubstream>(group.get(), "A", log);
    Stream* stream = substream.get();
    group->addSubstream(std::move(substream));

    bool requested = false;
    std::thread requester([&] { requested = group->removeSubstream(stream); });
    requester.join();
    ASSERT_TRUE(requested);
    group.reset();
    ASSERT_TRUE(log->contains("destroyed:A"));

    // Lets the queued removal run; a marker queued after it shows that it has had its turn.
    bool markerRan = false;
    QtHelpers::runOnMainThread([&] { markerRan = true; });
    EXPECT_TRUE(spinUntil([&] { return markerRan; }));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
