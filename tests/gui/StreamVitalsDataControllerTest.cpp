// The vitals controller: what it accepts, how it gathers the samples of the frames (shifted to the arrival
// clock, newer ones only, the last 5 s), the visible-stream switch before and during frames, and the overlays
// it puts into and takes out of the views.
#include "GuiTestSupport.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/gui/StreamVitalsDataController.h"

#include "Host/config/GlobalSettings.h"
#include "Host/data/VitalsDataComponent.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/GlVitalsOverlay.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Veltrano;
using Testing::ScriptedImageStream;
using Clock = std::chrono::system_clock;
using Us = std::chrono::microseconds;
using TimePoint = VitalsDataComponent::TimePoint;

namespace
{
    TimePoint now()
    {
        return std::chrono::time_point_cast<Us>(Clock::now());
    }

    std::shared_ptr<const StreamData> vitalsFrame(Stream* stream, VitalsDataComponent::TimeSeries samples,
                                                  uint64_t arrivalMs = 0, uint64_t deviceMs = 0)
    {
        auto frame = std::make_shared<ImageStreamData>(stream);
        auto vitals = std::make_unique<VitalsDataComponent>();
        vitals->addTimeSeries(std::move(samples), VitalsDataComponent::ECG);
        frame->components().add(std::move(vitals));
        frame->setTimestampArrival(arrivalMs);
        frame->setTimestampDevice(deviceMs);
        return frame;
    }

    std::vector<TimePoint> times(const StreamVitalsDataController& c)
    {
        std::vector<TimePoint> out;
        auto acc = c.accumulated();
        if (!acc)
            return out;
        auto series = acc->timeSeries(VitalsDataComponent::ECG);
        if (!series.empty())
            for (auto& s : series.front())
                out.push_back(s.first);
        return out;
    }

    class VitalsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(settingsDir.isValid());
            GlobalSettings::setLocation(settingsDir.path().toStdString());
            window.window();
        }
        StreamVitalsDataController& make(ImageStream& stream)
        {
            auto* c = static_cast<StreamVitalsDataController*>(
                window.addDataController(std::make_unique<StreamVitalsDataController>(stream)));
            c->init();
            return *c;
        }
        QTemporaryDir settingsDir;
        MainWindowBase window;
    };
}

