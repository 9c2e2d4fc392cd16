// The tracking stream visualization algorithm: which data it accepts, the debounced update on the GUI thread
// (clearing on a change of the instrument count, trimming to the live bound, the tracking-changed signal),
// its own record, a stream switching its instrument count while updates run, and destruction while the
// stream's worker emits. Frames come from a stream's worker thread.
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/data/DataList.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/PolyDataStream.h"
#include "tests/gui/TrackingTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace Veltrano
{
    namespace
    {
        using namespace Testing;

        // Bound for runs of generated frames, which keep wall-clock pace.
        constexpr std::chrono::milliseconds generatorBound(60000);

        std::vector<TrackingInstrument> instruments(int count, double x)
        {
            std::vector<TrackingInstrument> out;
            for (int i = 0; i < count; ++i)
                out.push_back(instrument(std::string(1, static_cast<char>('a' + i)), translation(x, i)));
            return out;
        }

        class CountingSignal
        {
        public:
            explicit CountingSignal(TrackingStreamVisualizationAlgorithm& algorithm)
            {
                m_connection = algorithm.signalTrackingChanged.connect([this] { ++count; });
            }
            int count = 0;

        private:
            std::shared_ptr<SignalConnection> m_connection;
        };

        // Runs updates until every live sequence holds `samples` samples (or the bound passes).
        bool awaitSamples(TrackingStreamVisualizationAlgorithm& algorithm, int sequences, int samples)
        {
            return processEventsUntil([&] {
                TrackedSharedImageSet* live = algorithm.liveContainer();
                if (live->numTracking() != sequences)
                    return false;
                for (int i = 0; i < sequences; ++i)
                    if (live->tracking(i)->size() != samples)
                        return false;
                return true;
            });
        }
    } // namespace

    TEST(TrackingStreamVisualizationAlgorithm, CreateCompatibleTakesExactlyOneTrackingStream)
    {
        WorkerTrackingStream a, b;
        class Poly : public PolyDataStream
        {
        public:
            Poly() : PolyDataStream("poly") {}
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            NextCall doWork() override { return std::nullopt; }
        } poly;
        struct Row
        {
            const char* name;
            DataList data;
            bool expected;
        };
        const Row rows[] = {
            {"one tracking stream", DataList{&a}, true},
            {"two tracking streams", DataList{&a, &b}, false},
            {"another stream kind", DataList{&poly}, false},
            {"empty", DataList{}, false},
            {"a null item", DataList{nullptr}, false},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(TrackingStreamVisualizationAlgorithm::createCompatible(row.data), row.expected);
            Algorithm* sentinel = reinterpret_cast<Algorithm*>(&b);
            Algorithm* out = sentinel;
            EXPECT_EQ(TrackingStreamVisualizationAlgorithm::createCompatible(row.data, &out), row.expected);
            if (row.expected)
            {
                ASSERT_NE(out, sentinel);
                std::unique_ptr<Algorithm> owned(out);
                EXPECT_NE(dynamic_cast<TrackingStreamVisualizationAlgorithm*>(owned.get()), nullptr);
            }
            else
                EXPECT_EQ(out, sentinel) << "untouched";
        }
    }

    TEST(TrackingStreamVisualizationAlgorithm, AnAppearingInstrumentClearsTheLiveSetAndSignalsOnce)
    {
        for (bool clear : {true, false})
        {
            SCOPED_TRACE(clear ? "clearing" : "keeping");
            WorkerTrackingStream stream;
            ASSERT_TRUE(stream.run());
            TrackingStreamVisualizationAlgorithm algorithm(&stream);
            algorithm.setTrackingChangedClearsLive(clear);
            CountingSignal changed(algorithm);
            algorithm.start();
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(stream.deliver(instruments(2, i)));
            ASSERT_TRUE(awaitSamples(algorithm, 2, 3));
            EXPECT_EQ(changed.count, 1) << "the first instruments are a change too";

            ASSERT_TRUE(stream.deliver(instruments(3, 10)));
            TrackedSharedImageSet* live = algorithm.liveContainer();
            ASSERT_TRUE(processEventsUntil([&] { return live->numTracking() == 3 && live->tracking(2)->size() == 1; }));
            EXPECT_EQ(changed.count, 2);
            EXPECT_EQ(live->tracking(0)->size(), clear ? 1 : 4);
            EXPECT_EQ(live->tracking(0)->rawMatrix(live->tracking(0)->size() - 1), translation(10, 0));
        }
    }

    TEST(TrackingStreamVisualizationAlgorithm, EveryUpdateLeavesAtMostTheBound)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        TrackingStreamVisualizationAlgorithm algorithm(&stream);
        algorithm.setTrackingBufferSize(100);
        algorithm.start();
        int largest = 0;
        int updates = 0;
        TrackedSharedImageSet* live = algorithm.liveContainer();
        stream.generate([](int n) { return instruments(2, n); }, std::chrono::microseconds(5000), 200);
        // Checked after every event the GUI thread handles, so after every update. The generator keeps wall-clock
        // pace, which a loaded machine stretches: the bound is generous.
        const bool done = processEventsUntil([&] {
            ++updates;
            for (int i = 0; i < live->numTracking(); ++i)
                largest = std::max(largest, live->tracking(i)->size());
            return stream.generated() == 200 && live->numTracking() == 2 &&
                   live->tracking(0)->rawMatrix(live->tracking(0)->size() - 1) == translation(199, 0);
        }, generatorBound);
        ASSERT_TRUE(done);
        EXPECT_EQ(largest, 100);
        EXPECT_EQ(live->tracking(0)->size(), 100);
        EXPECT_EQ(live->tracking(0)->rawMatrix(0), translation(100, 0)) << "the newest 100 remain";

        algorithm.setTrackingBufferSize(-5);
        EXPECT_EQ(algorithm.trackingBufferSize(), 0);
        ASSERT_TRUE(stream.deliver(instruments(2, 500)));
        ASSERT_TRUE(awaitSamples(algorithm, 2, 101)) << "0 lifts the bound";
    }

    // The stream's thread only queues frames; the update on the GUI thread turns them into samples. Frames sent
    // while the GUI thread runs no update: a burst of 16 instruments arrives whole and in order per instrument;
    // an instrument appearing and one disappearing inside one batch leave the live set an update in between
    // would have left (cleared at each change of the count), each change announced.
    TEST(TrackingStreamVisualizationAlgorithm, FramesBetweenTwoUpdatesAllArrive)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        TrackingStreamVisualizationAlgorithm algorithm(&stream);
        // Every sample kept (the default keeps 100), so that each one can be found.
        algorithm.setTrackingBufferSize(0);
        CountingSignal changed(algorithm);
        algorithm.start();
        TrackedSharedImageSet* live = algorithm.liveContainer();

        constexpr int burst = 200;
        std::shared_future<void> last;
        for (int n = 0; n < burst; ++n)
            last = stream.post(instruments(16, n));
        ASSERT_EQ(last.wait_for(waitBound), std::future_status::ready);
        EXPECT_EQ(live->numTracking(), 0) << "the samples wait for the GUI thread's update";
        ASSERT_TRUE(awaitSamples(algorithm, 16, burst));
        int misplaced = 0;
        for (int i = 0; i < 16; ++i)
            for (int n = 0; n < burst; ++n)
                misplaced += live->tracking(i)->rawMatrix(n) != translation(n, i);
        EXPECT_EQ(misplaced, 0);
        EXPECT_EQ(changed.count, 1);

        struct Step
        {
            const char* name;
            std::vector<int> counts;  // instruments per frame, sent as one batch
            int sequences;
            int samples;
        };
        const Step steps[] = {
            {"one appears after two frames", {16, 16, 17, 17, 17}, 17, 3},
            {"one disappears after one frame", {17, 16, 16}, 16, 2},
        };
        int x = burst;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.name);
            const int announcedBefore = changed.count;
            for (int count : step.counts)
                last = stream.post(instruments(count, x++));
            ASSERT_EQ(last.wait_for(waitBound), std::future_status::ready);
            ASSERT_TRUE(awaitSamples(algorithm, step.sequences, step.samples));
            EXPECT_EQ(changed.count, announcedBefore + 1);
            for (int i = 0; i < step.sequences; ++i)
                for (int k = 0; k < step.samples; ++k)
                    EXPECT_EQ(live->tracking(i)->rawMatrix(k), translation(x - step.samples + k, i)) << i << " " << k;
        }
    }

    TEST(TrackingStreamVisualizationAlgorithm, ItsRecordHoldsItsThreeKeysOnly)
    {
        WorkerTrackingStream stream;
        TrackingStreamVisualizationAlgorithm algorithm(&stream);
        Properties record;
        algorithm.configuration(&record);
        EXPECT_EQ(record.params(),
                  (std::vector<std::string>{"clearLiveOnTrackingChanged", "trackingMaxFPS", "trackingBufferSize"}));
        EXPECT_FALSE(record.defaultValue("trackingMaxFPS").has_value());

        Properties in;
        in.setParam("clearLiveOnTrackingChanged", false);
        in.setParam("trackingMaxFPS", 25);
        in.setParam("trackingBufferSize", -7);
        in.setParam("qualityThreshold", 0.9);
        algorithm.configure(&in);
        EXPECT_FALSE(algorithm.trackingChangedClearsLive());
        EXPECT_EQ(algorithm.trackingUpdateFPS(), 25);
        EXPECT_EQ(algorithm.trackingBufferSize(), 0);
        EXPECT_EQ(algorithm.qualityThreshold.value(), 0.2) << "the base's parameters are not read";
        algorithm.configure(nullptr);
        algorithm.configuration(nullptr);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), Algorithm::Success);
    }

    // Before the fix the update read the input buffer's sequence count without the buffer mutex while the
    // stream thread rebuilt the sequences under it. The stream switches between 2 and 3 instruments at 200 Hz
    // for 2 s while updates run: no race (tsan), and every change of the live count an update makes is
    // announced.
    TEST(TrackingStreamVisualizationAlgorithm, AStreamSwitchingItsInstrumentCountWhileUpdatesRun)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        TrackingStreamVisualizationAlgorithm algorithm(&stream);
        CountingSignal changed(algorithm);
        algorithm.start();
        TrackedSharedImageSet* live = algorithm.liveContainer();
        stream.generate([](int n) { return instruments(2 + n / 10 % 2, n); }, std::chrono::microseconds(5000), 400);
        int seenCount = 0;
        int seenSignals = 0;
        int unannounced = 0;
        int switchesSeen = 0;
        const bool done = processEventsUntil([&] {
            if (live->numTracking() != seenCount)
            {
                ++switchesSeen;
                if (changed.count == seenSignals)
                    ++unannounced;
                seenCount = live->numTracking();
            }
            seenSignals = changed.count;
            return stream.generated() == 400 && live->numTracking() == 3 && live->tracking(2)->size() > 0 &&
                   live->tracking(0)->rawMatrix(live->tracking(0)->size() - 1) == translation(399, 0);
        }, generatorBound);
        EXPECT_TRUE(done);
        EXPECT_EQ(unannounced, 0);
        EXPECT_GT(switchesSeen, 1);
        EXPECT_GE(changed.count, switchesSeen);
    }

    TEST(TrackingStreamVisualizationAlgorithm, DestructionWhileTheWorkerEmits)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        stream.generate([](int n) { return instruments(3, n); }, std::chrono::microseconds(1000));
        for (int round = 0; round < 20; ++round)
        {
            auto algorithm = std::make_unique<TrackingStreamVisualizationAlgorithm>(&stream);
            algorithm->start();
            const int before = stream.generated();
            ASSERT_TRUE(processEventsUntil([&] { return stream.generated() > before + 2; }));
            algorithm.reset();
        }
        stream.stopGenerating();
        // Pending debouncer runs of destroyed algorithms must do nothing.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
