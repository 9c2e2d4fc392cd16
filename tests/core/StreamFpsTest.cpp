// The frame-rate meter: window, rounding, update interval, timestamp source, and how state changes and
// reads treat the changed flag. Frames reach the meter through a stream's data signal, as in use.
#include "Stream/core/StreamFps.h"

#include "tests/core/ScriptedStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    class StreamFpsTest : public testing::Test
    {
    protected:
        StreamFpsTest() { fps.connect(&stream); }
        ~StreamFpsTest() override { fps.disconnect(&stream); }

        void frame(uint64_t arrival, uint64_t device = 0)
        {
            stream.signalStreamData.emitSignal(std::make_shared<TestFrame>(&stream, arrival, device));
        }
        // Frames at start, start + interval, ... (count of them).
        void frames(uint64_t start, double interval, int count)
        {
            for (int i = 0; i < count; ++i)
                frame(start + static_cast<uint64_t>(i * interval));
        }

        ScriptedStream stream{"FpsSource", false};
        StreamFps fps;
    };

    TEST_F(StreamFpsTest, WindowOfTenFramesEvery100Ms)
    {
        for (int i = 0; i < 10; ++i)
        {
            frame(1000 + 100 * static_cast<uint64_t>(i));
            EXPECT_EQ(fps.fps(), 0.0) << "frame " << i + 1;
        }
        frame(2000);
        EXPECT_EQ(fps.fps(), 10.0);
        frame(2100);
        EXPECT_EQ(fps.fps(), 10.0) << "the ring keeps the last 11";
        frame(2150);
        EXPECT_EQ(fps.fps(), 11.0) << "10000 / 950 ms, rounded to the default 0 decimals";
    }

    TEST_F(StreamFpsTest, EqualTimestampsGiveZeroNotADivisionByZero)
    {
        frames(500, 0, 11);
        EXPECT_FALSE(fps.changed());
        EXPECT_EQ(fps.fps(), 0.0);
    }

    TEST(StreamFpsRounding, Table)
    {
        // 30 intervals over 1001 ms: 29.97002997...
        struct Row
        {
            const char* name;
            int rounding;
            double expected;
        };
        const double measured = 30.0 * 1000.0 / 1001.0;
        const Row rows[] = {
            {"Default0", 0, 30.0},
            {"One", 1, 30.0},
            {"Two", 2, 29.97},
            {"Ten", 10, std::round(measured * 1e10) / 1e10},
            {"MinusOneUnrounded", -1, measured},
            {"ElevenUnrounded", 11, measured},
            {"LargeNegativeUnrounded", -2147483647, measured},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            ScriptedStream stream("Rounding", false);
            StreamFps fps;
            fps.connect(&stream);
            fps.setNumberOfFrames(30);
            fps.setRounding(row.rounding);
            for (int i = 0; i < 30; ++i)
                stream.signalStreamData.emitSignal(std::make_shared<TestFrame>(&stream, 10000 + static_cast<uint64_t>(i * 1001 / 30)));
            stream.signalStreamData.emitSignal(std::make_shared<TestFrame>(&stream, 11001));
            EXPECT_DOUBLE_EQ(fps.fps(), row.expected);
        }
    }

    TEST_F(StreamFpsTest, WindowBelowTwoBecomesOne)
    {
        for (int n : {0, 1, -5})
        {
            SCOPED_TRACE(n);
            fps.setNumberOfFrames(n);
            frame(100);
            EXPECT_EQ(fps.fps(), 0.0) << "one frame is not a rate";
            frame(140);
            EXPECT_EQ(fps.fps(), 25.0);
            frame(150);
            EXPECT_EQ(fps.fps(), 100.0) << "only the last two frames count";
            fps.setNumberOfFrames(10);
        }
    }

    TEST_F(StreamFpsTest, SameWindowAgainKeepsTheMeasurement)
    {
        frames(0, 100, 11);
        fps.setNumberOfFrames(10);
        EXPECT_EQ(fps.fps(), 10.0);
        fps.setNumberOfFrames(5);
        EXPECT_EQ(fps.fps(), 0.0);
    }

    TEST_F(StreamFpsTest, UpdateIntervalInSeconds)
    {
        fps.setNumberOfFrames(1);
        fps.setRounding(-1);
        fps.setUpdateInterval(2.0);
        frame(10000);  // the first frame always recomputes: its distance to the last update 0 is large
        frame(10100);  // 100 ms later: no recomputation
        EXPECT_EQ(fps.fps(), 0.0);
        frame(12000);  // 2000 ms after the last update: recomputes over the last two frames
        EXPECT_DOUBLE_EQ(fps.fps(), 1000.0 / 1900.0);
        frame(12010);
        frame(13999);
        EXPECT_DOUBLE_EQ(fps.fps(), 1000.0 / 1900.0) << "at most once per 2000 ms of timestamp time";
        frame(5);  // older than the last update: the unsigned distance is huge, so it recomputes
        EXPECT_TRUE(fps.changed());
        EXPECT_LT(fps.fps(), 1e-12);
    }

    TEST_F(StreamFpsTest, DeviceTimestampsOnRequest)
    {
        fps.setNumberOfFrames(1);
        frame(100, 7);
        fps.setUseDeviceTimestamp(true);
        frame(100, 10);
        frame(100, 20);
        EXPECT_EQ(fps.fps(), 100.0);
        fps.setUseDeviceTimestamp(true);
        EXPECT_EQ(fps.fps(), 100.0) << "the same source again keeps the measurement";
        fps.setUseDeviceTimestamp(false);
        EXPECT_EQ(fps.fps(), 0.0) << "a new source restarts it";
    }

    TEST_F(StreamFpsTest, ChangedFlag)
    {
        EXPECT_FALSE(fps.changed());
        frames(0, 100, 11);
        EXPECT_TRUE(fps.changed());
        EXPECT_TRUE(fps.changed()) << "changed() does not clear";
        EXPECT_EQ(fps.fps(), 10.0);
        EXPECT_FALSE(fps.changed()) << "fps() clears";
        frame(1100);
        EXPECT_FALSE(fps.changed()) << "same rate, no change";

        stream.changeState(Stream::Open);
        EXPECT_FALSE(fps.changed()) << "a state change clears the history, not the flag";
        EXPECT_EQ(fps.fps(), 0.0);
        frames(5000, 50, 10);
        EXPECT_EQ(fps.fps(), 0.0) << "the window starts again";
        frame(5500);
        EXPECT_EQ(fps.fps(), 20.0);

        frames(6000, 100, 11);
        EXPECT_TRUE(fps.changed());
        stream.changeState(Stream::Closed);
        EXPECT_TRUE(fps.changed()) << "untouched by the clear";
        EXPECT_EQ(fps.fps(), 0.0);
    }

    TEST_F(StreamFpsTest, NewestOlderThanOldestGivesNearlyZero)
    {
        fps.setRounding(-1);
        frames(1000000, 1, 10);
        frame(5);
        EXPECT_GT(fps.fps(), 0.0);
        EXPECT_LT(fps.fps(), 1e-12);
    }

    // A stream whose frames stop (a silent server, a rate set from 1000 to 0.1) still reads "Running": the rate
    // its label shows must fall, at the latest two periods or a second after the last frame, whichever is longer,
    // and not before. The rows' frames carry the stamps of their rates and come at once, so the silence starts
    // with the last of them; the label is the stream's own (describe()).
    TEST(StreamFpsWhenFramesStop, TheShownRateFallsAfterTwoPeriodsOrASecond)
    {
        using Clock = std::chrono::steady_clock;
        struct Row
        {
            const char* name;
            uint64_t intervalMs;
            const char* shown;
            std::chrono::milliseconds holds;  // the silence during which the measured rate still stands
        };
        const Row rows[] = {
            {"100 Hz: one second", 10, "100.0 Hz", std::chrono::milliseconds(1000)},
            {"1 Hz: two periods", 1000, "1.0 Hz", std::chrono::milliseconds(2000)},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            ScriptedStream stream("Silent", false);
            for (uint64_t i = 0; i <= 10; ++i)
                stream.signalStreamData.emitSignal(std::make_shared<TestFrame>(&stream, 5000 + i * row.intervalMs));
            const auto last = Clock::now();
            const std::string early = stream.describe();
            if (Clock::now() - last < row.holds)  // a machine that stalled this thread that long proves nothing
            {
                EXPECT_NE(early.find(row.shown), std::string::npos) << early;
            }

            // Waiting for time itself: the silence is what is measured.
            const auto silence = row.holds + std::chrono::milliseconds(250);
            std::this_thread::sleep_until(last + silence);
            const std::string later = stream.describe();
            const std::string figure = later.substr(later.rfind(" | ") + 3);
            const double rate = std::stod(figure);
            // At most one frame in the time since the last, which the meter counts from the emission on.
            EXPECT_LE(rate, 1000.0 / static_cast<double>(silence.count()) + 0.05) << later;
            EXPECT_EQ(figure.substr(figure.size() - 3), " Hz") << later;
        }
    }

    TEST(StreamFpsLifetime, DestroyedMeterLeavesTheStream)
    {
        ScriptedStream stream("Lifetime", false);
        const size_t before = stream.signalStreamData.numEntries();
        {
            StreamFps fps;
            fps.connect(&stream);
            EXPECT_EQ(stream.signalStreamData.numEntries(), before + 1);
        }
        // Cut entries are removed after the next emission, which must not reach the destroyed meter.
        stream.signalStreamData.emitSignal(std::make_shared<TestFrame>(&stream, 1));
        EXPECT_EQ(stream.signalStreamData.numEntries(), before);
    }
}
