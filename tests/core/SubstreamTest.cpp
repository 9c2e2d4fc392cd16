// Substreams of a running group, with real workers: the state follows every proxy announcement, lifecycle
// requests go to the proxy (also from the proxy's own worker), and destroying a substream leaves the proxy
// alone. The image substream runs its worker with an OpenGL context (Mesa through EGL surfaceless).
#include "Stream/core/Substream.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/ContextManager.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingSubstream.h"

#include "TestStreamGroup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    std::vector<Stream::State> newStates(const std::vector<Stream::StateChange>& changes)
    {
        std::vector<Stream::State> out;
        for (const Stream::StateChange& change : changes)
            out.push_back(change.newState);
        return out;
    }

    struct Fixture
    {
        Fixture()
        {
            auto owned = std::make_unique<LoggedTrackingSubstream>(&group, "sub", log);
            sub = owned.get();
            proxyRecorder.listenTo(group);
            subRecorder.listenTo(*sub);
            EXPECT_TRUE(group.addSubstream(std::move(owned)));
        }

        std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
        Recorder proxyRecorder;
        Recorder subRecorder;
        TestGroup group;
        TrackingSubstream* sub = nullptr;
    };
}

TEST(Substream, EveryProxyStateAppearsOnTheSubstream)
{
    Fixture f;
    ASSERT_EQ(f.sub->currentState(), Stream::Closed);
    f.subRecorder.clear();

    // Composite start and close, and every single step, transitional states included.
    for (auto step :
         std::vector<std::function<std::shared_future<bool>(Stream&)>>{
             [](Stream& s) { return s.startAsync(); }, [](Stream& s) { return s.pauseAsync(); },
             [](Stream& s) { return s.resumeAsync(); }, [](Stream& s) { return s.closeAsync(); },
             [](Stream& s) { return s.openAsync(); }, [](Stream& s) { return s.startAsync(); },
             [](Stream& s) { return s.stopAsync(); }, [](Stream& s) { return s.closeAsync(); }})
    {
        std::shared_future<bool> result = step(f.group);
        ASSERT_TRUE(isReady(result));
        EXPECT_TRUE(result.get());
        EXPECT_EQ(f.sub->currentState(), f.group.currentState());
    }

    const std::vector<Stream::State> proxy = newStates(f.proxyRecorder.changes());
    EXPECT_EQ(newStates(f.subRecorder.changes()), proxy);
    const std::vector<Stream::State> expected = {Stream::Starting, Stream::Opening,  Stream::Starting, Stream::Running,
                                                 Stream::Pausing,  Stream::Paused,   Stream::Resuming, Stream::Running,
                                                 Stream::Closing,  Stream::Stopping, Stream::Closing,  Stream::Closed,
                                                 Stream::Opening,  Stream::Open,     Stream::Starting, Stream::Running,
                                                 Stream::Stopping, Stream::Open,     Stream::Closing,  Stream::Closed};
    EXPECT_EQ(proxy, expected);
    // Each mirrored state was announced on the thread that announced the proxy's.
    const std::vector<Announcement> proxyAnnouncements = f.proxyRecorder.announcements();
    const std::vector<Announcement> subAnnouncements = f.subRecorder.announcements();
    ASSERT_EQ(proxyAnnouncements.size(), subAnnouncements.size());
    for (size_t i = 0; i < proxyAnnouncements.size(); ++i)
        EXPECT_EQ(subAnnouncements[i].thread, proxyAnnouncements[i].thread) << "announcement " << i;
}

// Each request to the substream becomes the same request to the proxy; the rows follow a whole lifecycle.
TEST(Substream, LifecycleRequestsGoToTheProxy)
{
    struct Row
    {
        const char* name;
        std::function<std::shared_future<bool>(Stream&)> request;
        Stream::State state;
    };
    const std::vector<Row> rows = {
        {"open", [](Stream& s) { return s.openAsync(); }, Stream::Open},
        {"start", [](Stream& s) { return s.startAsync(); }, Stream::Running},
        {"pause", [](Stream& s) { return s.pauseAsync(); }, Stream::Paused},
        {"resume", [](Stream& s) { return s.resumeAsync(); }, Stream::Running},
        {"stop", [](Stream& s) { return s.stopAsync(); }, Stream::Open},
        {"close", [](Stream& s) { return s.closeAsync(); }, Stream::Closed},
    };
    Fixture f;
    EXPECT_TRUE(f.sub->supportsPausing());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::shared_future<bool> result = row.request(*f.sub);
        ASSERT_TRUE(isReady(result));
        EXPECT_TRUE(result.get());
        EXPECT_EQ(f.group.currentState(), row.state);
        EXPECT_EQ(f.sub->currentState(), row.state);
    }
}

