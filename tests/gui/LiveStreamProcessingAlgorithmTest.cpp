// The live stream processing base: image and tracking buffering with their bounds, the quality rule, the
// rebuild of input sequences, timestamps, the hand-over of the live container, frames outside start/stop,
// state changes racing with frames, and the processing thread (every batch processed, its GL context, its
// two error texts, start and stop while frames flow). Tracking frames come from a stream's worker thread.
#include "Stream/gui/LiveStreamProcessingAlgorithm.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "tests/gui/TrackingTestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace Veltrano
{
    namespace
    {
        using namespace Testing;

        std::shared_ptr<const ImageStreamData> imageFrame(int images, uint64_t arrival, int firstValue = 0)
        {
            SharedImageSet set;
            for (int i = 0; i < images; ++i)
            {
                auto mem = std::make_unique<TypedImage<unsigned char>>(2, 2);
                mem->pointer()[0] = static_cast<unsigned char>(firstValue + i);
                set.add(std::make_shared<SharedImage>(std::move(mem)));
            }
            auto frame = std::make_shared<ImageStreamData>(nullptr, std::move(set));
            frame->setTimestampArrival(arrival);
            return frame;
        }

        int firstPixel(const SharedImage& image)
        {
            return static_cast<const TypedImage<unsigned char>*>(image.mem())->pointer()[0];
        }

        // Moves what is buffered and returns the live container.
        TrackedSharedImageSet& move(LiveStreamProcessingAlgorithm& algorithm)
        {
            algorithm.compute();
            return *algorithm.liveContainer();
        }
    } // namespace

    TEST(LiveStreamProcessingAlgorithm, ImageBoundsKeepTheNewestImages)
    {
        // Rows: the bound (empty: none), frames of k images, the first pixel values expected in the buffer.
        struct Row
        {
            const char* name;
            std::optional<int> bound;
            std::vector<int> frames;
            int expectedCount;
            int firstValue;  // pixel of the oldest image kept (values count up over all images)
        };
        const Row rows[] = {
            {"10 of 25 single images", 10, std::vector<int>(25, 1), 10, 15},
            {"no bound keeps all", std::nullopt, std::vector<int>(25, 1), 25, 0},
            {"bound 0 keeps one", 0, {1, 1, 1}, 1, 2},
            {"bound -3 keeps one", -3, {1, 1, 1}, 1, 2},
            {"a frame of 12 against 10 leaves its newest 10", 10, {3, 12}, 10, 5},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LiveStreamProcessingAlgorithm algorithm({}, false, false);
            algorithm.imageBufferSize.setValue(row.bound);
            algorithm.start();
            int value = 0;
            for (int k : row.frames)
            {
                algorithm.onNewStreamData(imageFrame(k, 1000 + static_cast<uint64_t>(value), value));
                value += k;
            }
            TrackedSharedImageSet& live = move(algorithm);
            ASSERT_EQ(live.size(), row.expectedCount);
            EXPECT_EQ(firstPixel(*live.get(0)), row.firstValue);
            EXPECT_EQ(firstPixel(*live.get(live.size() - 1)), value - 1);
            EXPECT_EQ(live.elementwiseComponents().size(), static_cast<size_t>(row.expectedCount));
            EXPECT_EQ(live.focus(), row.expectedCount - 1);
            EXPECT_EQ(live.selection().count(), row.expectedCount);
            EXPECT_EQ(move(algorithm).size(), row.expectedCount) << "a second move adds nothing";
        }
    }

    TEST(LiveStreamProcessingAlgorithm, ImagesCarryTimestampsInSecondsAndTheirOwnComponents)
    {
        LiveStreamProcessingAlgorithm algorithm({}, false, false);
        algorithm.start();
        auto frame = std::const_pointer_cast<ImageStreamData>(imageFrame(2, 1700000000123ull));
        frame->components().add(std::make_unique<InstrumentCalibrationDataComponent>());
        algorithm.onNewStreamData(frame);
        TrackedSharedImageSet& live = move(algorithm);
        ASSERT_EQ(live.size(), 2);
        EXPECT_DOUBLE_EQ(live.timestamp(0), 1700000000.123);
        auto* a = live.components(0).get<InstrumentCalibrationDataComponent>();
        auto* b = live.components(1).get<InstrumentCalibrationDataComponent>();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b) << "each image has its own copy";
        EXPECT_NE(a, frame->components().get<InstrumentCalibrationDataComponent>());
    }

    // GPU frames delivered on a thread with its own context are fenced; without a processing thread the move
    // waits on the fences and discards them, so none pile up.
    TEST(LiveStreamProcessingAlgorithm, GpuFramesLeaveNoFencesBehindAfterAMove)
    {
        LiveStreamProcessingAlgorithm algorithm({}, false, false);
        algorithm.start();
        for (int round = 0; round < 3; ++round)
        {
            auto delivered = std::async(std::launch::async, [&] {
                auto context = GL::ContextManager::get().createContext();
                if (!context)
                    return false;
                auto texture = std::make_shared<GlImage>(ImageDescriptor(PixelType::UByte, 8, 8, 1, 4));
                for (int i = 0; i < 2; ++i)
                {
                    auto frame = std::make_shared<ImageStreamData>(nullptr, std::make_shared<SharedImage>(texture));
                    if (!frame->containsGlImage())
                        return false;
                    algorithm.onNewStreamData(frame);
                }
                return true;
            });
            ASSERT_EQ(delivered.wait_for(waitBound), std::future_status::ready);
            ASSERT_TRUE(delivered.get());
            EXPECT_EQ(algorithm.pendingSyncObjects(), 2u);
            TrackedSharedImageSet& live = move(algorithm);
            EXPECT_EQ(algorithm.pendingSyncObjects(), 0u);
            EXPECT_EQ(live.size(), 2 * (round + 1));
        }
    }

    TEST(LiveStreamProcessingAlgorithm, TrackingBufferingRules)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        algorithm.trackingBufferSize.setValue(5);
        algorithm.start();

        // Seven frames of two instruments: the newest five samples remain per instrument.
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(stream.deliver({instrument("a", translation(i)), instrument("b", translation(-i))},
                                    1700000000000ull + static_cast<uint64_t>(i) * 123));
        TrackedSharedImageSet& live = move(algorithm);
        ASSERT_EQ(live.numTracking(), 2);
        TrackingSequence& a = *live.tracking(0);
        ASSERT_EQ(a.size(), 5);
        EXPECT_EQ(a.rawMatrix(0), translation(2));
        EXPECT_EQ(a.rawMatrix(4), translation(6));
        EXPECT_DOUBLE_EQ(a.timestamp(4), 1700000000.738);
        EXPECT_EQ(a.trackerID().ID(), "a");
        EXPECT_EQ(a.name(), "");
        EXPECT_EQ(a.focus(), 4);

        // Quality 0.1 repeats the last pose of quality >= 0.2 with its own timestamp and quality.
        ASSERT_TRUE(stream.deliver({instrument("a", translation(50), 0.1), instrument("b", translation(60), 0.2)}, 5000));
        // NaN is not below the threshold: stored and accepted.
        ASSERT_TRUE(stream.deliver({instrument("a", translation(70), std::nan("")), instrument("b", translation(80), 0.1)},
                                6000));
        move(algorithm);
        ASSERT_EQ(a.size(), 7);
        EXPECT_EQ(a.rawMatrix(5), translation(6));
        EXPECT_EQ(a.quality(5), 0.1);
        EXPECT_DOUBLE_EQ(a.timestamp(5), 5.0);
        EXPECT_EQ(a.rawMatrix(6), translation(70));
        EXPECT_TRUE(std::isnan(a.quality(6)));
        TrackingSequence& b = *live.tracking(1);
        EXPECT_EQ(b.rawMatrix(b.size() - 2), translation(60)) << "exactly the threshold is accepted";
        EXPECT_EQ(b.rawMatrix(b.size() - 1), translation(60));

        // The same count with another instrument: no rebuild, sequence 1 takes instrument 1.
        ASSERT_TRUE(stream.deliver({instrument("a", translation(1)), instrument("c", translation(2))}, 7000));
        move(algorithm);
        EXPECT_EQ(live.tracking(1)->rawMatrix(live.tracking(1)->size() - 1), translation(2));
        EXPECT_EQ(live.tracking(1)->trackerID().ID(), "b");

        // One more instrument rebuilds the input sequences: a low-quality pose of a known name still repeats its
        // pose, one of a new name is skipped.
        ASSERT_TRUE(stream.deliver({instrument("a", translation(9), 0.0), instrument("c", translation(3)),
                                 instrument("d", translation(4), 0.0)},
                                8000));
        move(algorithm);
        ASSERT_EQ(live.numTracking(), 3);
        EXPECT_EQ(a.rawMatrix(a.size() - 1), translation(1));
        EXPECT_EQ(live.tracking(2)->size(), 0) << "no accepted pose of d yet";
        EXPECT_EQ(live.tracking(2)->trackerID().ID(), "d");
    }

    TEST(LiveStreamProcessingAlgorithm, RegistrationAndCalibrationTravelWithTheSamples)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        stream.setMatrix(translation(0, 5));
        stream.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("a", translation(1), 0.5);
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        algorithm.start();
        ASSERT_TRUE(stream.deliver({instrument("a", translation(2)), instrument("b", translation(3))}));
        TrackedSharedImageSet& live = move(algorithm);
        ASSERT_EQ(live.numTracking(), 2);
        EXPECT_EQ(live.tracking(0)->matrix(), translation(0, 5));
        EXPECT_EQ(live.tracking(0)->calibration(), translation(1));
        EXPECT_EQ(live.tracking(0)->temporalOffset(), 0.5);
        EXPECT_EQ(live.tracking(1)->calibration(), Eigen::Matrix4d::Identity());
        auto* copied = live.tracking(0)->components().get<InstrumentCalibrationDataComponent>();
        ASSERT_NE(copied, nullptr);
        EXPECT_TRUE(copied->calibration("a").has_value());

        // A registration that changes between frames, goes back, and survives the input sequences being made
        // anew (a third instrument): each move shows the one of the latest frame.
        const Eigen::Matrix4d registrations[] = {translation(7, 1), translation(0, 5), translation(0, 5),
                                                 translation(2, 2)};
        for (size_t n = 0; n < std::size(registrations); ++n)
        {
            SCOPED_TRACE(n);
            stream.setMatrix(registrations[n]);
            std::vector<TrackingInstrument> instruments = {instrument("a", translation(2)),
                                                           instrument("b", translation(3))};
            if (n == 3)
                instruments.push_back(instrument("c", translation(4)));
            ASSERT_TRUE(stream.deliver(instruments));
            move(algorithm);
            ASSERT_EQ(live.numTracking(), static_cast<int>(instruments.size()));
            for (int i = 0; i < live.numTracking(); ++i)
                EXPECT_EQ(live.tracking(i)->matrix(), registrations[n]) << i;
        }
    }

    // The stream's thread only queues tracking frames; the move turns them into samples. Bursts of frames
    // between two moves, one of them longer than the queue holds (the producer then buffers the queue itself):
    // every pose arrives, in order, with its own timestamp, and the listeners hear once per batch, again after
    // each move, never once per frame.
    TEST(LiveStreamProcessingAlgorithm, TrackingBurstsBetweenMovesArriveWholeAndInOrder)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        std::atomic<int> announced{0};
        auto counting = algorithm.signalOutputChanged.connect([&] { ++announced; });
        algorithm.start();
        struct Row
        {
            const char* name;
            int frames;
            int maxAnnouncements;
        };
        const Row rows[] = {
            {"one frame", 1, 1},
            {"a display period at 1 kHz", 17, 1},
            {"longer than the queue holds", 2500, 3},
        };
        int sent = 0;
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            const int before = announced.load();
            std::shared_future<void> last;
            for (int k = 0; k < row.frames; ++k, ++sent)
                last = stream.post({instrument("a", translation(sent)), instrument("b", translation(-sent))},
                                   1000000 + static_cast<uint64_t>(sent));
            ASSERT_EQ(last.wait_for(waitBound), std::future_status::ready);
            EXPECT_GE(announced.load() - before, 1);
            EXPECT_LE(announced.load() - before, row.maxAnnouncements);
            TrackedSharedImageSet& live = move(algorithm);
            ASSERT_EQ(live.numTracking(), 2);
            for (int i = 0; i < 2; ++i)
            {
                const TrackingSequence& sequence = *live.tracking(i);
                ASSERT_EQ(sequence.size(), sent) << i;
                int misplaced = 0;
                for (int n = 0; n < sent; ++n)
                    misplaced += sequence.rawMatrix(n) != translation(i ? -n : n) ||
                                 sequence.timestamp(n) != (1000000 + n) / 1000.0;
                EXPECT_EQ(misplaced, 0) << i;
            }
        }
    }

    // A stream's state change empties the last accepted poses. Frames queued before it still count with the
    // poses they knew: the state change buffers them first. Otherwise the accepted pose of the queued frame
    // would be taken after the change and a low-quality pose after it would repeat it.
    TEST(LiveStreamProcessingAlgorithm, AStateChangeTakesTheFramesQueuedBeforeIt)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        algorithm.start();
        ASSERT_TRUE(stream.deliver({instrument("a", translation(1))}));
        ASSERT_TRUE(stream.deliver({instrument("a", translation(2), 0.1)}));
        stream.signalStateChanged.emitSignal({Stream::State::Running, Stream::State::Running});
        ASSERT_TRUE(stream.deliver({instrument("a", translation(3), 0.1)}));
        TrackedSharedImageSet& live = move(algorithm);
        ASSERT_EQ(live.numTracking(), 1);
        ASSERT_EQ(live.tracking(0)->size(), 2) << "the pose after the change has nothing to repeat";
        EXPECT_EQ(live.tracking(0)->rawMatrix(0), translation(1));
        EXPECT_EQ(live.tracking(0)->rawMatrix(1), translation(1));
        EXPECT_EQ(live.tracking(0)->quality(1), 0.1);
    }

    // Frames at up to 1 kHz while the consumer moves every millisecond or so: queue and buffer meet on two
    // threads (tsan), and still every frame arrives once, in order.
    TEST(LiveStreamProcessingAlgorithm, TrackingFramesWhileMovesRunAllArriveInOrder)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        algorithm.start();
        constexpr int frames = 600;
        stream.generate([](int n) { return std::vector<TrackingInstrument>{instrument("a", translation(n))}; },
                        std::chrono::microseconds(500), frames);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stream.generated() < frames && std::chrono::steady_clock::now() < deadline)
        {
            algorithm.compute();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not synchronisation
        }
        ASSERT_EQ(stream.generated(), frames);
        // Emitted after the generated ones by the same worker: once it is out, so are they.
        ASSERT_TRUE(stream.deliver({instrument("a", translation(frames))}));
        TrackedSharedImageSet& live = move(algorithm);
        ASSERT_EQ(live.numTracking(), 1);
        ASSERT_EQ(live.tracking(0)->size(), frames + 1);
        int misplaced = 0;
        for (int n = 0; n <= frames; ++n)
            misplaced += live.tracking(0)->rawMatrix(n) != translation(n);
        EXPECT_EQ(misplaced, 0);
    }

    TEST(LiveStreamProcessingAlgorithm, TheLiveContainerIsHandedOutOnceAndFramesOutsideStartStopAreDropped)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u) << "no live container yet";
        ASSERT_TRUE(stream.deliver({instrument("a", translation(1))}));  // before start
        algorithm.start();
        ASSERT_TRUE(stream.deliver({instrument("a", translation(2))}));
        algorithm.stop();
        EXPECT_FALSE(algorithm.isRunning());
        ASSERT_TRUE(stream.deliver({instrument("a", translation(3))}));  // between stop and start
        algorithm.start();
        ASSERT_TRUE(stream.deliver({instrument("a", translation(4))}));
        TrackedSharedImageSet* live = &move(algorithm);

        OwningDataList out = algorithm.takeOutput();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u) << "handed out once";
        ASSERT_EQ(live->numTracking(), 1);
        ASSERT_EQ(live->tracking(0)->size(), 2);
        EXPECT_EQ(live->tracking(0)->rawMatrix(0), translation(2));
        EXPECT_EQ(live->tracking(0)->rawMatrix(1), translation(4));

        ASSERT_TRUE(stream.deliver({instrument("a", translation(5))}));
        move(algorithm);
        EXPECT_EQ(live->tracking(0)->size(), 3) << "the algorithm goes on filling the handed-out container";
        algorithm.createLiveContainer();
        EXPECT_NE(algorithm.liveContainer(), live);
        EXPECT_EQ(algorithm.takeOutput().size(), 1u);
    }

    // State changes of the stream (which empty the last-accepted poses) at about 100 Hz while frames flow.
    TEST(LiveStreamProcessingAlgorithm, StateChangesRaceWithFrames)
    {
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        LiveStreamProcessingAlgorithm algorithm({&stream}, false, false);
        algorithm.start();
        stream.generate(
            [](int n) {
                return std::vector<TrackingInstrument>{instrument("a", translation(n), n % 2 ? 0.1 : 1.0)};
            },
            std::chrono::microseconds(500));
        std::atomic<bool> stop{false};
        auto toggler = std::async(std::launch::async, [&] {
            for (int i = 0; i < 50 && !stop.load(); ++i)
            {
                stream.signalStateChanged.emitSignal({Stream::State::Running, Stream::State::Running});
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing, not synchronisation
            }
        });
        for (int i = 0; i < 50; ++i)
            algorithm.compute();
        ASSERT_EQ(toggler.wait_for(waitBound), std::future_status::ready);
        stream.stopGenerating();
        algorithm.compute();
        EXPECT_GT(stream.generated(), 0);
        EXPECT_GT(algorithm.liveContainer()->tracking(0)->size(), 0);
    }

    namespace
    {
        // Counts what the processing thread sees: every buffered image must be processed exactly once.
        class CountingAlgorithm : public LiveStreamProcessingAlgorithm
        {
        public:
            CountingAlgorithm(bool glContext, std::function<void()> step = {})
                : LiveStreamProcessingAlgorithm({}, true, glContext), m_step(std::move(step))
            {
            }
            ~CountingAlgorithm() override { stopProcessingThread(); }

            bool backgroundThreadProcessData() override
            {
                if (m_step)
                    m_step();
                contextWasCurrent = GL::ContextManager::get().hasCurrent();
                int taken = 0;
                {
                    std::lock_guard<std::mutex> lock(bufferMutex());
                    taken = inputBuffer().size();
                    inputBuffer().clearSharedImageSet();
                }
                std::lock_guard<std::mutex> lock(m_countMutex);
                m_processed += taken;
                m_changed.notify_all();
                return false;
            }

            bool waitProcessed(int count)
            {
                std::unique_lock<std::mutex> lock(m_countMutex);
                return m_changed.wait_for(lock, waitBound, [&] { return m_processed >= count; });
            }
            int processed()
            {
                std::lock_guard<std::mutex> lock(m_countMutex);
                return m_processed;
            }

            using LiveStreamProcessingAlgorithm::startProcessingThread;
            using LiveStreamProcessingAlgorithm::stopProcessingThread;

            std::atomic<bool> contextWasCurrent{false};

        private:
            std::function<void()> m_step;
            std::mutex m_countMutex;
            std::condition_variable m_changed;
            int m_processed = 0;
        };
    } // namespace

    // Before the fix the thread waited without a condition, so a batch that arrived while it was busy waited
    // for the next frame; and it called the derived step once at once, from inside the base constructor, racing
    // with the derived constructor (tsan). Bursts of 1..5 frames, each awaited until processed: none may be
    // left behind.
    TEST(LiveStreamProcessingAlgorithm, ThreadModeProcessesEveryBatch)
    {
        CountingAlgorithm algorithm(false);
        algorithm.start();
        int sent = 0;
        for (int burst = 0; burst < 1000; ++burst)
        {
            for (int k = 0; k <= burst % 5; ++k, ++sent)
                algorithm.onNewStreamData(imageFrame(1, 1));
            ASSERT_TRUE(algorithm.waitProcessed(sent)) << "burst " << burst;
        }
        EXPECT_EQ(algorithm.processed(), sent);
    }

    TEST(LiveStreamProcessingAlgorithm, TheProcessingThreadHasItsOwnGlContext)
    {
        CountingAlgorithm algorithm(true);
        algorithm.start();
        algorithm.onNewStreamData(imageFrame(1, 1));
        ASSERT_TRUE(algorithm.waitProcessed(1));
        EXPECT_TRUE(algorithm.contextWasCurrent.load());
        EXPECT_FALSE(GL::ContextManager::get().hasCurrent()) << "not on the test's thread";
    }

    // The child runs with EGL made to fail (a vendor list that names no file): the processing thread cannot get
    // its context. It prints every log record, one per line.
    int runNoEglChild()
    {
        LogCapture log;
        {
            CountingAlgorithm algorithm(true);
            algorithm.start();
            algorithm.onNewStreamData(imageFrame(1, 1));
        }  // the destructor returns once the thread has ended
        for (const Log::Record& record : log.records())
            std::printf("log %d %s: %s\n", record.level, record.category.c_str(), record.message.c_str());
        return 0;
    }

    TEST(LiveStreamProcessingAlgorithm, WithoutOpenGlTheThreadReportsTheMissingContext)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/veltrano-missing-vendor.json");
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QFileInfo("/proc/self/exe").symLinkTarget(), {"--no-egl-child"});
        ASSERT_TRUE(child.waitForFinished(static_cast<int>(std::chrono::milliseconds(waitBound).count())));
        const std::string out = child.readAll().toStdString();
        SCOPED_TRACE(out);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_NE(out.find("log 4 LiveStreamProcessingAlgorithm: Could not create OpenGL context for processing "
                           "thread.\n"),
                  std::string::npos);
    }

    TEST(LiveStreamProcessingAlgorithm, AnExceptionEndsTheThreadWithItsText)
    {
        LogCapture log;
        std::promise<void> thrown;
        {
            CountingAlgorithm algorithm(false, [&] {
                thrown.set_value();
                throw std::runtime_error("broken step");
            });
            algorithm.start();
            algorithm.onNewStreamData(imageFrame(1, 1));
            ASSERT_EQ(thrown.get_future().wait_for(waitBound), std::future_status::ready);
        }  // the destructor joins the ended thread
        EXPECT_EQ(log.count(4, "LiveStreamProcessingAlgorithm",
                            "An unexpected exception occurred while running the processing thread: broken step"),
                  1);
    }

    // Before the fix the stop request was a plain bool written without the thread's lock. Start and stop the
    // thread 500 times while frames flow; every stop returns within 200 ms more than the longest time this
    // machine took in the same run to wake a plain waiting thread and join it (a busy machine takes that long
    // for any hand-over; a stop request that gets lost costs its 100 ms retries on top).
    TEST(LiveStreamProcessingAlgorithm, StartAndStopTheThreadWhileFramesFlow)
    {
        CountingAlgorithm algorithm(false);
        algorithm.start();
        std::atomic<bool> stop{false};
        auto producer = std::async(std::launch::async, [&] {
            // Frames at up to 10 kHz: a flow, not a loop that keeps the buffer mutex busy all the time.
            while (!stop.load())
            {
                algorithm.onNewStreamData(imageFrame(1, 1));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        auto since = [](std::chrono::steady_clock::time_point before) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        };
        std::chrono::milliseconds longest{0}, longestReference{0};
        for (int i = 0; i < 500; ++i)
        {
            auto before = std::chrono::steady_clock::now();
            algorithm.stopProcessingThread();
            longest = std::max(longest, since(before));
            algorithm.startProcessingThread();

            std::mutex m;
            std::condition_variable woken;
            bool ended = false;
            auto waiting = std::async(std::launch::async, [&] {
                std::unique_lock<std::mutex> lock(m);
                woken.wait(lock, [&] { return ended; });
            });
            before = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(m);
                ended = true;
            }
            woken.notify_one();
            ASSERT_EQ(waiting.wait_for(waitBound), std::future_status::ready);
            longestReference = std::max(longestReference, since(before));
        }
        stop = true;
        ASSERT_EQ(producer.wait_for(waitBound), std::future_status::ready);
        EXPECT_LT(longest.count(), 200 + longestReference.count()) << "a plain hand-over took up to "
                                                                    << longestReference.count() << " ms";
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--no-egl-child")
        return Veltrano::runNoEglChild();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