TEST(StreamVitalsDataController, CompatibleWithExactlyOneImageStream)
{
    ScriptedImageStream a;
    ScriptedImageStream b;
    Testing::TestTrackingStream tracking;
    struct Case
    {
        const char* name;
        DataList data;
        bool compatible;
    };
    const Case cases[] = {
        {"one image stream", DataList{&a}, true},
        {"two image streams", DataList{&a, &b}, false},
        {"image and tracking", DataList{&a, &tracking}, false},
        {"tracking only", DataList{&tracking}, false},
        {"empty", DataList{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamVitalsDataController::createCompatible(c.data), c.compatible) << c.name;
    DataController* made = nullptr;
    ASSERT_TRUE(StreamVitalsDataController::createCompatible(DataList{&a}, &made));
    std::unique_ptr<DataController> owned(made);
    EXPECT_EQ(static_cast<StreamVitalsDataController*>(made)->title(), "Base;Vitals Signal Stream Display");
    EXPECT_EQ(made->supportedLocations(), std::vector<int>{0});
}

// The device clock may be behind or ahead of the arrival clock: the shift is signed.
TEST(StreamVitalsDataController, OffsetIsSigned)
{
    struct Case
    {
        uint64_t arrival;
        uint64_t device;
        int64_t offset;
    };
    for (Case c : {Case{1'000'040, 1'000'000, 40'000}, {1'000'000, 1'000'000, 0}, {1'000'000, 1'000'040, -40'000}})
        EXPECT_EQ(StreamVitalsDataController::offsetMicroseconds(c.arrival, c.device), c.offset)
            << c.arrival << " " << c.device;
}

TEST_F(VitalsTest, SamplesAreShiftedNewerOnlyAndKeptFiveSeconds)
{
    ScriptedImageStream stream;
    StreamVitalsDataController& c = make(stream);
    const TimePoint t0 = now() - Us(1'000'000);
    // The first frame seeds the gathered samples as they are, old ones included.
    stream.emitFrame(vitalsFrame(&stream, {{t0 - Us(10'000'000), 1.0}, {t0, 2.0}}));
    EXPECT_EQ(times(c), (std::vector<TimePoint>{t0 - Us(10'000'000), t0}));

    struct Case
    {
        const char* name;
        int64_t deviceBehindMs;  // arrival - device
        TimePoint sample;
        TimePoint stored;
    };
    // 40 ms behind: the sample moves 40 ms later; the same shifted time again is not added; 40 ms ahead moves
    // it earlier (and not wrapped around).
    const Case cases[] = {
        {"behind", 40, t0 + Us(100'000), t0 + Us(140'000)},
        {"same time again", 40, t0 + Us(100'000), t0 + Us(140'000)},
        {"ahead", -40, t0 + Us(300'000), t0 + Us(260'000)},
    };
    const uint64_t base = 2'000'000;
    for (const Case& k : cases)
    {
        stream.emitFrame(vitalsFrame(&stream, {{k.sample, 3.0}}, static_cast<uint64_t>(base + k.deviceBehindMs), base));
        const std::vector<TimePoint> got = times(c);
        EXPECT_EQ(got.back(), k.stored) << k.name;
        EXPECT_EQ(std::count(got.begin(), got.end(), k.stored), 1) << k.name;
    }
    // The 10 s old sample went with the first trim; the rest are recent.
    for (TimePoint t : times(c))
        EXPECT_GE(t, now() - Us(5'000'000));
    EXPECT_EQ(times(c).size(), 3u);
    EXPECT_EQ(c.overlay().signal().size(), 3u);
}

TEST_F(VitalsTest, VisibleStreamSwitchBeforeAnyFrame)
{
    ScriptedImageStream a;
    ScriptedImageStream b;
    StreamVitalsDataController& c = make(a);
    c.onVisibleDataChanged(DataList{&b});
    EXPECT_TRUE(c.overlay().isEnabled());
    EXPECT_EQ(c.stream(), &b);
    c.onVisibleDataChanged(DataList{});
    EXPECT_FALSE(c.overlay().isEnabled());
    EXPECT_EQ(c.accumulated(), nullptr);

    // With samples: another visible stream clears the overlay and the gathered samples.
    c.onVisibleDataChanged(DataList{&a});
    a.emitFrame(vitalsFrame(&a, {{now(), 1.0}, {now(), 2.0}}));
    EXPECT_EQ(c.overlay().signal().size(), 2u);
    c.onVisibleDataChanged(DataList{&b});
    EXPECT_TRUE(c.overlay().signal().empty());
    EXPECT_TRUE(times(c).empty());
}

TEST_F(VitalsTest, OverlaysGoIntoBothViewsShowTheSignalAndLeaveWithTheController)
{
    ScriptedImageStream stream;
    DisplayWidgetMulti* display = window.display();
    GUI::View* views[] = {display->view2D(0), display->view3D(0)};
    auto countWrappers = [&](GUI::View* v) {
        int n = 0;
        for (auto* o : v->overlays())
            n += dynamic_cast<GUI::InteractiveOverlay*>(o) != nullptr;
        return n;
    };
    {
        auto controller = std::make_unique<StreamVitalsDataController>(stream);
        controller->setMainWindow(&window);
        controller->init();
        for (GUI::View* v : views)
            EXPECT_EQ(countWrappers(v), 1);
        const TimePoint t = now();
        VitalsDataComponent::TimeSeries wave;
        for (int i = 0; i < 50; ++i)
            wave.emplace_back(t - Us(2'000'000) + Us(40'000 * i), (i % 10) / 10.0);
        stream.emitFrame(vitalsFrame(&stream, wave));
        window.window()->resize(680, 280);
        window.window()->show();
        for (GUI::View* v : views)
        {
            const QImage grabbed = v->grab().toImage();
            int yellow = 0;
            for (int y = 0; y < grabbed.height(); ++y)
                for (int x = 0; x < grabbed.width(); ++x)
                {
                    const QColor px = grabbed.pixelColor(x, y);
                    yellow += px.red() > 200 && px.green() > 200 && px.blue() < 60;
                }
            EXPECT_GT(yellow, 20);
        }
    }
    for (GUI::View* v : views)
        EXPECT_EQ(countWrappers(v), 0);
}

namespace
{
    // Counts the frames a sender has emitted completely (the emission, its slots included, has returned).
    class SentFrames
    {
    public:
        void add()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_count;
            }
            m_changed.notify_all();
        }
        int count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_count;
        }
        bool waitForMoreThan(int count, std::chrono::milliseconds bound)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_count > count; });
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_count = 0;
    };
}

// The visible stream flips 500 times between two streams that send vitals at about 1 kHz from their own
// threads. After each flip the test waits for an emission of the newly watched stream that began after the
// flip, so every flip meets frames of both streams: the outgoing one may be inside an emission, the incoming
// one is already connected. No deadlock (the watchdog bounds the flips, which run on the GUI thread), and
// after every flip the overlay shows the watched stream's samples.
TEST_F(VitalsTest, FlippingTheVisibleStreamWhileFramesArrive)
{
    ScriptedImageStream a;
    ScriptedImageStream b;
    StreamVitalsDataController& c = make(a);
    GuiTest::Watchdog watchdog("500 flips of the visible stream during frames", std::chrono::seconds(60));
    std::atomic<bool> stop{false};
    SentFrames sentA;
    SentFrames sentB;
    auto sender = [&](ScriptedImageStream& s, SentFrames& sent) {
        return std::thread([&] {
            while (!stop)
            {
                s.emitFrame(vitalsFrame(&s, {{now(), 1.0}}, 5, 5));
                sent.add();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only
            }
        });
    };
    std::thread ta = sender(a, sentA);
    std::thread tb = sender(b, sentB);
    int flips = 0;
    int flipsShowingSamples = 0;
    for (; flips < 500; ++flips)
    {
        ScriptedImageStream& next = flips % 2 ? a : b;
        SentFrames& sent = flips % 2 ? sentA : sentB;
        c.onVisibleDataChanged(DataList{&next});
        // The emission counted next may have begun before the flip; the one after it did not.
        if (!sent.waitForMoreThan(sent.count() + 1, std::chrono::milliseconds(GuiTest::kWaitMs)))
            break;
        flipsShowingSamples += !c.overlay().signal().empty();
    }
    stop = true;
    ta.join();
    tb.join();
    EXPECT_EQ(flips, 500) << "a stream stopped sending";
    EXPECT_EQ(flipsShowingSamples, flips);
    EXPECT_EQ(c.stream(), &a);
}

VELTRANO_GUI_TEST_MAIN()
