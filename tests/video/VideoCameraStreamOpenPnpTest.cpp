// The OpenPNP camera stream on a scripted fake of the capture library: binding by unique id, format order and
// numbers, pacing, reopening on a format change, capture failures and exceptions, frame contents, repeated
// start and stop, and a format change asked from the capture thread itself.
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include "Host/core/LogCapture.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/video/support/FakeOpenPnpCapture.h"
#include "tests/video/support/StreamFrameWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::FakeOpenPnpCapture;
        using Camera = FakeOpenPnpCapture::Camera;
        using Testing::threadCount;
        using Testing::threadCountDownTo;
        using Watcher = Testing::StreamFrameWatcher;

        // The formats of "Side" are deliberately out of order, so the library's numbers differ
        // from the sorted positions: position 0 is number 2 (320x240 at 60), position 1 is number
        // 0 (320x240 at 30) and position 2 is number 1 (64x48).
        std::vector<Camera> twoCameras()
        {
            return {
                Camera{"Front", "usb-front", {FakeOpenPnpCapture::format(640, 480, 30)}},
                Camera{"Side",
                       "usb-side",
                       {FakeOpenPnpCapture::format(320, 240, 30), FakeOpenPnpCapture::format(64, 48, 30, "MJPG"),
                        FakeOpenPnpCapture::format(320, 240, 60)}},
            };
        }

        class VideoCameraStreamOpenPnpTest : public ::testing::Test
        {
        protected:
            // Puts a new fake in place of the current one. Tests that need other cameras call it
            // again before they build their stream, and from then on m_fake refers to the new
            // fake, whose records start empty.
            void install(std::vector<Camera> cameras)
            {
                m_fake = std::make_shared<FakeOpenPnpCapture>(std::move(cameras));
                OpenPnpCapture::setInstance(m_fake);
            }
            void SetUp() override { install(twoCameras()); }
            // The library instance is global, so it is taken out again; otherwise the next test
            // would begin with the cameras and counters of this one.
            void TearDown() override { OpenPnpCapture::setInstance(nullptr); }

            // Shared with the library's global instance. Tests use it to push frames and to read
            // what the stream asked of the library.
            std::shared_ptr<FakeOpenPnpCapture> m_fake;
        };
    } // namespace

    TEST_F(VideoCameraStreamOpenPnpTest, EnumerationAndBinding)
    {
        const auto devices = VideoCameraStreamOpenPnp::enumerateDevices();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].name, "Front");
        EXPECT_EQ(devices[1].uniqueId, "usb-side");
        EXPECT_EQ(m_fake->liveContexts(), 0) << "the enumeration's own context is released";
        // The context counters are read before any stream exists, so this single context belongs
        // to the enumeration alone.
        EXPECT_EQ(m_fake->contextsCreated(), 1);

        struct Case
        {
            const char* path;
            int32_t deviceIndex;
            std::vector<int32_t> indices;  // the library's format numbers, in sorted order
        };
        // An id that matches no camera, the empty one included, still gives a usable object:
        // device index -1, no formats, an empty name, and every open or format choice refused.
        const Case cases[] = {
            {"usb-side", 1, {2, 0, 1}},
            {"usb-front", 0, {0}},
            {"usb-nowhere", -1, {}},
            {"", -1, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.path);
            VideoCameraStreamOpenPnp stream(c.path);
            EXPECT_EQ(stream.name(), "OpenPNP Video Camera");
            EXPECT_EQ(stream.deviceIndex(), c.deviceIndex);
            EXPECT_EQ(stream.formatPosition(), -1);
            std::vector<int32_t> indices;
            for (const auto& f : stream.deviceInfo().formats)
                indices.push_back(f.index);
            EXPECT_EQ(indices, c.indices);
            // Even a stream bound to a camera cannot open yet, because its format position is
            // still -1. No format is picked by default.
            EXPECT_FALSE(stream.openAsync().get()) << "no format chosen";
            if (c.deviceIndex < 0)
            {
                EXPECT_TRUE(stream.deviceInfo().name.empty());
                EXPECT_FALSE(stream.setFormat(0));
                EXPECT_EQ(stream.formatPosition(), -1);
            }
            else
                EXPECT_EQ(stream.deviceInfo().uniqueId, c.path);
        }
        EXPECT_EQ(m_fake->liveContexts(), 0) << "every stream released its context";
        // The refused opens were turned down before they reached the library, so its list of
        // opened streams stays empty.
        EXPECT_TRUE(m_fake->opened().empty());

        // These come from the static enumeration, not from a stream, so this shows that the
        // enumeration sorts the formats as well: both 320-wide entries first, the one with 60
        // frames per second leading.
        const auto side = devices[1].formats;
        ASSERT_EQ(side.size(), 3u);
        EXPECT_EQ(side[0].width, 320u);
        EXPECT_EQ(side[0].fps, 60.0);
        EXPECT_EQ(side[2].fourcc, "MJPG") << "the code's bytes in memory order";
        EXPECT_EQ(side[2].bitsPerPixel, 24);
        EXPECT_EQ(side[0].fourcc, "RGB3");
    }

    TEST_F(VideoCameraStreamOpenPnpTest, TheChosenPositionOpensTheLibrarysFormatNumber)
    {
        // The larger format has library number 1 but sorts to position 0. A stream that passed the
        // position on instead of the number would open {0, 0} here and fail the check below.
        install({Camera{"Cam", "u", {FakeOpenPnpCapture::format(640, 480, 30), FakeOpenPnpCapture::format(1920, 1080, 30)}}});
        VideoCameraStreamOpenPnp stream("u");
        ASSERT_EQ(stream.deviceInfo().formats.size(), 2u);
        EXPECT_EQ(stream.deviceInfo().formats[0].width, 1920u);
        EXPECT_EQ(stream.deviceInfo().formats[0].index, 1);
        // With two formats the valid positions are 0 and 1, so the count itself is the first one
        // refused.
        EXPECT_FALSE(stream.setFormat(2));
        ASSERT_TRUE(stream.setFormat(0));
        EXPECT_EQ(stream.format().index, 1);
        ASSERT_TRUE(stream.openAsync().get());
        // Each entry is a pair of device index and library format number.
        EXPECT_EQ(m_fake->opened(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
        EXPECT_TRUE(stream.closeAsync().get());
        EXPECT_EQ(m_fake->openStreams(), 0);
    }

    // The period is 999000 divided by the rate, in microseconds: 30 gives 33300 rather than 33333,
    // and 29.97 gives 33333.3, kept as 33333. Being a little shorter than the true frame interval,
    // it keeps the polling from falling behind the camera. A rate of zero or below gives a period
    // of zero instead of a division by zero or a negative wait.
    TEST(VideoCameraStreamOpenPnpPacing, PeriodIsNinetyNineNinePercentInWholeMicroseconds)
    {
        struct Case
        {
            double fps;
            int64_t micros;
        };
        for (const Case& c : {Case{30, 33300}, Case{25, 39960}, Case{60, 16650}, Case{29.97, 33333}, Case{1, 999000},
                              Case{0, 0}, Case{-5, 0}})
            EXPECT_EQ(VideoCameraStreamOpenPnp::capturePeriod(c.fps).count(), c.micros) << c.fps;
    }

    TEST_F(VideoCameraStreamOpenPnpTest, AFormatChangeReopensARunningCamera)
    {
        VideoCameraStreamOpenPnp stream("usb-side");
        ASSERT_TRUE(stream.setFormat(0));
        ASSERT_TRUE(stream.startAsync().get()) << "start opens a closed stream first";
        ASSERT_EQ(stream.currentState(), Stream::Running);

        // A change on a running stream closes it and opens it with the new format, but does not
        // start it again. The caller finds it Open and has to call startAsync itself to get more
        // frames.
        EXPECT_TRUE(stream.setFormat(1));
        EXPECT_EQ(stream.currentState(), Stream::Open);
        EXPECT_EQ(stream.formatPosition(), 1);
        // Positions 0 and 1 of this camera are the library's numbers 2 and 0. One open stream left
        // after two opens shows that the first was closed.
        EXPECT_EQ(m_fake->opened(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {1, 0}}));
        EXPECT_EQ(m_fake->openStreams(), 1);

        // On a camera that is only open the change waits the same way; a refused position changes nothing.
        EXPECT_FALSE(stream.setFormat(3));
        EXPECT_EQ(m_fake->opened().size(), 2u);
        EXPECT_TRUE(stream.setFormat(2));
        EXPECT_EQ(m_fake->opened().back(), (std::pair<uint32_t, uint32_t>{1, 1}));
        EXPECT_EQ(stream.currentState(), Stream::Open);
        EXPECT_TRUE(stream.closeAsync().get());
        EXPECT_EQ(m_fake->openStreams(), 0);
    }

    TEST_F(VideoCameraStreamOpenPnpTest, FramesCarryTheLibrarysPixels)
    {
        install({Camera{"Cam", "u", {FakeOpenPnpCapture::format(64, 48, 30)}}});
        VideoCameraStreamOpenPnp stream("u");
        ASSERT_TRUE(stream.setFormat(0));
        Watcher watcher(stream);
        ASSERT_TRUE(stream.startAsync().get());
        m_fake->pushFrame();
        // Waiting between the two pushes makes sure that the first frame has been delivered before
        // the second exists, so the frames arrive one by one and in a known order.
        ASSERT_TRUE(watcher.waitFrames(1));
        m_fake->pushFrame();
        ASSERT_TRUE(watcher.waitFrames(2));
        ASSERT_TRUE(stream.stopAsync().get());

        for (size_t i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(i);
            const auto frame = watcher.frame(i);
            ASSERT_EQ(frame->size(), 1u);
            const auto image = frame->images().front();
            const ImageDescriptor d = image->descriptor();
            EXPECT_EQ(d.width, 64);
            EXPECT_EQ(d.height, 48);
            EXPECT_EQ(d.channels, 3);
            EXPECT_EQ(d.pixelType, PixelType::UByte);
            // The fake numbers its patterns from 1, so frame 0 carries pattern 1 and frame 1
            // carries pattern 2. Each holds 64 * 48 * 3 = 9216 bytes, and a stale or repeated
            // capture would show up as the wrong pattern.
            const auto expected = FakeOpenPnpCapture::pattern(i + 1, 64 * 48 * 3);
            EXPECT_EQ(std::memcmp(image->mem()->rawPointer(), expected.data(), expected.size()), 0);
            EXPECT_EQ(frame->timestampDevice(), 0u);
            const auto received = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      watcher.received(i).time_since_epoch())
                                      .count();
            // The arrival time is in milliseconds on the same clock as the watcher's. The stream
            // stamps a frame before it emits it, so the stamp cannot be later than the watcher's
            // own time, and it may be less than 50 ms older.
            const auto arrival = static_cast<int64_t>(frame->timestampArrival());
            EXPECT_LE(arrival, received);
            EXPECT_LT(received - arrival, 50);
            EXPECT_EQ(frame->stream(), &stream);
        }
        // Each frame is a copy of its own: the second capture did not change the first frame.
        EXPECT_NE(watcher.frame(0)->images().front()->mem()->rawPointer(),
                  watcher.frame(1)->images().front()->mem()->rawPointer());
    }

    // The state turns Running only once startImpl has returned; a capture thread that looks earlier must not
    // take Starting for the end.
    TEST_F(VideoCameraStreamOpenPnpTest, ACaptureThreadThatLooksBeforeRunningKeepsCapturing)
    {
        // Holds startImpl open after the capture thread has been launched. As the state cannot
        // become Running before startImpl returns, the thread is certain to look at the state
        // while it is still Starting.
        class SlowStart : public VideoCameraStreamOpenPnp
        {
        public:
            // ImageStream is a virtual base, so the most derived class has to construct it, even
            // though VideoCameraStreamOpenPnp names it too.
            SlowStart(FakeOpenPnpCapture& fake) : ImageStream("OpenPNP Video Camera"), VideoCameraStreamOpenPnp("u"), m_fake(fake) {}
            // Closes here and not in a base destructor, so that the close finishes while the
            // overridden startImpl and the members of this class still exist.
            ~SlowStart() override { closeAsync().wait(); }
            bool m_polledWhileStarting = false;

        protected:
            bool startImpl() override
            {
                const bool started = VideoCameraStreamOpenPnp::startImpl();
                // Returns as soon as the fake has seen polling, or after five seconds without any.
                // The plain bool needs no lock: it is written before startImpl returns and read
                // after the start's future is ready.
                m_polledWhileStarting =
                    m_fake.waitForPollingOver(std::chrono::milliseconds(0), std::chrono::milliseconds(5000));
                return started;
            }
            FakeOpenPnpCapture& m_fake;
        };
        install({Camera{"Cam", "u", {FakeOpenPnpCapture::format(8, 8, 30)}}});
        SlowStart stream(*m_fake);
        ASSERT_TRUE(stream.setFormat(0));
        Watcher watcher(stream);
        ASSERT_TRUE(stream.startAsync().get());
        EXPECT_TRUE(stream.m_polledWhileStarting);
        // The frame is offered only after the start has completed. A thread that had taken
        // Starting for the end would be gone by now, and the wait below would fail.
        m_fake->pushFrame();
        EXPECT_TRUE(watcher.waitFrames(1));
        ASSERT_TRUE(stream.stopAsync().get());
    }

    TEST_F(VideoCameraStreamOpenPnpTest, ReadImageAnswersZeroOneOrMinusOne)
    {
        install({Camera{"Cam", "u", {FakeOpenPnpCapture::format(8, 8, 30)}}});
        VideoCameraStreamOpenPnp stream("u");
        ASSERT_TRUE(stream.setFormat(0));
        // The stream is opened but not started, so no capture thread runs and the direct calls of
        // readImage get each pushed frame themselves.
        ASSERT_TRUE(stream.openAsync().get());
        auto image = MemImage::create(ImageDescriptor(PixelType::UByte, 8, 8, 1, 3));
        // Zero means that no new frame is there. It is not an error, and the image need not be
        // used.
        EXPECT_EQ(stream.readImage(image.get()), 0);
        m_fake->pushFrame();
        EXPECT_EQ(stream.readImage(image.get()), 1);
        EXPECT_EQ(std::memcmp(image->rawPointer(), FakeOpenPnpCapture::pattern(1, 192).data(), 192), 0);
        // A frame is waiting when the failure is switched on, so the -1 below comes from the
        // failed capture and not from an empty camera. It also leaves the state alone: the caller
        // decides what to do next.
        m_fake->pushFrame();
        m_fake->setCaptureFails(true);
        EXPECT_EQ(stream.readImage(image.get()), -1);
        EXPECT_EQ(stream.currentState(), Stream::Open);
        EXPECT_TRUE(stream.closeAsync().get());
    }

    TEST_F(VideoCameraStreamOpenPnpTest, CaptureEndsTheFramesButNotTheStream)
    {
        struct Case
        {
            const char* name;
            bool fails;
            const char* throws;
            // The expected log lines as level and text, in order. A failing capture logs one line,
            // while an exception logs its own text first and then the line about the stream.
            std::vector<std::pair<int, std::string>> lines;
        };
        const Case cases[] = {
            {"capture fails", true, nullptr, {{1, "Failed to read frames from video stream, leaving capture thread now."}}},
            {"the library throws", false, "camera unplugged", {{4, "camera unplugged"}, {4, "Aborting video stream"}}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            install({Camera{"Cam", "u", {FakeOpenPnpCapture::format(8, 8, 30)}}});
            // Made anew for each case, so the lines of one case do not show up in the next, and
            // declared before the stream so that it outlives it.
            LogCapture log;
            VideoCameraStreamOpenPnp stream("u");
            ASSERT_TRUE(stream.setFormat(0));
            Watcher watcher(stream);
            // Both faults are set before the start, so the capture thread meets them from its
            // first poll on and no good frame can slip through.
            m_fake->setCaptureFails(c.fails);
            if (c.throws)
                m_fake->setThrowOnPoll(std::string(c.throws));
            ASSERT_TRUE(stream.startAsync().get());
            m_fake->pushFrame();
            ASSERT_TRUE(watcher.waitEnded());
            // The thread has ended; stopping joins it, so nothing can be emitted after this point.
            EXPECT_EQ(stream.currentState(), Stream::Running);
            ASSERT_TRUE(stream.stopAsync().get());
            // The end is announced once, not again by the stop, and the frame pushed after the
            // start was not delivered.
            EXPECT_EQ(watcher.ended(), 1);
            EXPECT_EQ(watcher.frames(), 0u);
            std::vector<std::pair<int, std::string>> lines;
            // Only records without a category are compared. Others may be logged along the way and
            // would make the exact comparison fail.
            for (const Log::Record& r : log.records())
                if (r.category.empty())
                    lines.emplace_back(r.level, r.message);
            EXPECT_EQ(lines, c.lines);
            EXPECT_TRUE(stream.closeAsync().get());
        }
    }

    TEST_F(VideoCameraStreamOpenPnpTest, ACameraWithoutNewFramesKeepsPollingAndRunning)
    {
        VideoCameraStreamOpenPnp stream("usb-front");
        ASSERT_TRUE(stream.setFormat(0));
        Watcher watcher(stream);
        ASSERT_TRUE(stream.startAsync().get());
        // Asks for more than one second of polling, with ten seconds as the limit. That is about
        // thirty frame periods at 30 frames per second, so a thread that gave up after some empty
        // polls would be noticed.
        ASSERT_TRUE(m_fake->waitForPollingOver(std::chrono::milliseconds(1000), std::chrono::milliseconds(10000)));
        EXPECT_EQ(stream.currentState(), Stream::Running);
        EXPECT_EQ(watcher.frames(), 0u);
        EXPECT_EQ(watcher.ended(), 0);
        ASSERT_TRUE(stream.stopAsync().get());
        EXPECT_TRUE(stream.closeAsync().get());
    }

    TEST_F(VideoCameraStreamOpenPnpTest, RepeatedStartAndStopLeavesNoCaptureThread)
    {
        VideoCameraStreamOpenPnp stream("usb-front");
        ASSERT_TRUE(stream.setFormat(0));
        ASSERT_TRUE(stream.openAsync().get());
        const int baseline = threadCount();  // the stream's worker exists from the open on
        for (int round = 0; round < 50; ++round)
        {
            ASSERT_TRUE(stream.startAsync().get()) << round;
            ASSERT_TRUE(stream.stopAsync().get()) << round;
            // Checked in each round, not just at the end, so a failure names the first round that
            // left a thread behind.
            ASSERT_EQ(threadCountDownTo(baseline), baseline) << round;
        }
        EXPECT_TRUE(stream.closeAsync().get());
    }

    // A slot on the capture thread cannot wait for the stream to close: that close joins the capture thread.
    TEST_F(VideoCameraStreamOpenPnpTest, AFormatChangeFromAFrameSlotIsRefusedWithoutWaiting)
    {
        LogCapture log;
        VideoCameraStreamOpenPnp stream("usb-side");
        ASSERT_TRUE(stream.setFormat(0));
        // From here on the fake supplies frames by itself, which is why this test needs no
        // pushFrame.
        m_fake->setSchedule(100);
        ASSERT_TRUE(stream.openAsync().get());
        const int baseline = threadCount();

        std::promise<bool> answer;
        std::atomic<bool> asked{false};
        Watcher watcher(stream);
        SignalReceiver receiver;
        // The slot runs for each frame, but only the first may ask: exchange returns false once,
        // and a second set_value on the same promise would throw.
        stream.signalStreamData.connect(&receiver, [&](const std::shared_ptr<const StreamData>&) {
            if (!asked.exchange(true))
                answer.set_value(stream.setFormat(1));
        });
        ASSERT_TRUE(stream.startAsync().get());
        auto result = answer.get_future();
        // The wait has a limit because a setFormat that waited for the close would never return:
        // the close joins the very thread that is waiting in the slot.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        EXPECT_FALSE(result.get());
        EXPECT_EQ(log.count(4, "", "setFormat cannot wait for the stream on its own thread"), 1);
        EXPECT_EQ(stream.formatPosition(), 0) << "nothing changed";
        EXPECT_EQ(stream.format().width, 320u);
        // Positions 0 and 1 are both 320x240, at 60 and at 30 frames per second, so it is the rate
        // that tells them apart.
        EXPECT_EQ(stream.format().fps, 60.0);

        ASSERT_TRUE(watcher.waitFrames(4)) << "frames keep coming";
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(watcher.frame(i)->images().front()->descriptor().width, 320);
        EXPECT_EQ(stream.currentState(), Stream::Running);
        ASSERT_TRUE(stream.stopAsync().get());
        // Disconnected once the stream has stopped and no thread emits any more. The slot holds
        // references to local variables of this test.
        receiver.disconnectAll();
        EXPECT_EQ(threadCountDownTo(baseline), baseline);
        EXPECT_EQ(m_fake->opened().size(), 1u) << "no reopen";
        EXPECT_TRUE(stream.closeAsync().get());
    }

    // One thread starts and stops the camera while this one changes the format and reads the description.
    TEST_F(VideoCameraStreamOpenPnpTest, StartAndStopRaceFormatChangesAndDescriptions)
    {
        VideoCameraStreamOpenPnp stream("usb-side");
        ASSERT_TRUE(stream.setFormat(0));
        m_fake->setSchedule(200);
        std::atomic<bool> done{false};
        std::thread driver([&] {
            for (int round = 0; round < 20; ++round)
            {
                stream.startAsync().wait();
                stream.stopAsync().wait();
            }
            done = true;
        });
        size_t position = 0;
        int calls = 0;
        // Keeps going while the driver works and makes at least ten calls even if the driver
        // finishes at once. The checks inside are EXPECT, not ASSERT: leaving the test early would
        // destroy a thread that has not been joined, which ends the process.
        while (!done.load() || calls < 10)
        {
            stream.setFormat(position);
            position = (position + 1) % 3;
            EXPECT_FALSE(stream.describe().empty());
            ++calls;
        }
        driver.join();
        // Only after the join is this thread alone with the stream. The last format change may
        // have left it stopped already, so the answer is ignored.
        stream.stopAsync().wait();
        EXPECT_TRUE(stream.closeAsync().get());
        EXPECT_EQ(m_fake->openStreams(), 0) << "every open was closed";
    }
} // namespace Veltrano
