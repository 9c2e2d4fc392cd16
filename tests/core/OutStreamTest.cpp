// Out-streams against a recording OutputConnection: the sending rule by state, source kind and connection,
// the kinds of the three family classes, and one connection fed by two sources on two threads at once.
#include "Stream/core/OutStream.h"

#include "Host/core/LogCapture.h"
#include "Stream/core/ImageOutStream.h"
#include "Stream/core/PolyDataOutStream.h"
#include "Stream/core/TrackingOutStream.h"

#include "ScriptedStream.h"
#include "TestTrackingStream.h"

#include <gtest/gtest.h>

#include <set>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Accepts the kinds it was given and keeps every frame it is asked to send (a copy), from any thread.
    class RecordingConnection : public OutputConnection
    {
    public:
        explicit RecordingConnection(std::set<Data::Kind> accepted) : m_accepted(std::move(accepted)) {}

        bool openConnection() override { return true; }
        bool closeConnection() override { return true; }
        bool isConnected() const override { return true; }
        bool isCompatible(Data::Kind kind) const override { return m_accepted.count(kind) != 0; }
        void sendStreamData(const StreamData& data) override
        {
            std::shared_ptr<const StreamData> copy = data.clone();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(copy);
            m_originals.push_back(&data);
        }

        std::vector<std::shared_ptr<const StreamData>> sent() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sent;
        }
        std::vector<const StreamData*> originals() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_originals;
        }

    private:
        const std::set<Data::Kind> m_accepted;
        mutable std::mutex m_mutex;
        std::vector<std::shared_ptr<const StreamData>> m_sent;
        std::vector<const StreamData*> m_originals;
    };

    // A source stream of a chosen kind; it never runs.
    class KindStream : public ScriptedStream
    {
    public:
        explicit KindStream(Data::Kind kind) : ScriptedStream("Source"), m_kind(kind) {}
        Data::Kind kind() const override { return m_kind; }

    private:
        const Data::Kind m_kind;
    };

    const std::string dropLine = "OutputConnection does not support Out's StreamData kind.";
}

TEST(OutStream, FamilyKinds)
{
    RecordingConnection connection({});
    EXPECT_EQ(ImageOutStream(connection, "Out").kind(), Data::KIND_IMAGE);
    EXPECT_EQ(PolyDataOutStream(connection, "Out").kind(), Data::KIND_POLY_DATA_STREAM);
    EXPECT_EQ(TrackingOutStream(connection, "Out").kind(), Data::KIND_TRACKING_STREAM);
}

// The rows walk one out-stream through its life: a frame only goes out while Running and when the source's kind
// is accepted; a frame without a source is judged incompatible (before the mend it was dereferenced).
TEST(OutStream, SendingRule)
{
    struct Row
    {
        const char* name;
        std::function<void(Stream&)> before;
        bool fromSource; // false: the frame has no producing stream
        Data::Kind sourceKind;
        int sent;
        int dropLines;
    };
    const auto noop = [](Stream&) {};
    const auto start = [](Stream& s) { ASSERT_TRUE(isReady(s.startAsync())); };
    const auto stop = [](Stream& s) { ASSERT_TRUE(isReady(s.stopAsync())); };
    const std::vector<Row> rows = {
        {"never started", noop, true, Data::KIND_IMAGE, 0, 0},
        {"running, compatible", start, true, Data::KIND_IMAGE, 1, 0},
        {"running, a source reporting the volume kind is judged by it", noop, true, Data::KIND_VOLUME, 0, 1},
        {"running, incompatible", noop, true, Data::KIND_TRACKING_STREAM, 0, 1},
        {"running, no producing stream", noop, false, Data::KIND_IMAGE, 0, 1},
        {"stopped", stop, true, Data::KIND_IMAGE, 0, 0},
        {"started again", start, true, Data::KIND_IMAGE, 1, 0},
    };
    RecordingConnection connection({Data::KIND_IMAGE});
    ImageOutStream out(connection, "Out");
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.before(out);
        LogCapture capture;
        KindStream source(row.sourceKind);
        TestFrame frame(row.fromSource ? &source : nullptr, 1234, 5678);
        frame.payload = 42;
        const size_t before = connection.sent().size();

        out.sendStreamData(frame);

        const std::vector<std::shared_ptr<const StreamData>> sent = connection.sent();
        ASSERT_EQ(sent.size() - before, static_cast<size_t>(row.sent));
        if (row.sent == 1)
        {
            EXPECT_EQ(connection.originals().back(), &frame) << "the frame itself is handed on";
            const auto* copy = dynamic_cast<const TestFrame*>(sent.back().get());
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->payload, 42);
            EXPECT_EQ(copy->timestampArrival(), 1234u);
            EXPECT_EQ(copy->timestampDevice(), 5678u);
        }
        EXPECT_EQ(capture.count(1, "", dropLine), row.dropLines);
        EXPECT_EQ(capture.records().size(), static_cast<size_t>(row.dropLines));
    }
}

TEST(OutStream, LifecycleSucceedsButPausingFails)
{
    RecordingConnection connection({Data::KIND_IMAGE});
    PolyDataOutStream out(connection, "Out");
    ASSERT_TRUE(isReady(out.openAsync()));
    ASSERT_TRUE(isReady(out.startAsync()));
    EXPECT_EQ(out.currentState(), Stream::Running);

    std::shared_future<bool> paused = out.pauseAsync();
    ASSERT_TRUE(isReady(paused));
    EXPECT_FALSE(paused.get());
    EXPECT_EQ(out.currentState(), Stream::Running);

    std::shared_future<bool> closed = out.closeAsync();
    ASSERT_TRUE(isReady(closed));
    EXPECT_TRUE(closed.get());
}

// Two sources on two threads feed one connection through two out-streams at once: every frame arrives once and
// each source's frames keep their order.
TEST(OutStream, TwoSourcesOnTwoThreads)
{
    RecordingConnection connection({Data::KIND_IMAGE, Data::KIND_TRACKING_STREAM});
    ImageOutStream imageOut(connection, "Image out");
    TrackingOutStream trackingOut(connection, "Tracking out");
    ASSERT_TRUE(isReady(imageOut.startAsync()));
    ASSERT_TRUE(isReady(trackingOut.startAsync()));
    KindStream imageSource(Data::KIND_IMAGE);
    TestTrackingStream trackingSource;

    constexpr int frames = 2000;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    const auto feed = [&](OutStream& out, Stream& source)
    {
        started.wait();
        for (int i = 0; i < frames; ++i)
        {
            TestFrame frame(&source, static_cast<uint64_t>(i));
            out.sendStreamData(frame);
        }
    };
    std::thread first(feed, std::ref(imageOut), std::ref(imageSource));
    std::thread second(feed, std::ref(trackingOut), std::ref(trackingSource));
    go.set_value();
    first.join();
    second.join();

    std::map<const Stream*, uint64_t> next;
    const std::vector<std::shared_ptr<const StreamData>> sent = connection.sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(2 * frames));
    for (const std::shared_ptr<const StreamData>& frame : sent)
        EXPECT_EQ(frame->timestampArrival(), next[frame->stream()]++);
}
