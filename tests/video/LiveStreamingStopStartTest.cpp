// The live streaming panel's Start and Stop as the GUI thread sees them: a QTimer probe on that thread measures
// its longest pause while the button starts and stops both servers, with and without a viewer. Before the fix
// each server's stop and teardown paused the caller for a fixed second, and the end of a run waited for the
// heartbeat's 100 ms sleep. And the input's deletion while a viewer is served, which stops both servers.
#include "Host/core/ByteBuffer.h"
#include "Host/core/LogCapture.h"
#include "LiveVideoTestSupport.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/LiveStreamingAlgorithmController.h"
#include "VideoTestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::FrameFeeder;
        using Testing::GapProbe;
        using Testing::ManualImageStream;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        constexpr qint64 longestGapMs = 500;
#else
        constexpr qint64 longestGapMs = 100;
#endif

        bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s)
        {
            return Testing::spinGuiUntil(condition, bound);
        }

        // Presses the button from the event loop (as a user would) and runs the loop until `done` holds and the
        // probe ticked a few times after it; returns the longest gap.
        qint64 pressAndMeasure(GapProbe& probe, QPushButton& button, const std::function<bool()>& done)
        {
            bool pressed = false;
            QTimer::singleShot(0,
                               [&]
                               {
                                   probe.reset();
                                   button.click();
                                   pressed = true;
                               });
            EXPECT_TRUE(spinUntil([&] { return pressed && done(); }));
            const int ticks = probe.ticks();
            EXPECT_TRUE(spinUntil([&] { return probe.ticks() >= ticks + 3; }));
            return probe.longest();
        }

        struct Row
        {
            const char* name;
            bool viewer;
        };

        void PrintTo(const Row& row, std::ostream* out)
        {
            *out << row.name;
        }

        class LiveStreamingStopStart : public ::testing::TestWithParam<Row>
        {
        };

        TEST_P(LiveStreamingStopStart, TheWindowNeverFreezes)
        {
            const Row row = GetParam();
            LogCapture log(1);
            ManualImageStream input;
            LiveStreamingAlgorithm algorithm(input);
            LiveStreamingAlgorithmController panel(&algorithm);
            panel.init();
            auto* button = panel.findChild<QPushButton*>("pushButtonStart");
            auto* host = panel.findChild<QComboBox*>("comboBoxHost");
            auto* encoder = panel.findChild<QComboBox*>("comboBoxEncoder");
            ASSERT_TRUE(button && host && encoder);
            host->setCurrentIndex(host->findText("127.0.0.1"));
            encoder->setCurrentIndex(encoder->findText("mpeg4"));
            int videoPort = 0;
            int controlPort = 0;
            std::tie(videoPort, controlPort) = Testing::twoFreePorts();
            panel.findChild<QSpinBox*>("spinBoxVideoPort")->setValue(videoPort);
            panel.findChild<QSpinBox*>("spinBoxControlPort")->setValue(controlPort);
            FrameFeeder feeder(
                input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); }, 20ms);
            // A tick every millisecond.
            GapProbe probe(1ms);

            for (int round = 0; round < 3; ++round)
            {
                SCOPED_TRACE(round);
                // Start: with a viewer, until it receives video; the viewer connects from its own thread, as a
                // remote machine would.
                std::unique_ptr<Network::WebsocketClient<ByteBuffer>> viewer;
                std::promise<void> firstPacket;
                auto received = firstPacket.get_future();
                std::shared_ptr<SignalConnection> packets;
                std::future<bool> connected;
                const qint64 startGap = pressAndMeasure(
                    probe, *button,
                    [&]
                    {
                        if (!algorithm.isServerRunning())
                            return false;
                        if (!row.viewer)
                            return true;
                        if (!viewer)
                        {
                            viewer = std::make_unique<Network::WebsocketClient<ByteBuffer>>("127.0.0.1", videoPort);
                            packets = viewer->signalReceived.connect(
                                [&firstPacket, once = std::make_shared<bool>(false)](std::shared_ptr<const ByteBuffer>)
                                {
                                    if (!*once)
                                    {
                                        *once = true;
                                        firstPacket.set_value();
                                    }
                                });
                            connected = std::async(std::launch::async, [&] { return viewer->connect(5000); });
                        }
                        return received.wait_for(0s) == std::future_status::ready;
                    });
                if (row.viewer)
                {
                    ASSERT_TRUE(connected.valid());
                    EXPECT_TRUE(connected.get());
                    EXPECT_TRUE(algorithm.isCurrentlyStreaming());
                }
                EXPECT_LT(startGap, longestGapMs) << "Start froze the window";

                const qint64 stopGap = pressAndMeasure(probe, *button, [&] { return !algorithm.isServerRunning(); });
                EXPECT_FALSE(algorithm.isCurrentlyStreaming());
                EXPECT_LT(stopGap, longestGapMs) << "Stop froze the window";
                std::printf("[ figure ] %s round %d: longest GUI gap %lld ms at Start, %lld ms at Stop\n", row.name,
                            round, static_cast<long long>(startGap), static_cast<long long>(stopGap));
                if (viewer)
                {
                    packets->disconnect();
                    viewer->disconnect();
                    viewer.reset();
                }
            }
        }

        // The input deleted while a viewer is served: its deletion stops both servers and the run, after which
        // nothing touches it (under the address sanitizer a touch is a report); a later Start refuses.
        TEST(LiveStreamingInputDeletion, StopsTheServersAndNeverTouchesTheStreamAgain)
        {
            LogCapture log(1);
            auto input = std::make_unique<ManualImageStream>();
            LiveStreamingAlgorithm algorithm(*input);
            const auto [videoPort, controlPort] = Testing::serveOnFreePorts(algorithm);
            (void)controlPort;
            ASSERT_TRUE(algorithm.isServerRunning());
            {
                FrameFeeder feeder(
                    *input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); }, 20ms);
                Network::WebsocketClient<ByteBuffer> viewer("127.0.0.1", videoPort);
                std::promise<void> firstPacket;
                auto received = firstPacket.get_future();
                auto once = std::make_shared<std::atomic<bool>>(false);
                auto packets = viewer.signalReceived.connect(
                    [&firstPacket, once](std::shared_ptr<const ByteBuffer>)
                    {
                        if (!once->exchange(true))
                            firstPacket.set_value();
                    });
                ASSERT_TRUE(viewer.connect(5000));
                ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
                EXPECT_TRUE(algorithm.isCurrentlyStreaming());
                packets->disconnect();
            }
            input.reset();
            EXPECT_FALSE(algorithm.isServerRunning());
            EXPECT_FALSE(algorithm.isCurrentlyStreaming());
            EXPECT_EQ(
                log.count(2, "Stream.LiveStreamingAlgorithm", "The input stream is being deleted: the servers stop"),
                1);
            algorithm.compute();
            EXPECT_NE(algorithm.status(), 0);
            EXPECT_FALSE(algorithm.isServerRunning());
            EXPECT_EQ(log.count(4, "Stream.LiveStreamingAlgorithm", "The input stream was deleted: nothing to serve"),
                      1);
        }

        INSTANTIATE_TEST_SUITE_P(Viewers, LiveStreamingStopStart,
                                 ::testing::Values(Row{"without a viewer", false}, Row{"with a viewer", true}),
                                 [](const ::testing::TestParamInfo<Row>& info)
                                 { return std::string(info.param.viewer ? "WithViewer" : "WithoutViewer"); });
    } // namespace
} // namespace Veltrano

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
