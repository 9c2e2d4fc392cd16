// The OpenPNP back end on a loaded shared library: the fake openpnp-capture module of
// support/FakeOpenPnpCaptureLibrary.cpp, which the process-wide instance loads from $VELTRANO_OPENPNP_LIBRARY
// as it would load the real library. Also the files that are no complete library ($VELTRANO_TEST_OPENPNP_BROKEN
// names the module built without Cap_captureFrame), the frame size the library is handed, and the camera run
// through the plug-in's IO controller with its choosers answered.
#include "Stream/video/OpenPnpCaptureLibrary.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/config/GlobalSettings.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/plugin/StreamIoController.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"
#include "tests/video/support/ModalAnswerer.h"
#include "tests/video/support/StreamFrameWatcher.h"

#include <QApplication>
#include <QTemporaryDir>

#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::StreamFrameWatcher;

        // What the first look for the library logged; main() takes it before any test runs.
        std::vector<Log::Record> g_startLines;

        std::string variable(const char* name)
        {
            const char* value = std::getenv(name);
            return value ? value : "";
        }

        // The fake library's offer for the contexts created while this lives (see the module's header note).
        class FakeMode
        {
        public:
            explicit FakeMode(const char* mode) { setenv("VELTRANO_FAKE_OPENPNP", mode, 1); }
            ~FakeMode() { unsetenv("VELTRANO_FAKE_OPENPNP"); }
        };

        // The frame number the fake library wrote into a frame, or 0 when its pixels do not carry one whole
        // (the first four bytes hold the number, every other byte its low byte).
        uint32_t frameNumber(const ImageStreamData& frame, int width, int height)
        {
            const ImageStreamData::Images images = frame.images();
            if (images.size() != 1)
                return 0;
            const ImageDescriptor d = images[0]->descriptor();
            if (d.width != width || d.height != height || d.channels != 3 || d.pixelType != PixelType::UByte)
                return 0;
            const auto* bytes = static_cast<const uint8_t*>(images[0]->mem()->rawPointer());
            uint32_t number = 0;
            std::memcpy(&number, bytes, 4);
            const size_t size = size_t(width) * height * 3;
            for (size_t i = 4; i < size; ++i)
                if (bytes[i] != (number & 0xFF))
                    return 0;
            return number;
        }

        // The first n frames the watcher kept carry whole frame numbers of the library, each above the one
        // before (the library hands over its newest frame, so numbers may be skipped).
        void expectAdvancingFrameNumbers(const StreamFrameWatcher& watcher, size_t n, int width, int height)
        {
            uint32_t previous = 0;
            for (size_t i = 0; i < n; ++i)
            {
                const uint32_t number = frameNumber(*watcher.frame(i), width, height);
                EXPECT_GT(number, previous) << "frame " << i;
                previous = number;
            }
        }

        // CPU seconds the calling thread has used.
        double threadCpuSeconds()
        {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
        }

        // The capture thread's own CPU time, read on that thread at each frame it emits and at each stall
        // warning it logs, with the steady-clock time beside it.
        class CaptureThreadClock : public SignalReceiver
        {
        public:
            struct Reading
            {
                double cpu;
                std::chrono::steady_clock::time_point at;
            };

            CaptureThreadClock(Stream& stream, std::string warning) : m_warning(std::move(warning))
            {
                stream.signalStreamData.connect(this, [this](const std::shared_ptr<const StreamData>&) {
                    add(m_frames);
                });
                // Sinks run on the logging thread, which for the warning is the capture thread.
                m_sink = Log::addSink(
                    [this](const Log::Record& record) {
                        if (record.level == 3 && record.message.rfind(m_warning, 0) == 0)
                            add(m_warnings);
                    },
                    false);
            }
            ~CaptureThreadClock() override
            {
                Log::removeSink(m_sink);
                disconnectAll();
            }

            bool waitWarnings(size_t n)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_changed.wait_for(lock, StreamFrameWatcher::kBound, [&] { return m_warnings.size() >= n; });
            }
            Reading frame(size_t i) const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_frames.at(i);
            }
            Reading warning(size_t i) const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_warnings.at(i);
            }

        private:
            void add(std::vector<Reading>& readings)
            {
                const Reading reading{threadCpuSeconds(), std::chrono::steady_clock::now()};
                std::lock_guard<std::mutex> lock(m_mutex);
                readings.push_back(reading);
                m_changed.notify_all();
            }

            const std::string m_warning;
            int m_sink = -1;
            mutable std::mutex m_mutex;
            std::condition_variable m_changed;
            std::vector<Reading> m_frames;
            std::vector<Reading> m_warnings;
        };

        // A thread that only sleeps a millisecond at a time, as a stalled capture thread should, and its CPU
        // time per second: what the wake-ups alone cost on this machine. On a virtual machine under load that
        // is not small (a wake-up has been seen to cost 75 us of the thread's own CPU time).
        class SleepingReference
        {
        public:
            SleepingReference()
                : m_thread([this] {
                      const double from = threadCpuSeconds();
                      const auto start = std::chrono::steady_clock::now();
                      while (!m_stop.load())
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      const double seconds =
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                      m_share = (threadCpuSeconds() - from) / seconds;
                  })
            {
            }
            ~SleepingReference() { share(); }
            double share()
            {
                m_stop = true;
                if (m_thread.joinable())
                    m_thread.join();
                return m_share;
            }

        private:
            std::atomic<bool> m_stop{false};
            double m_share = 0.0;
            std::thread m_thread;
        };

        // The frames the library numbered between frames [from, to) of the watcher that were never taken, other
        // than in a stall of this run: where the capture thread, as its own clock shows, took two frames more
        // than two intervals apart, the machine held it up, and the frames it left meanwhile are the machine's,
        // not the capture's. The bound then follows what the same run delivered, as a loaded machine makes it.
        uint32_t framesSkippedOutsideStalls(const StreamFrameWatcher& watcher, const CaptureThreadClock& clock,
                                            size_t from, size_t to, int width, int height, double fps)
        {
            const auto stall = std::chrono::duration<double>(2.0 / fps);
            uint32_t skipped = 0;
            for (size_t k = from + 1; k < to; ++k)
            {
                const uint32_t gap = frameNumber(*watcher.frame(k), width, height) -
                                     frameNumber(*watcher.frame(k - 1), width, height) - 1;
                if (clock.frame(k).at - clock.frame(k - 1).at <= stall)
                    skipped += gap;
            }
            return skipped;
        }

        using Format = std::tuple<int, uint64_t, uint64_t, double, std::string>;  // index, width, height, fps, code

        std::vector<Format> formatsOf(const VideoCameraStream::VideoCameraDeviceInfo& device)
        {
            std::vector<Format> formats;
            for (const auto& f : device.formats)
            {
                EXPECT_EQ(f.bitsPerPixel, 24);
                formats.emplace_back(f.index, f.width, f.height, f.fps, f.fourcc);
            }
            return formats;
        }
    } // namespace

    TEST(OpenPnpLibraryTest, TheProcessLoadsTheLibraryOnceAndSaysSo)
    {
        const std::string path = variable(OpenPnpCaptureLibrary::kPathVariable);
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(g_startLines.size(), 1u);
        EXPECT_EQ(g_startLines[0].level, 2);
        EXPECT_EQ(g_startLines[0].category, "");
        EXPECT_EQ(g_startLines[0].message, "openpnp-capture " + path + " loaded");
        auto* library = dynamic_cast<OpenPnpCaptureLibrary*>(OpenPnpCapture::instance().get());
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(library->path(), path);
        EXPECT_EQ(OpenPnpCapture::instance().get(), library) << "one instance for the process";
    }

    TEST(OpenPnpLibraryTest, BothCamerasAreListedWithTheirFormatsSortedAndNumbered)
    {
        const auto devices = VideoCameraStreamOpenPnp::enumerateDevices();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].name, "Fake Camera A");
        EXPECT_EQ(devices[0].uniqueId, "fake-a");
        EXPECT_EQ(formatsOf(devices[0]), (std::vector<Format>{{3, 640, 480, 60.0, "YUYV"},
                                                              {1, 640, 480, 30.0, "MJPG"},
                                                              {0, 320, 240, 30.0, "YUYV"},
                                                              {2, 160, 120, 0.0, "RGB3"}}));
        EXPECT_EQ(devices[1].name, "Fake Camera B");
        EXPECT_EQ(devices[1].uniqueId, "fake-b");
        EXPECT_EQ(formatsOf(devices[1]),
                  (std::vector<Format>{{1, 128, 96, 50.0, "RGB3"}, {0, 64, 48, 25.0, "RGB3"}}));

        VideoCameraStreamOpenPnp second("fake-b");
        EXPECT_EQ(second.deviceIndex(), 1);
        VideoCameraStreamOpenPnp unknown("fake-c");
        EXPECT_EQ(unknown.deviceIndex(), -1);
        EXPECT_FALSE(unknown.setFormat(0));

        FakeMode nullNames("nullnames");
        const auto unnamed = VideoCameraStreamOpenPnp::enumerateDevices();
        ASSERT_EQ(unnamed.size(), 1u);
        EXPECT_EQ(unnamed[0].name, "");
        EXPECT_EQ(unnamed[0].uniqueId, "");
        EXPECT_EQ(unnamed[0].formats.size(), 1u);
    }

    TEST(OpenPnpLibraryTest, AFileThatIsNoCompleteLibraryIsRefusedWithItsReason)
    {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string text = dir.path().toStdString() + "/libopenpnp-capture.so.0";
        std::ofstream(text) << "not a shared object\n";
        const std::string broken = variable("VELTRANO_TEST_OPENPNP_BROKEN");
        ASSERT_FALSE(broken.empty());

        using Failure = OpenPnpCaptureLibrary::Failure;
        struct Case
        {
            std::string path;
            Failure failure;
            std::string reason;  // a part of the line after the path
        };
        const Case cases[] = {
            {text, Failure::NotLoaded, " does not load ("},
            {dir.path().toStdString() + "/absent.so", Failure::NotLoaded, " does not load ("},
            {broken, Failure::MissingCall, " lacks the call Cap_captureFrame"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.path);
            const OpenPnpCaptureLibrary::Outcome outcome = OpenPnpCaptureLibrary::open(c.path);
            EXPECT_EQ(outcome.library, nullptr);
            EXPECT_EQ(outcome.failure, c.failure);
            EXPECT_EQ(OpenPnpCaptureLibrary::describeFailure(c.path, outcome),
                      "openpnp-capture " + c.path + c.reason +
                          (c.failure == Failure::MissingCall ? "" : outcome.detail + ")") +
                          "; the OpenPNP back end lists no cameras");
        }
    }

    TEST(OpenPnpLibraryTest, TheLibrarysOwnMessagesGoToOurLogAtOurLevel)
    {
        const std::string path = variable("VELTRANO_TEST_OPENPNP_WITH_LOG");
        ASSERT_FALSE(path.empty());
        struct Case
        {
            int ourLevel;
            int lines;  // the library logs at info: our level 3 tells it to keep that to itself
        };
        for (const Case c : {Case{2, 1}, Case{3, 0}})
        {
            SCOPED_TRACE(c.ourLevel);
            LogCapture log(c.ourLevel);
            OpenPnpCaptureLibrary::Outcome outcome = OpenPnpCaptureLibrary::open(path);
            ASSERT_NE(outcome.library, nullptr);
            OpenPnpCapture::Context context = outcome.library->createContext();
            outcome.library->releaseContext(context);
            EXPECT_EQ(log.count(2, "openpnp-capture", "context created"), c.lines) << "without its line end";
        }
    }

    TEST(OpenPnpLibraryTest, TheLibraryIsHandedOnlyABufferOfTheFramesExactSize)
    {
        auto* library = dynamic_cast<OpenPnpCaptureLibrary*>(OpenPnpCapture::instance().get());
        ASSERT_NE(library, nullptr);
        OpenPnpCapture::Context context = library->createContext();
        const int32_t stream = library->openStream(context, 1, 0);  // 64 x 48
        ASSERT_GE(stream, 0);
        const uint32_t exact = 64 * 48 * 3;
        std::vector<uint8_t> buffer(exact + 1, 0xEE);
        ASSERT_EQ(library->hasNewFrame(context, stream), 1u);
        EXPECT_NE(library->captureFrame(context, stream, buffer.data(), exact - 1), 0);
        EXPECT_NE(library->captureFrame(context, stream, buffer.data(), exact + 1), 0);
        EXPECT_NE(library->captureFrame(context, stream + 1, buffer.data(), exact), 0) << "a stream never opened";
        EXPECT_EQ(buffer[0], 0xEE) << "nothing was written by a refused capture";
        ASSERT_EQ(library->captureFrame(context, stream, buffer.data(), exact), 0);
        EXPECT_EQ(buffer[0], 1) << "frame 1";
        EXPECT_EQ(buffer[exact], 0xEE) << "not one byte past the frame";
        EXPECT_TRUE(library->closeStream(context, stream));
        EXPECT_NE(library->captureFrame(context, stream, buffer.data(), exact), 0) << "closed";
        library->releaseContext(context);
    }

    TEST(OpenPnpLibraryTest, ThroughThePluginTheChosenCameraAndFormatDeliverFrames)
    {
        QTemporaryDir settings;
        ASSERT_TRUE(settings.isValid());
        GlobalSettings::setLocation(settings.path().toStdString());
        StreamPlugin plugin;
        ASSERT_EQ(plugin.init(), 0);
        ASSERT_EQ(VideoCameraIoFactory::get()->backends(true), std::vector<std::string>{"OpenPNP"});

        const AlgorithmFactory::Descriptor descriptor =
            FactoryRegistry::get().algorithmDescriptor("Stream.VideoStreamIoDevice", false);
        ASSERT_TRUE(descriptor.creator);
        MainWindowBase window;
        Algorithm* algorithm = window.addAlgorithm(descriptor.creator(DataList()));
        ASSERT_NE(algorithm, nullptr);
        AlgorithmController* made = nullptr;
        for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
            if ((made = factory->create(algorithm)))
                break;
        auto* controller = dynamic_cast<StreamIoController*>(made);
        ASSERT_NE(controller, nullptr);
        window.addController(std::unique_ptr<AlgorithmController>(made));
        controller->init();

        LogCapture log;
        std::vector<Testing::Modal> seen;
        {
            // The first camera, then its third format: 320 x 240 at 30, the library's format 0.
            Testing::ModalAnswerer answerer({0, 2});
            controller->run();
            seen = answerer.seen;
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].title, "Choose camera");
        ASSERT_EQ(seen[0].items.size(), 2u);
        EXPECT_EQ(seen[0].items[0].rfind("Fake Camera A", 0), 0u) << seen[0].items[0];
        EXPECT_EQ(seen[0].items[1].rfind("Fake Camera B", 0), 0u) << seen[0].items[1];
        EXPECT_EQ(seen[1].title, "Choose resolution");
        EXPECT_EQ(seen[1].items, (std::vector<std::string>{"640x480 @ 60 fps YUYV", "640x480 @ 30 fps MJPG",
                                                           "320x240 @ 30 fps YUYV", "160x120 @ 0 fps RGB3"}));
        EXPECT_EQ(log.count(2, "Stream.StreamIoController", "Using backend: OpenPNP"), 1);
        EXPECT_TRUE(log.recordsAtLeast(3).empty());

        const std::vector<Data*> items = window.dataModel().items();
        ASSERT_EQ(items.size(), 1u);
        auto* camera = dynamic_cast<VideoCameraStreamOpenPnp*>(items[0]);
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(camera->currentState(), Stream::Running);
        EXPECT_EQ(camera->deviceIndex(), 0);
        EXPECT_EQ(camera->format().index, 0);
        EXPECT_EQ(camera->format().width, 320u);

        StreamFrameWatcher watcher(*camera);
        ASSERT_TRUE(watcher.waitFrames(5));
        expectAdvancingFrameNumbers(watcher, 5, 320, 240);
        ASSERT_TRUE(camera->stopAsync().get());
        ASSERT_TRUE(camera->closeAsync().get());
        GlobalSettings::setLocation("");
    }

    TEST(OpenPnpLibraryTest, ACameraThatStopsDeliveringKeepsItsStreamRunning)
    {
        FakeMode stall("stall");
        VideoCameraStreamOpenPnp stream("fake-b");
        ASSERT_TRUE(stream.setFormat(0));  // 128 x 96 at 50
        StreamFrameWatcher watcher(stream);
        ASSERT_TRUE(stream.openAsync().get());
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(watcher.waitFrames(3));
        // Nothing can show that a frame never comes; ten frame intervals of polling without one must do.
        EXPECT_FALSE(watcher.waitFrames(4, std::chrono::milliseconds(200)));
        EXPECT_EQ(stream.currentState(), Stream::Running);
        EXPECT_EQ(watcher.frames(), 3u);
        EXPECT_EQ(watcher.ended(), 0);
        expectAdvancingFrameNumbers(watcher, 3, 128, 96);
        ASSERT_TRUE(stream.stopAsync().get());
        EXPECT_TRUE(stream.closeAsync().get());
    }

    // The fake pauses the camera for 3 s after its 3rd and after its 28th frame.
    TEST(OpenPnpLibraryTest, ACameraThatPausesIsReportedOncePerStallAndCostsNoProcessorMeanwhile)
    {
        FakeMode pause("pause");
        LogCapture log(2);
        const std::string warning = "Camera \"Fake Camera B\" has delivered no frame for ";
        const std::string back = "Camera \"Fake Camera B\" delivers frames again after ";
        VideoCameraStreamOpenPnp stream("fake-b");
        ASSERT_TRUE(stream.setFormat(0));  // 128 x 96 at 50: ten frame intervals are less than 2 s
        StreamFrameWatcher watcher(stream);
        CaptureThreadClock clock(stream, warning);
        ASSERT_TRUE(stream.openAsync().get());
        ASSERT_TRUE(stream.startAsync().get());

        ASSERT_TRUE(watcher.waitFrames(3));
        SleepingReference reference;
        ASSERT_TRUE(clock.waitWarnings(1));
        const double referenceShare = reference.share();
        // The capture thread's CPU time grows only with its own work and its wake-ups: below 5 % of the stall,
        // or, where waking alone costs more, at most twice what the sleeping thread beside it used. A thread
        // that spins takes most of a core.
        const CaptureThreadClock::Reading lastFrame = clock.frame(2);
        const CaptureThreadClock::Reading warned = clock.warning(0);
        const double stalled = std::chrono::duration<double>(warned.at - lastFrame.at).count();
        // Read on the capture thread a little after it took the frame.
        EXPECT_GE(stalled, 1.99) << "not before 2 s without a frame";
        EXPECT_LT((warned.cpu - lastFrame.cpu) / stalled, std::max(0.05, 2 * referenceShare))
            << "the capture thread used " << (warned.cpu - lastFrame.cpu) << " s of CPU in " << stalled
            << " s; a thread sleeping 1 ms at a time used " << referenceShare << " of its time";
        EXPECT_EQ(watcher.frames(), 3u);
        EXPECT_EQ(stream.currentState(), Stream::Running);
        EXPECT_EQ(log.countContaining(back), 0);

        // The info line is logged before the first frame after the pause is handed on.
        ASSERT_TRUE(watcher.waitFrames(4));
        EXPECT_EQ(log.countContaining(back), 1);
        ASSERT_TRUE(watcher.waitFrames(28));
        ASSERT_TRUE(clock.waitWarnings(2));
        ASSERT_TRUE(watcher.waitFrames(40));
        EXPECT_EQ(stream.currentState(), Stream::Running);
        ASSERT_TRUE(stream.stopAsync().get());
        EXPECT_TRUE(stream.closeAsync().get());

        int warnings = 0, infos = 0;
        for (const Log::Record& record : log.records())
        {
            if (record.message.rfind(warning, 0) == 0)
            {
                ++warnings;
                EXPECT_EQ(record.level, 3);
                EXPECT_EQ(record.category, "");
                // Whole seconds since the last frame: 2, or 3 on a machine that kept the thread waiting.
                const std::string seconds = record.message.substr(warning.size());
                EXPECT_TRUE(seconds == "2 s" || seconds == "3 s") << record.message;
            }
            if (record.message.rfind(back, 0) == 0)
            {
                ++infos;
                EXPECT_EQ(record.level, 2);
                EXPECT_EQ(record.category, "");
                EXPECT_EQ(record.message.substr(back.size() + 1), " s without one") << record.message;
            }
        }
        EXPECT_EQ(warnings, 2) << "once per stall";
        EXPECT_EQ(infos, 2);
        // Between and after the pauses the frames come at the camera's rate: the library numbers its frames by
        // its clock, so a frame left untaken shows as a gap in the numbers.
        expectAdvancingFrameNumbers(watcher, 40, 128, 96);
        EXPECT_LE(framesSkippedOutsideStalls(watcher, clock, 3, 28, 128, 96, 50.0), 2u);
        EXPECT_LE(framesSkippedOutsideStalls(watcher, clock, 28, 40, 128, 96, 50.0), 2u);
    }

    TEST(OpenPnpLibraryTest, ACaptureThatStartsFailingEndsOnlyTheCaptureThread)
    {
        FakeMode fail("fail");
        LogCapture log;
        VideoCameraStreamOpenPnp stream("fake-b");
        ASSERT_TRUE(stream.setFormat(1));  // 64 x 48 at 25
        StreamFrameWatcher watcher(stream);
        ASSERT_TRUE(stream.openAsync().get());
        const int baseline = Testing::threadCount();  // the stream's worker exists from the open on
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(watcher.waitEnded());
        EXPECT_EQ(watcher.frames(), 3u) << "the three captures before the failure";
        EXPECT_EQ(log.count(1, "", "Failed to read frames from video stream, leaving capture thread now."), 1);
        EXPECT_EQ(stream.currentState(), Stream::Running);
        // The thread ends right after the signal; its exit is awaited here, bounded.
        EXPECT_EQ(Testing::threadCountDownTo(baseline), baseline) << "the capture thread is gone while the stream runs";
        ASSERT_TRUE(stream.stopAsync().get());
        EXPECT_EQ(watcher.ended(), 1);
        EXPECT_EQ(watcher.frames(), 3u);
        EXPECT_TRUE(stream.closeAsync().get());
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    {
        Veltrano::LogCapture log;
        Veltrano::OpenPnpCapture::instance();
        Veltrano::OpenPnpCapture::instance();
        Veltrano::g_startLines = log.records();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
