// The simulated image-and-tracking group on a real worker and a real QCoreApplication (the GUI thread of the
// removals): the compound frames of the first steps, the wrap of the counter, tracking substreams and their
// instrument numbers, removal of the newest substream of a kind, and devices() read from another thread.
#include "Stream/sources/FakeImageTrackingStreamGroup.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/CompoundStreamData.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/sources/FakeImageTrackingStreamGroupAlgorithm.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    // Keeps the compound frames of a group.
    class CompoundCollector
    {
    public:
        // Stores at most `limit` frames but counts every one, so a test can wait for many steps
        // without holding all their images. The slot captures `this`, hence the explicit
        // disconnect in the destructor.
        explicit CompoundCollector(FakeImageTrackingStreamGroup& group, size_t limit = 1000) : m_limit(limit)
        {
            m_connection = group.signalCompoundStreamData.connect([this](const std::shared_ptr<const CompoundStreamData>& f) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_frames.size() < m_limit)
                        m_frames.push_back(f);
                    ++m_count;
                }
                m_changed.notify_all();
            });
        }
        // Disconnects in the body, before any member is destroyed, since the slot uses the mutex,
        // the vector and the condition variable.
        ~CompoundCollector() { m_connection->disconnect(); }
        // Waits for the total number of frames received, not the number stored, so `n` may exceed
        // the limit. Returns false if kWait passes first.
        bool waitFor(size_t n)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, kWait, [&] { return m_count >= n; });
        }
        size_t count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_count;
        }
        // Returns a copy made under the lock, so the caller can index it while further frames
        // arrive.
        std::vector<std::shared_ptr<const CompoundStreamData>> frames() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<std::shared_ptr<const CompoundStreamData>> m_frames;
        size_t m_count = 0;
        const size_t m_limit;
        std::shared_ptr<SignalConnection> m_connection;
    };

    // Runs the event loop until `done` holds, or the bound passes.
    bool spinUntil(const std::function<bool()>& done)
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        poll.start(1);
        deadline.start(static_cast<int>(std::chrono::milliseconds(kWait).count()));
        // A condition that already holds skips the loop. The final call to `done` decides the
        // result, so a deadline that fires just as the condition comes true still counts as
        // success.
        if (!done())
            loop.exec();
        return done();
    }

    // Reads one byte of the first image, with rows of 100 bytes: (99, 99) is offset 9999. The
    // reference cast throws std::bad_cast if the frame holds no image data.
    int pixel(const StreamData& frame, int x, int y)
    {
        const auto& image = dynamic_cast<const ImageStreamData&>(frame);
        auto memory = image.images().at(0)->sharedMem();
        return static_cast<const unsigned char*>(memory->rawPointer())[y * 100 + x];
    }

    std::vector<std::string> instrumentIds(const StreamData& frame)
    {
        std::vector<std::string> ids;
        for (const auto& i : dynamic_cast<const TrackingStreamData&>(frame).instruments())
            ids.push_back(i.id.ID());
        return ids;
    }
}

// A group that was never opened already has its two image substreams, but no devices or
// instruments yet.
TEST(FakeImageTrackingStreamGroup, NewGroup)
{
    FakeImageTrackingStreamGroup group;
    EXPECT_EQ(group.name(), "Fake Proxy Image Stream");
    const auto subs = group.substreams();
    ASSERT_EQ(subs.size(), 2u);
    for (Stream* s : subs)
    {
        EXPECT_EQ(s->name(), "Fake Proxy Image Stream (child)");
        EXPECT_NE(dynamic_cast<ImageStream*>(s), nullptr);
    }
    EXPECT_TRUE(group.devices().empty());
    EXPECT_TRUE(group.instruments().empty());
    EXPECT_TRUE(group.supportsPausing());
}

