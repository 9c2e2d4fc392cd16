// The stream forwarder between a source stream and an out-stream over a recording connection: compatibility,
// the attach/detach toggle and its lines, delivery (once, same object, emitting thread), deletion of either
// stream in either state, and the GUI thread toggling while the source emits.
#include "Stream/processing/StreamForwarder.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Stream/core/ImageOutStream.h"
#include "Stream/core/OutputConnection.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "tests/core/ScriptedStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Records the address of every frame it is asked to send and the thread that asked.
    class RecordingConnection : public OutputConnection
    {
    public:
        // The connection calls itself open and connected from the start, so any missing frame in a
        // test is due to the streams or the forwarder and not to the connection.
        bool openConnection() override { return true; }
        bool closeConnection() override { return true; }
        bool isConnected() const override { return true; }
        // Only images are accepted, which matches the kind that ImageSource reports.
        bool isCompatible(Data::Kind kind) const override { return kind == Data::KIND_IMAGE; }
        // Runs on whichever thread emits the frame, while the test thread may read the list
        // through sent(). The mutex covers both sides.
        void sendStreamData(const StreamData& data) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back({&data, std::this_thread::get_id()});
        }

        struct Sent
        {
            // Only an address, with no ownership: it is compared and never dereferenced. It
            // identifies a frame only as long as the test keeps that frame alive, since a freed
            // address could be reused by a later frame.
            const StreamData* frame;
            std::thread::id thread;
        };
        // Returns a copy made under the lock, so the caller can walk through it while frames still
        // arrive.
        std::vector<Sent> sent() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sent;
        }

    private:
        // Mutable so that the const sent() can lock it.
        mutable std::mutex m_mutex;
        std::vector<Sent> m_sent;
    };

    class ImageSource : public ScriptedStream
    {
    public:
        explicit ImageSource(const std::string& name) : ScriptedStream(name, false) {}
        Data::Kind kind() const override { return Data::KIND_IMAGE; }

        // Emits on the calling thread and hands the frame back, so that the caller can keep it
        // alive and compare its address with what the connection recorded.
        std::shared_ptr<const StreamData> emitFrame()
        {
            auto frame = std::make_shared<const TestFrame>(this, 1, 2);
            signalStreamData.emitSignal(frame);
            return frame;
        }
    };

    class TrackingLike : public ScriptedStream
    {
    public:
        TrackingLike() : ScriptedStream("T", false) {}
        // A kind other than image, used as the partner that must be refused.
        Data::Kind kind() const override { return Data::KIND_TRACKING_STREAM; }
    };

    // Emits `count` frames of the source on a thread of its own and returns them with that thread's id.
    std::pair<std::vector<std::shared_ptr<const StreamData>>, std::thread::id> emitOnThread(ImageSource& source,
                                                                                           int count)
    {
        std::vector<std::shared_ptr<const StreamData>> frames;
        std::thread::id id;
        std::thread thread([&] {
            id = std::this_thread::get_id();
            for (int i = 0; i < count; ++i)
                frames.push_back(source.emitFrame());
        });
        // Joining before the return makes frames and id readable here without a lock, and means
        // that the emitting is over when the caller goes on.
        thread.join();
        return {frames, id};
    }

    class StreamForwarderTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            source = std::make_unique<ImageSource>("S");
            out = std::make_unique<ImageOutStream>(connection, "O");
            // The future of the first start must be ready on return. The second call, on a stream
            // already started, must still yield true. A failed ASSERT here keeps the test body
            // from running.
            ASSERT_TRUE(isReady(out->startAsync()));
            ASSERT_TRUE(out->startAsync().get());
        }

        // Builds a forwarder through the static factory function and takes ownership of it.
        // Returns null when the list is refused, so a caller that expects success has to check the
        // result before using it.
        std::unique_ptr<StreamForwarder> create(const DataList& list)
        {
            Algorithm* created = nullptr;
            if (!StreamForwarder::createCompatible(list, &created))
                return nullptr;
            // The out-parameter has the base type Algorithm, so the cast relies on
            // createCompatible making a StreamForwarder and nothing else.
            return std::unique_ptr<StreamForwarder>(static_cast<StreamForwarder*>(created));
        }

        // Declared first and so destroyed last: the out-stream is built on this connection and
        // must go before it.
        RecordingConnection connection;
        std::unique_ptr<ImageSource> source;
        std::unique_ptr<ImageOutStream> out;
    };

    // Both lines contain the stream names given in SetUp, so renaming S or O there means changing
    // them here too.
    const std::string attachedLine = "StreamForwarder: S and O are attached.";
    const std::string detachedLine = "StreamForwarder: S and O are NOT attached.";
}

