// A camera that delivers exactly 30 frames per second for 3 s: polling at 99.9 % of the frame interval, the
// capture thread takes every frame once and misses none (one at most, at the edges). A frame lost while the
// capture thread did not run at all for a whole frame interval (a machine busy with other work) is the
// scheduler's doing, not the pacing's; the fake counts those apart.
#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include "tests/video/support/FakeOpenPnpCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

namespace Veltrano
{
    TEST(OpenPnpPacingTest, EveryFrameOfAnExactThirtyFpsCameraIsEmittedOnce)
    {
        using Testing::FakeOpenPnpCapture;
        auto fake = std::make_shared<FakeOpenPnpCapture>(
            std::vector<FakeOpenPnpCapture::Camera>{{"Cam", "u", {FakeOpenPnpCapture::format(32, 24, 30)}}});
        fake->setSchedule(30);
        OpenPnpCapture::setInstance(fake);
        {
            VideoCameraStreamOpenPnp stream("u");
            ASSERT_TRUE(stream.setFormat(0));
            std::atomic<uint64_t> emitted{0};
            SignalReceiver receiver;
            stream.signalStreamData.connect(&receiver, [&](const std::shared_ptr<const StreamData>&) { ++emitted; });
            ASSERT_TRUE(stream.startAsync().get());
            ASSERT_TRUE(fake->waitForPollingOver(std::chrono::milliseconds(3000), std::chrono::milliseconds(10000)));
            ASSERT_TRUE(stream.stopAsync().get());
            receiver.disconnectAll();

            const uint64_t due = fake->framesDue();
            const uint64_t captured = fake->framesCaptured();
            EXPECT_GE(due, 89u);
            EXPECT_EQ(emitted.load(), captured) << "each captured frame is emitted once";
            const uint64_t unpolled = fake->framesMissedUnpolled();
            EXPECT_LE(fake->framesMissed(), 1u) << "due " << due << ", captured " << captured;
            EXPECT_LE(due - captured - unpolled, 2u) << "the last frame may still be waiting";
            if (unpolled)
                std::printf("%llu frames were lost while the capture thread did not run\n",
                            static_cast<unsigned long long>(unpolled));
            EXPECT_TRUE(stream.closeAsync().get());
        }
        OpenPnpCapture::setInstance(nullptr);
    }
} // namespace Veltrano