// The first step, the timestamps of every step (1 from the 20th on) and the 256th (counter back at 0).
TEST(FakeImageTrackingStreamGroup, Steps)
{
    FakeImageTrackingStreamGroup group;
    // The limit lies above the 256 steps waited for, so frame 256 is stored, while a fast worker
    // cannot grow the vector past 300.
    CompoundCollector frames(group, 300);
    ASSERT_TRUE(succeeded(group.openAsync()));
    ASSERT_TRUE(succeeded(group.startAsync()));
    ASSERT_TRUE(frames.waitFor(256));
    ASSERT_TRUE(succeeded(group.stopAsync()));
    // May hold more than 256 frames, since the worker goes on until the stop.
    const auto all = frames.frames();

    const auto& first = *all[0];
    const auto proxy = std::dynamic_pointer_cast<const TrackingStreamData>(first.proxyStreamData());
    ASSERT_NE(proxy, nullptr);
    const auto instruments = proxy->instruments();
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[0].id.ID(), "faketrk-0");
    EXPECT_EQ(instruments[0].id.name(), "instrument 0");
    EXPECT_EQ(instruments[1].id.name(), "instrument 1");
    EXPECT_EQ(instruments[0].quality, 0.8 + 0.00078125);
    EXPECT_DOUBLE_EQ(instruments[1].quality, 0.7 + 0.00078125);
    EXPECT_EQ(instruments[0].timestamp, 0u);
    EXPECT_EQ(proxy->timestampArrival(), 0u);
    const Eigen::Matrix4d pose = instruments[0].matrix;
    // The phase is 0.05 after the first step, so the position is already off its start at (0, 25).
    EXPECT_NEAR(pose(0, 3), 5 * std::sin(0.05), 1e-12);
    EXPECT_NEAR(pose(1, 3), 25 * std::cos(0.05), 1e-12);
    EXPECT_NEAR(pose(2, 1), std::sin(0.005), 1e-12) << "turned by 0.005 rad about x";
    EXPECT_EQ(instruments[1].matrix, pose);

    const auto subs = first.substreamsStreamData();
    ASSERT_EQ(subs.size(), 2u);
    // A pixel is its offset plus the counter, modulo 256. With the counter at 1, (99, 0) gives 99
    // + 1 = 100, (0, 1) gives 100 + 1 = 101, and (99, 99) gives 10000 mod 256 = 16. The second
    // image is 10 higher.
    EXPECT_EQ(pixel(*subs[0], 0, 0), 1);
    EXPECT_EQ(pixel(*subs[0], 99, 0), 100);
    EXPECT_EQ(pixel(*subs[0], 0, 1), 101);
    EXPECT_EQ(pixel(*subs[0], 99, 99), 16);
    EXPECT_EQ(pixel(*subs[1], 0, 0), 11);
    EXPECT_GT(subs[0]->timestampArrival(), 0u);
    EXPECT_EQ(subs[0]->timestampDevice(), subs[0]->timestampArrival());

    // Steps count from 1 and the vector from 0, hence `step - 1`.
    auto timestamp = [&](size_t step) {
        return std::dynamic_pointer_cast<const TrackingStreamData>(all[step - 1]->proxyStreamData())->instruments()[0].timestamp;
    };
    EXPECT_EQ(timestamp(19), 0u);
    EXPECT_EQ(timestamp(20), 1u);
    // The whole part of the phase, which grows by 0.05 a step: a running sum of 0.05 fell just short of the
    // whole number at steps 60, 80, ..., 180, and those stamps came out one low.
    for (size_t step = 1; step <= all.size(); ++step)
        ASSERT_EQ(timestamp(step), step / 20) << step;
    EXPECT_EQ(pixel(*all[255]->substreamsStreamData()[0], 0, 0), 0) << "counter 0 after 256 steps";
    // The devices, absent in a new group, are still listed after the stop.
    EXPECT_EQ(group.devices().size(), 2u);
}