TEST_F(StreamForwarderTest, Compatibility)
{
    ImageOutStream out2(connection, "O2");
    TrackingLike other;
    Data plain("plain");
    struct Row
    {
        const char* name;
        DataList list;
        Stream* expectedSource; // null: not compatible
        OutStream* expectedOut;
    };
    // The first two rows hold the same pair in both orders and expect the same roles, so the type
    // decides there. With two out-streams the type cannot decide, and position does.
    const std::vector<Row> rows = {
        {"[S, O]", {source.get(), out.get()}, source.get(), out.get()},
        {"[O, S]", {out.get(), source.get()}, source.get(), out.get()},
        {"[O, O2]: the first is the source", {out.get(), &out2}, out.get(), &out2},
        {"[S, T]", {source.get(), &other}, nullptr, nullptr},
        {"[S, plain]", {source.get(), &plain}, nullptr, nullptr},
        {"one item", {source.get()}, nullptr, nullptr},
        {"three items", {source.get(), out.get(), &out2}, nullptr, nullptr},
        {"empty", {}, nullptr, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Without the second argument the call only answers whether the list fits, and that answer
        // must agree with what create() does below.
        EXPECT_EQ(StreamForwarder::createCompatible(row.list), row.expectedSource != nullptr);
        // Declared before the forwarder, so it is destroyed after it and still takes in the line
        // that a never-attached forwarder writes when it is destroyed.
        LogCapture capture;
        std::unique_ptr<StreamForwarder> forwarder = create(row.list);
        if (!row.expectedSource)
        {
            EXPECT_EQ(forwarder, nullptr);
            continue;
        }
        ASSERT_NE(forwarder, nullptr);
        EXPECT_EQ(forwarder->source(), row.expectedSource);
        EXPECT_EQ(forwarder->outStream(), row.expectedOut);
        EXPECT_FALSE(forwarder->isAttached());
    }
}

TEST_F(StreamForwarderTest, ComputeTogglesAndDeliversEachFrameOnceOnTheEmittingThread)
{
    std::unique_ptr<StreamForwarder> forwarder = create({source.get(), out.get()});
    ASSERT_NE(forwarder, nullptr);
    LogCapture capture;

    forwarder->compute();
    EXPECT_TRUE(forwarder->isAttached());
    EXPECT_EQ(capture.count(2, "", attachedLine), 1);
    const auto [frames, emitter] = emitOnThread(*source, 20);
    const std::vector<RecordingConnection::Sent> sent = connection.sent();
    // A fatal check, because the loop below indexes sent with the positions of frames.
    ASSERT_EQ(sent.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // Comparing addresses is sound because frames still owns all 20 objects. Matching index by
        // index also checks the order of delivery.
        EXPECT_EQ(sent[i].frame, frames[i].get()) << "frame " << i << " is passed on as the same object";
        EXPECT_EQ(sent[i].thread, emitter);
    }

    forwarder->compute();
    EXPECT_FALSE(forwarder->isAttached());
    EXPECT_EQ(capture.count(2, "", detachedLine), 1);
    emitOnThread(*source, 5);
    // The total stays at the 20 frames sent while attached; the 5 emitted after the second compute
    // must not be added.
    EXPECT_EQ(connection.sent().size(), frames.size()) << "nothing after detaching";
    EXPECT_EQ(forwarder->status(), Algorithm::Error) << "compute sets no status";

    // A direct second attach keeps the one connection and writes nothing.
    capture.clear();
    forwarder->attach();
    forwarder->attach();
    EXPECT_EQ(capture.count(2, "", attachedLine), 1);
    // With one connection the total goes from 20 to 23. If the second attach had connected again,
    // each frame would arrive twice and the total would be 26.
    emitOnThread(*source, 3);
    EXPECT_EQ(connection.sent().size(), frames.size() + 3) << "each frame once";
}

TEST_F(StreamForwarderTest, OutStreamNotRunningSendsNothing)
{
    ASSERT_TRUE(out->stopAsync().get());
    std::unique_ptr<StreamForwarder> forwarder = create({source.get(), out.get()});
    LogCapture capture;
    forwarder->compute();
    emitOnThread(*source, 3);
    EXPECT_TRUE(connection.sent().empty());
    // Frames that reach a stopped out-stream are dropped quietly: no record of level 3 or above
    // may appear.
    EXPECT_TRUE(capture.recordsAtLeast(3).empty());
}

TEST_F(StreamForwarderTest, OutStreamDeleted)
{
    // While attached: forwarding stops at once, then one detach naming it "[DELETED]", then "Output stream is null".
    {
        std::unique_ptr<StreamForwarder> forwarder = create({source.get(), out.get()});
        forwarder->compute();
        // Starts after the attaching compute, so the attach line is not among the captured
        // records.
        LogCapture capture;
        out.reset();
        EXPECT_TRUE(forwarder->isAttached()) << "the handle is kept";
        EXPECT_EQ(forwarder->outStream(), nullptr);
        // The connection outlives the out-stream, so it can still show that nothing was sent.
        emitOnThread(*source, 3);
        EXPECT_TRUE(connection.sent().empty());
        // The forwarder still counts as attached, so this compute takes the detach branch even
        // though the out-stream is gone. Only the next one tries to attach and meets the null
        // stream.
        forwarder->compute();
        EXPECT_EQ(capture.count(2, "", "StreamForwarder: S and [DELETED] are NOT attached."), 1);
        forwarder->compute();
        EXPECT_EQ(capture.count(4, "", "Output stream is null"), 1);
        EXPECT_FALSE(forwarder->isAttached());
    }
    // While detached.
    {
        // The first block destroyed the fixture's stream, so a new one is needed. It is never
        // started, as no frame is sent here.
        out = std::make_unique<ImageOutStream>(connection, "O");
        std::unique_ptr<StreamForwarder> forwarder = create({source.get(), out.get()});
        out.reset();
        LogCapture capture;
        forwarder->compute();
        EXPECT_EQ(capture.count(4, "", "Output stream is null"), 1);
        EXPECT_FALSE(forwarder->isAttached());
    }
}

TEST_F(StreamForwarderTest, SourceDeletedWhileAttached)
{
    std::unique_ptr<StreamForwarder> forwarder = create({source.get(), out.get()});
    forwarder->compute();
    LogCapture capture;
    source.reset();
    EXPECT_EQ(forwarder->source(), nullptr);
    // Same sequence as for a deleted out-stream: the first compute detaches, the second fails to
    // attach and names the input stream.
    forwarder->compute();
    EXPECT_EQ(capture.count(2, "", "StreamForwarder: [DELETED] and O are NOT attached."), 1);
    forwarder->compute();
    EXPECT_EQ(capture.count(4, "", "Input stream is null"), 1);
    capture.clear();
    // After the detach, destruction writes the same line as for a forwarder that was never
    // attached.
    forwarder.reset();
    EXPECT_EQ(capture.count(4, "Stream Forwarder", "not connected yet"), 1);
}

TEST_F(StreamForwarderTest, NeverAttachedDestroyedSaysSo)
{
    std::unique_ptr<StreamForwarder> forwarder = create({source.get(), out.get()});
    LogCapture capture;
    forwarder.reset();
    EXPECT_EQ(capture.count(4, "Stream Forwarder", "not connected yet"), 1);
    // The count of all records shows that the destructor adds no detach line or other message.
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(StreamForwarderTest, ThePluginFactoryCreatesIt)
{
    StreamAlgorithmFactory factory;
    TrackingLike other;
    std::unique_ptr<StreamForwarder> forwarder = factory.instantiateAlgorithm<StreamForwarder>({source.get(), out.get()});
    ASSERT_NE(forwarder, nullptr);
    EXPECT_EQ(forwarder->source(), source.get());
    // The factory must refuse the same pair that createCompatible refuses.
    EXPECT_EQ(factory.instantiateAlgorithm<StreamForwarder>({source.get(), &other}), nullptr);
    LogCapture capture;
    forwarder.reset();
}

// The GUI thread toggles 1000 times while the source emits at 1 kHz on its worker: no frame is delivered
// twice, and each delivery happens on the worker.
TEST_F(StreamForwarderTest, TogglingWhileTheSourceEmitsOnItsWorker)
{
    std::mutex keptMutex;
    std::vector<std::shared_ptr<const StreamData>> kept; // kept alive, so addresses stay unique
    std::promise<std::thread::id> workerId;
    std::atomic<bool> first{true};
    auto due = std::chrono::system_clock::now();
    // Declared after what its work touches, so that it is closed before those go.
    struct WorkerSource : ScriptedStream
    {
        WorkerSource() : ScriptedStream("S", true) {}
        Data::Kind kind() const override { return Data::KIND_IMAGE; }
    } worker;
    worker.setWork([&]() -> Stream::NextCall {
        // A promise can be set only once and a second set_value would throw, so the exchange lets
        // just the first run through.
        if (first.exchange(false))
            workerId.set_value(std::this_thread::get_id());
        auto frame = std::make_shared<const TestFrame>(&worker, 1, 2);
        worker.signalStreamData.emitSignal(frame);
        {
            // The local shared pointer holds the frame during the emit, and kept takes it over
            // before the work returns, so no address is freed in between.
            std::lock_guard<std::mutex> lock(keptMutex);
            kept.push_back(frame);
        }
        // Advances from the previous due time and not from the current time, so a late run does
        // not shift the later ones: from a start at T the runs are due at T+1 ms, T+2 ms and so
        // on.
        due += std::chrono::milliseconds(1);
        return std::optional<Stream::TimePoint>(std::chrono::time_point_cast<Stream::TimePoint::duration>(due));
    });
    std::unique_ptr<StreamForwarder> forwarder = create({&worker, out.get()});
    ASSERT_NE(forwarder, nullptr);
    LogCapture capture(3); // the toggle lines are level 2: keep them out of the capture
    ASSERT_TRUE(worker.startAsync().get());
    // Blocks until the work has run for the first time, so the toggling starts only with the
    // worker active.
    const std::thread::id id = workerId.get_future().get();
    for (int i = 0; i < 1000; ++i)
    {
        // Spread over the worker's frames: two more frames every 100 toggles.
        if (i % 100 == 0)
        {
            // Reached at i = 0, 100, ... 900, so ten waits stretch the toggling over about twenty
            // worker runs. Without them the loop could end within a few frames.
            ASSERT_TRUE(worker.recorder().waitForWork(worker.recorder().workCount() + 2));
        }
        forwarder->compute();
    }
    // The worker is stopped before the results are read, so both lists are complete and no longer
    // growing.
    ASSERT_TRUE(worker.stopAsync().get());

    std::map<const StreamData*, int> deliveries;
    for (const RecordingConnection::Sent& s : connection.sent())
    {
        // A new key starts at zero, so a frame delivered once ends at 1 and a double connection
        // would show as 2.
        ++deliveries[s.frame];
        EXPECT_EQ(s.thread, id);
    }
    for (const auto& [frame, count] : deliveries)
        EXPECT_EQ(count, 1);
    std::lock_guard<std::mutex> lock(keptMutex);
    // An upper bound only, since frames emitted while the forwarder is detached are kept but not
    // delivered.
    EXPECT_LE(deliveries.size(), kept.size());
    // Starting detached, an even number of toggles ends detached.
    EXPECT_FALSE(forwarder->isAttached());
    EXPECT_TRUE(capture.records().empty());
}