TEST(Substream, RefusalOfTheProxyFailsTheSubstreamsRequest)
{
    Fixture f;
    f.group.setScript("open", [] { return false; });
    std::shared_future<bool> result = f.sub->openAsync();
    ASSERT_TRUE(isReady(result));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(f.group.currentState(), Stream::Closed);
    EXPECT_EQ(f.sub->currentState(), Stream::Closed);
}

TEST(Substream, DestroyingASubstreamLeavesTheProxyRunning)
{
    Fixture f;
    ASSERT_TRUE(isReady(f.group.startAsync()));
    ASSERT_EQ(f.sub->currentState(), Stream::Running);
    f.proxyRecorder.clear();

    ASSERT_TRUE(f.group.removeSubstream(f.sub));
    ASSERT_TRUE(waitReady(f.group.emitOnWorker(
        std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), true)));

    ASSERT_TRUE(f.log->contains("destroyed:sub"));
    EXPECT_EQ(f.group.currentState(), Stream::Running);
    EXPECT_TRUE(f.proxyRecorder.changes().empty());
}

// The proxy hangs in Closing; the substream mirrors that state with no transition of its own behind it. Its
// close then has nothing to wait for; destroying it must neither crash nor disturb the proxy.
TEST(Substream, DestroyingASubstreamWhileTheProxyIsClosing)
{
    Fixture f;
    ASSERT_TRUE(isReady(f.group.openAsync()));
    Gate gate;
    f.group.setScript("close",
                      [&]
                      {
                          gate.arriveAndWait();
                          return true;
                      });
    std::shared_future<bool> closing = f.group.closeAsync();
    ASSERT_TRUE(gate.waitArrived());
    ASSERT_EQ(f.sub->currentState(), Stream::Closing);

    LogCapture capture;
    ASSERT_TRUE(f.group.removeSubstream(f.sub));
    f.group.emitMainAndSubSignals(
        std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), false);
    EXPECT_EQ(f.log->threadOf("destroyed:sub"), std::this_thread::get_id());
    EXPECT_EQ(f.group.currentState(), Stream::Closing);
    // The mirrored Closing had no close of the substream behind it, so the substream went without reaching
    // Closed, and the stream base says so.
    EXPECT_EQ(capture.count(4, "Stream",
                            "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the "
                            "destructor?"),
              1);

    gate.release();
    ASSERT_TRUE(isReady(closing));
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(f.group.currentState(), Stream::Closed);
}

// Before the fix, a substream had no worker of its own: a stop requested on the proxy's worker (where the group's
// frames are delivered) ran the forwarded stop there and waited for the proxy's worker, that is for itself.
TEST(Substream, StopRequestedOnTheProxysWorkerCompletes)
{
    Fixture f;
    ASSERT_TRUE(isReady(f.group.startAsync()));
    std::promise<std::shared_future<bool>> handOver;
    std::atomic<bool> requested{false};
    f.group.signalCompoundStreamData.connect(
        [&](std::shared_ptr<const CompoundStreamData>)
        {
            if (!requested.exchange(true))
                handOver.set_value(f.sub->stopAsync());
        });

    f.group.emitOnWorker(
        std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), false);
    std::future<std::shared_future<bool>> handed = handOver.get_future();
    ASSERT_EQ(handed.wait_for(waitBound), std::future_status::ready);
    std::shared_future<bool> stopped = handed.get();
    ASSERT_TRUE(isReady(stopped)) << "the forwarded stop never ended";
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(f.group.currentState(), Stream::Open);
    EXPECT_EQ(f.sub->currentState(), Stream::Open);
}