// Tracking substreams get the instruments 2 and 3, then 4 and 5, in substream order, also on their own data
// signals. devices() is read from another thread meanwhile (run under ThreadSanitizer too).
TEST(FakeImageTrackingStreamGroup, TrackingSubstreamsAndDevicesReader)
{
    FakeImageTrackingStreamGroup group;
    // Added before opening, so that the very first compound frame carries them. They follow the
    // two image substreams, at indexes 2 and 3.
    group.addFakeSubstream(FakeImageTrackingStreamGroup::TRACKING_SUBSTREAM);
    group.addFakeSubstream(FakeImageTrackingStreamGroup::TRACKING_SUBSTREAM);
    const auto subs = group.substreams();
    ASSERT_EQ(subs.size(), 4u);
    FrameCollector onSecond(*subs[3], 5);
    // Five stored frames are enough for the checks, and the reader can still wait for the 50th
    // because the count runs past the limit.
    CompoundCollector frames(group, 5);
    ASSERT_TRUE(succeeded(group.openAsync()));
    ASSERT_TRUE(succeeded(group.startAsync()));
    std::thread reader([&] {
        for (size_t i = 1; i <= 50; ++i)
        {
            // Leaving on a timeout keeps the join below from hanging if the frames stop coming.
            if (!frames.waitFor(i))
                return;
            const auto devices = group.devices();
            EXPECT_EQ(devices.size(), 2u);
        }
    });
    // Joined before the stop, so the reads of devices() overlap with a running worker.
    reader.join();
    ASSERT_TRUE(onSecond.waitFor(1));
    ASSERT_TRUE(succeeded(group.stopAsync()));
    const auto first = frames.frames()[0]->substreamsStreamData();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(instrumentIds(*first[2]), (std::vector<std::string>{"faketrk-2", "faketrk-3"}));
    EXPECT_EQ(instrumentIds(*first[3]), (std::vector<std::string>{"faketrk-4", "faketrk-5"}));
    EXPECT_EQ(first[3]->timestampArrival(), 0u);
    EXPECT_EQ(instrumentIds(*onSecond.entries()[0].frame), (std::vector<std::string>{"faketrk-4", "faketrk-5"}));
    onSecond.disconnect();
}

// Removal takes the newest substream of the kind, on the GUI thread; without one of the kind nothing happens.
TEST(FakeImageTrackingStreamGroup, RemovesTheNewestOfAKind)
{
    FakeImageTrackingStreamGroup group;
    group.addFakeSubstream(FakeImageTrackingStreamGroup::IMAGE_SUBSTREAM);
    const auto before = group.substreams();
    ASSERT_EQ(before.size(), 3u);
    // A default id equals that of no running thread, so the last check also fails if the signal
    // never fires.
    std::thread::id removedOn;
    group.signalPartRemoved.connect([&](Data*) { removedOn = std::this_thread::get_id(); });
    // The group holds three image substreams and no tracking one, so this request finds nothing to
    // remove. Both requests come from other threads, to show that the removal still happens on
    // this one.
    std::thread([&] { group.removeFakeSubstream(FakeImageTrackingStreamGroup::TRACKING_SUBSTREAM); }).join();
    std::thread([&] { group.removeFakeSubstream(FakeImageTrackingStreamGroup::IMAGE_SUBSTREAM); }).join();
    // The joins only end the requesting threads; the event loop has to run here for the removal to
    // be carried out.
    ASSERT_TRUE(spinUntil([&] { return group.substreams().size() == 2; }));
    EXPECT_EQ(group.substreams(), (std::vector<Stream*>{before[0], before[1]}));
    EXPECT_EQ(removedOn, std::this_thread::get_id());
}

// Before compute() there is no stream, yet adding and removing still return 0. compute() creates
// the group and leaves it running, with no separate open or start.
TEST(FakeImageTrackingStreamGroupAlgorithm, Operations)
{
    FakeImageTrackingStreamGroupAlgorithm algorithm;
    EXPECT_EQ(algorithm.addSubImageStream(), 0);
    EXPECT_EQ(algorithm.addSubTrackingStream(), 0);
    EXPECT_EQ(algorithm.removeSubImageStream(), 0);
    EXPECT_EQ(algorithm.removeSubTrackingStream(), 0);
    EXPECT_EQ(algorithm.stream(), nullptr);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), 0);
    auto* group = dynamic_cast<FakeImageTrackingStreamGroup*>(algorithm.stream());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->currentState(), Stream::Running);
    EXPECT_EQ(algorithm.addSubTrackingStream(), 0);
    // The two image substreams plus the one just added; the earlier adds and removes leave nothing
    // behind.
    EXPECT_EQ(group->substreams().size(), 3u);
    EXPECT_NE(dynamic_cast<TrackingStream*>(group->substreams()[2]), nullptr);
}

int main(int argc, char** argv)
{
    // Created first, on the main thread, because the timers and event loops of the tests need an
    // application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