// A removed substream is deleted on the proxy's worker at the end of an emission. Its own worker may be waiting
// there for a forwarded request that only the proxy's worker can carry out: the deletion must end that wait
// instead of joining a worker that waits for the deleting thread.
TEST(Substream, DeletedOnTheProxysWorkerWhileItsForwardedStopWaits)
{
    Fixture f;
    ASSERT_TRUE(isReady(f.group.startAsync()));
    ASSERT_TRUE(f.group.removeSubstream(f.sub)); // the GUI thread: at once; deleted by the next emission

    std::promise<void> proxyStopping;
    std::atomic<bool> stoppingSeen{false};
    f.group.signalStateChanged.connect(
        [&](Stream::StateChange change)
        {
            if (change.newState == Stream::Stopping && !stoppingSeen.exchange(true))
                proxyStopping.set_value();
        });
    std::future<void> stopping = proxyStopping.get_future();
    std::shared_future<bool> subStop;
    std::atomic<bool> requested{false};
    // On the proxy's worker, before the deletion: the substream's stop reaches its own worker, which asks the
    // proxy and waits; the proxy's stop is queued behind this very emission.
    f.group.signalCompoundStreamData.connect(
        [&](std::shared_ptr<const CompoundStreamData>)
        {
            if (requested.exchange(true))
                return;
            subStop = f.sub->stopAsync();
            stopping.wait_for(waitBound);
        });

    LogCapture capture;
    std::shared_future<void> emitted = f.group.emitOnWorker(
        std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{}), false);
    ASSERT_TRUE(waitReady(emitted)) << "the deletion waited for a worker that waited for the deleting thread";
    EXPECT_TRUE(f.log->contains("destroyed:sub"));
    // The interrupted stop ended first, and the substream then closed before it went.
    ASSERT_TRUE(subStop.valid());
    ASSERT_TRUE(isReady(subStop));
    EXPECT_FALSE(subStop.get());
    EXPECT_TRUE(capture.recordsAtLeast(4).empty());
    EXPECT_EQ(f.log->threadOf("destroyed:sub"), f.group.workerId());
    // The stop the substream asked for still reaches the proxy.
    ASSERT_TRUE(isReady(f.group.stopAsync()));
    EXPECT_EQ(f.group.currentState(), Stream::Open);
}

namespace
{
    // An image substream that notes, on its worker, whether an OpenGL context is current there.
    class ProbedImageSubstream : public Substream<ImageStream>
    {
    public:
        using Substream::Substream;
        ~ProbedImageSubstream() override { closeAlone(); }
        std::atomic<int> glCurrentInOpen{-1};

    protected:
        bool openImpl() override
        {
            glCurrentInOpen = GL::ContextManager::get().hasCurrent() ? 1 : 0;
            return Substream::openImpl();
        }
    };
}

TEST(Substream, ImageSubstreamIsAnImageStreamWithAnOpenGlWorker)
{
    TestGroup group;
    auto owned = std::make_unique<ProbedImageSubstream>(&group, "image");
    ProbedImageSubstream* image = owned.get();
    ASSERT_TRUE(group.addSubstream(std::move(owned)));
    EXPECT_EQ(image->kind(), Data::KIND_IMAGE);
    EXPECT_EQ(image->stream(), image);

    ASSERT_TRUE(isReady(image->openAsync()));
    EXPECT_EQ(image->glCurrentInOpen.load(), 1);
    ASSERT_TRUE(isReady(group.startAsync()));

    // The group's frame reaches the image substream's consumers and its own frame handler.
    std::atomic<int> received{0};
    image->signalStreamData.connect([&](std::shared_ptr<const StreamData>) { ++received; });
    auto frame = std::make_shared<ImageStreamData>(
        image, std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 3, 2))));
    ASSERT_TRUE(waitReady(group.emitOnWorker(
        std::make_shared<CompoundStreamData>(nullptr, std::vector<std::shared_ptr<const StreamData>>{frame}), true)));
    EXPECT_EQ(received.load(), 1);
    EXPECT_EQ(image->kind(), Data::KIND_VOLUME);
    ASSERT_TRUE(image->descriptor());
    EXPECT_EQ(image->descriptor()->width, 4);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
