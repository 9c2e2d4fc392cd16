// The simulated image stream's panel over a running stream from the controller factory: binding, the shape and
// representation controls, the redisplay after a change between 2D and volume (including many changes while
// frames arrive, and a controller destroyed with a redisplay pending), and a rate the refresh leaves alone.
#include "tests/sources/ControllerTestSupport.h"

#include "ui_FakeImageStreamController.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/sources/FakeImageStreamController.h"

#include <QApplication>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    class FakeImageStreamControllerTest : public ControllerFixture
    {
    protected:
        FakeImageStreamController* open(const Properties* record = nullptr)
        {
            Algorithm* algorithm = makeAlgorithm("Stream.CreateStreamIoFakeImage", record);
            return place<FakeImageStreamController>(algorithm);
        }

        static double fps(const FakeImageStream& stream)
        {
            return dynamic_cast<const Parameter<double>*>(stream.parameter("fps"))->value();
        }

        // The display calls recorded since the last clear, as operation names.
        std::vector<std::string> displayCalls()
        {
            std::vector<std::string> out;
            for (const DisplayWidgetMulti::Call& c : window.display()->calls())
                out.push_back(c.operation);
            return out;
        }

        static bool endsWith(const std::vector<std::string>& calls, const std::vector<std::string>& tail)
        {
            return calls.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), calls.rbegin());
        }
    };

    // The longest time between two ticks of a 10 ms timer on the GUI thread, from its start on: a gap is time
    // the thread spent elsewhere (waiting for a lock, for instance).
    class GapProbe
    {
    public:
        GapProbe()
        {
            QObject::connect(&m_timer, &QTimer::timeout, [this] {
                const auto now = std::chrono::steady_clock::now();
                m_longest = std::max(m_longest, now - m_last);
                m_last = now;
                ++m_ticks;
            });
            m_last = std::chrono::steady_clock::now();
            m_timer.start(10);
        }
        double longestMs() const { return std::chrono::duration<double, std::milli>(m_longest).count(); }
        int ticks() const { return m_ticks; }

    private:
        QTimer m_timer;
        std::chrono::steady_clock::time_point m_last;
        std::chrono::steady_clock::duration m_longest{};
        int m_ticks = 0;
    };

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr double kCallMs = 50.0;
    constexpr double kGapMs = 500.0;
#else
    constexpr double kCallMs = 10.0;
    constexpr double kGapMs = 100.0;
#endif

    template <typename F>
    double timedMs(F&& f)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    const std::vector<std::string> kVolumeRedisplay = {"hideData", "showData", "showMPRViews", "show3DView"};
    const std::vector<std::string> kImageRedisplay = {"hideData", "showData", "show2DView"};
}

TEST_F(FakeImageStreamControllerTest, BindsTheRunningStreamAndFollowsStartAndStop)
{
    FakeImageStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(c->isEnabled());
    Ui_FakeImageStreamController& ui = *c->ui();
    EXPECT_EQ(ui.labelCurrentSize->text(), "Current size: 100x100x1, 1 channels, 1 images");
    EXPECT_EQ(ui.comboBoxPixelType->currentText(), "UByte");
    EXPECT_EQ(ui.comboBoxImageType->currentText(), "GlImage");
    ASSERT_EQ(stream->currentState(), Stream::Running);
    EXPECT_EQ(ui.buttonStartStop->text(), "Stop");

    QTest::mouseClick(ui.buttonStartStop, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return stream->currentState() == Stream::Open && ui.buttonStartStop->text() == "Start"; }));
    QTest::mouseClick(ui.buttonStartStop, Qt::LeftButton);
    const Stream::State right = stream->currentState();
    EXPECT_TRUE(right == Stream::Starting || right == Stream::Running);
    EXPECT_EQ(ui.buttonStartStop->text(), "Stop") << "Stop while Starting or Running";
    ASSERT_TRUE(eventually([&] { return stream->currentState() == Stream::Running; }));
    EXPECT_EQ(ui.buttonStartStop->text(), "Stop");
}

TEST_F(FakeImageStreamControllerTest, WithoutItsStreamItLogsAndEveryHandlerDoesNothing)
{
    // Its compute makes no stream, so the base finds none to bind.
    class NoStreamAlgorithm : public CreateStreamIoAlgorithm<FakeImageStream, true, true>
    {
    public:
        void compute() override { setStatus(1); }
    };
    Algorithm* algorithm = window.addAlgorithm(std::make_unique<NoStreamAlgorithm>());
    LogCapture log;
    auto* c = place<FakeImageStreamController>(algorithm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log.count(4, "FakeImageStreamController", "Input stream must be a FakeImageStream"), 1);
    EXPECT_EQ(c->fakeStream(), nullptr);
    EXPECT_FALSE(c->isEnabled());
    c->onStartStop();
    c->onDescriptorApply(false);
    c->onImageTypeChanged(0);
    c->onFramerateChanged(5.0);
    c->onAddVitalsToggled(true);
    c->updateGUI();
    EXPECT_FALSE(c->isEnabled());
}

TEST_F(FakeImageStreamControllerTest, PixelTypeAppliesTheTypedShapeAndImageTypeTheRepresentation)
{
    FakeImageStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    Ui_FakeImageStreamController& ui = *c->ui();
    struct Row
    {
        const char* item;
        PixelType type;
    };
    const Row rows[] = {{"UByte", PixelType::UByte},   {"Byte", PixelType::Byte},   {"UShort", PixelType::UShort},
                        {"Short", PixelType::Short},   {"UInt", PixelType::UInt},   {"Int", PixelType::Int},
                        {"Float", PixelType::Float},   {"Double", static_cast<PixelType>(5130)},
                        {"HalfFloat", static_cast<PixelType>(5131)}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.item);
        const int index = ui.comboBoxPixelType->findText(row.item);
        ASSERT_GE(index, 0);
        // Start from another item, so that choosing this one is a change.
        QtHelpers::setSilent(ui.comboBoxPixelType, index == 0 ? 1 : 0);
        ui.spinWidth->setValue(64);
        ui.spinHeight->setValue(32);
        ui.spinSlices->setValue(1);
        ui.spinChannels->setValue(3);
        ui.comboBoxPixelType->setCurrentIndex(index);
        const ImageDescriptor d = stream->descriptor();
        EXPECT_EQ(d.pixelType, row.type);
        EXPECT_EQ(d.width, 64);
        EXPECT_EQ(d.height, 32);
        EXPECT_EQ(d.slices, 1);
        EXPECT_EQ(d.channels, 3);
        EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones()) << "the spacing the stream had";
        EXPECT_EQ(ui.labelCurrentSize->text(), "Current size: 64x32x1, 3 channels, 1 images");
    }
    for (int representation : {0, 1, 2})
    {
        QtHelpers::setSilent(ui.comboBoxImageType, (representation + 1) % 3);
        ui.comboBoxImageType->setCurrentIndex(representation);
        EXPECT_EQ(static_cast<int>(stream->emittedImageRepresentation()), representation);
    }

    // The choosers offer every pixel type the stream declares, and show what the stream holds: a 64-bit float
    // type set elsewhere by its label; a representation none of the choices is refused by the stream's parameter,
    // which keeps the one it held.
    for (const char* label : {"Byte", "UByte", "Short", "UShort", "Int", "UInt", "Float", "Double", "HalfFloat"})
        EXPECT_GE(ui.comboBoxPixelType->findText(label), 0) << label;
    stream->setDescriptor(ImageDescriptor(static_cast<PixelType>(5130), 8, 8, 1, 1));
    stream->setEmittedImageRepresentation(static_cast<FakeImageStream::EmittedImageRepresentation>(7));
    c->updateGUI();
    EXPECT_EQ(ui.comboBoxPixelType->currentText(), "Double");
    EXPECT_EQ(stream->emittedImageRepresentation(), FakeImageStream::MEM_AND_GL_IMAGE);
    EXPECT_EQ(ui.comboBoxImageType->currentText(), "MemImage + GlImage");
}

// A change of shape between 2D and volume shows the stream again after the next frame, in the views for the
// new kind, once.
TEST_F(FakeImageStreamControllerTest, VolumeSwitchRedisplaysAfterTheNextFrame)
{
    FakeImageStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    Ui_FakeImageStreamController& ui = *c->ui();
    window.display()->clearCalls();
    ui.spinWidth->setValue(32);
    ui.spinHeight->setValue(32);
    ui.spinSlices->setValue(2);
    QTest::mouseClick(ui.buttonApply, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return endsWith(displayCalls(), kVolumeRedisplay); }));
    EXPECT_EQ(window.display()->calls().front().data, stream);
    {
        FrameCollector frames(*stream);
        ASSERT_TRUE(frames.waitFor(30));
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(endsWith(displayCalls(), kVolumeRedisplay)) << "nothing more over 30 frames";
    const size_t calls = displayCalls().size();
    EXPECT_LE(calls, kImageRedisplay.size() + kVolumeRedisplay.size()) << "at most one 2D redisplay before";

    window.display()->clearCalls();
    ui.spinSlices->setValue(1);
    QTest::mouseClick(ui.buttonApply, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return endsWith(displayCalls(), kImageRedisplay); }));
    EXPECT_EQ(stream->kind(), Data::KIND_IMAGE);
}

// Many changes of shape while frames arrive at 200 Hz: every Apply returns (a watchdog ends the test otherwise).
TEST_F(FakeImageStreamControllerTest, ManyShapeChangesAtTwoHundredHertzFinish)
{
    Properties record;
    record.setParam("fps", 200.0);
    FakeImageStreamController* c = open(&record);
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    ASSERT_EQ(fps(*stream), 200.0);
    Ui_FakeImageStreamController& ui = *c->ui();
    ui.spinWidth->setValue(16);
    ui.spinHeight->setValue(16);
    std::promise<void> done;
    std::thread watchdog([finished = done.get_future()] {
        if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        {
            std::fprintf(stderr, "Watchdog: the shape changes did not finish (deadlock?)\n");
            std::abort();
        }
    });
    FrameCollector frames(*stream);
    for (int i = 0; i < 200; ++i)
    {
        ui.spinSlices->setValue(1 + (i + 1) % 2);
        c->onDescriptorApply(false);
        QCoreApplication::processEvents();
        // Frames in the new and the old shape keep arriving between the changes.
        if (i % 10 == 9)
        {
            ASSERT_TRUE(frames.waitFor(frames.count() + 1));
        }
    }
    done.set_value();
    watchdog.join();
    EXPECT_EQ(stream->descriptor().slices, 1);
    EXPECT_TRUE(frames.waitFor(frames.count() + 2)) << "still running";
}

// A redisplay queued by the worker and not yet run when the controller goes is dropped with it.
TEST_F(FakeImageStreamControllerTest, DestroyedWithARedisplayPending)
{
    auto* algorithm = dynamic_cast<CreateStreamIoAlgorithm<FakeImageStream, true, true>*>(
        makeAlgorithm("Stream.CreateStreamIoFakeImage"));
    ASSERT_NE(algorithm, nullptr);
    auto controller = std::make_unique<FakeImageStreamController>(algorithm);
    controller->setMainWindow(&window);
    controller->init();
    FakeImageStream* stream = controller->fakeStream();
    ASSERT_NE(stream, nullptr);
    window.display()->clearCalls();
    {
        // The controller's frame slot runs before the collector's: once the collector saw a frame after the
        // change, the redisplay is queued.
        FrameCollector frames(*stream);
        stream->setImageSize(16, 16, 2, 1);
        const size_t seen = frames.count();
        ASSERT_TRUE(frames.waitFor(seen + 2));
    }
    controller.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(window.display()->calls().empty());
}

// The refresh shows the stream's rate without writing it back; only an edit of the box sets it. A configured rate
// above what the stream gives is set back by the stream itself, so the box shows the rate it runs at.
// The boxes show what the stream holds where their first range or decimals would not (a rate of 0.05, no image),
// take their ranges from the stream's declaration, and name the settings they edit.
TEST_F(FakeImageStreamControllerTest, BoxesShowTheStreamAsItIs)
{
    Properties record;
    record.setParam("fps", 0.05);
    record.setParam("numImages", 0);
    FakeImageStreamController* c = open(&record);
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    EXPECT_EQ(fps(*stream), 0.05);
    EXPECT_EQ(c->ui()->spinFramerate->value(), 0.05);
    EXPECT_EQ(c->ui()->spinNumImages->value(), 0);
    EXPECT_EQ(c->ui()->spinNumImages->maximum(), 99);
    EXPECT_EQ(c->ui()->spinChannels->maximum(), 4);
    EXPECT_EQ(c->ui()->spinNumImages->property("setting").toString(), "numImages");
    EXPECT_EQ(c->ui()->spinWidth->property("setting").toString(), "descriptor/width");
    EXPECT_EQ(c->ui()->spinFramerate->property("setting").toString(), "fps");
    c->updateGUI();
    EXPECT_EQ(fps(*stream), 0.05) << "a refresh wrote the box back";
}

TEST_F(FakeImageStreamControllerTest, RateSurvivesRefreshesAndFollowsEdits)
{
    for (double configured : {29.97, 2000.0})
    {
        SCOPED_TRACE(configured);
        const double runs = std::min(configured, 1000.0);
        Properties record;
        record.setParam("fps", configured);
        FakeImageStreamController* c = open(&record);
        ASSERT_NE(c, nullptr);
        FakeImageStream* stream = c->fakeStream();
        EXPECT_EQ(fps(*stream), runs);
        ASSERT_TRUE(succeeded(stream->stopAsync()));
        ASSERT_TRUE(succeeded(stream->startAsync()));
        QCoreApplication::processEvents();
        c->updateGUI();
        EXPECT_EQ(fps(*stream), runs);
        if (configured > 1000.0)
        {
            EXPECT_EQ(c->ui()->spinFramerate->value(), 1000.0);
        }
        EXPECT_FALSE(c->ui()->checkBoxAddVitals->isChecked());

        c->ui()->spinFramerate->setValue(12.5);
        EXPECT_EQ(fps(*stream), 12.5);
    }
    FakeImageStreamController* c = open();
    FakeImageStream* stream = c->fakeStream();
    c->ui()->spinFramerate->setValue(0.0);
    EXPECT_EQ(fps(*stream), 0.0);
    FrameCollector frames(*stream);
    QTest::qWait(300);
    EXPECT_LE(frames.count(), 1u) << "at most the frame in flight";
    EXPECT_EQ(stream->currentState(), Stream::Running);

    // A rate set elsewhere while the panel is open shows in its box; one above what the stream gives as the rate it
    // runs at.
    for (const double configured : {12.5, 2000.0})
    {
        SCOPED_TRACE(configured);
        Properties record;
        record.setParam("fps", configured);
        stream->configure(&record);
        const double runs = std::min(configured, 1000.0);
        EXPECT_TRUE(eventually([&] { return c->ui()->spinFramerate->value() == runs; }));
        EXPECT_EQ(fps(*stream), runs);
    }
}

// A frame held open on the worker (by the image hook) does not hold the GUI thread: reading and changing the
// stream's settings and the panel's refresh each return at once, a 10 ms timer keeps its pace, and the frame
// after the held one is drawn with the new settings.
TEST_F(FakeImageStreamControllerTest, TheGuiThreadNeverWaitsForAFrame)
{
    FakeImageStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    ASSERT_NE(stream, nullptr);
    std::atomic<bool> held{false};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    stream->setImageHook([&](int) {
        if (!held.exchange(true))
        {
            entered.set_value();
            released.wait_for(std::chrono::seconds(20));
        }
    });
    auto enteredFuture = entered.get_future();
    ASSERT_TRUE(eventually([&] { return enteredFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    FrameCollector frames(*stream);

    GapProbe probe;
    struct Call
    {
        const char* name;
        std::function<void()> run;
    };
    Properties saved;
    Properties rate;
    rate.setParam("fps", 25.0);
    const std::vector<Call> calls = {
        {"descriptor", [&] { EXPECT_EQ(stream->descriptor().width, 100); }},
        {"width and height", [&] { EXPECT_EQ(stream->width() + stream->height(), 200); }},
        {"configuration", [&] { stream->configuration(&saved); }},
        {"emittedImageRepresentation", [&] { stream->emittedImageRepresentation(); }},
        {"setNumImages", [&] { stream->setNumImages(2); }},
        {"setEmittedImageRepresentation", [&] { stream->setEmittedImageRepresentation(FakeImageStream::MEM_IMAGE); }},
        {"setEmitVitalsData", [&] { stream->setEmitVitalsData(true); }},
        {"setSpacing", [&] { stream->setSpacing(Eigen::Vector3d(0.5, 0.5, 1)); }},
        {"configure", [&] { stream->configure(&rate); }},
        {"updateGUI", [&] { c->updateGUI(); }},
    };
    for (const Call& call : calls)
        EXPECT_LT(timedMs(call.run), kCallMs) << call.name;
    const int ticks = probe.ticks();
    ASSERT_TRUE(eventually([&] { return probe.ticks() >= ticks + 20; }));
    EXPECT_EQ(frames.count(), 0u) << "the frame is still held";
    EXPECT_LT(probe.longestMs(), kGapMs);

    release.set_value();
    ASSERT_TRUE(frames.waitFor(2));
    const auto* next = dynamic_cast<const ImageStreamData*>(frames.entries()[1].frame.get());
    ASSERT_NE(next, nullptr);
    const ImageStreamData::Images images = next->images();
    ASSERT_EQ(images.size(), 2u) << "the frame after the held one has the new image count";
    EXPECT_TRUE(images[0]->hasMem());
    EXPECT_FALSE(images[0]->hasGl());
}

// Many tiny images per frame make long frames; the GUI thread reading the stream and refreshing the panel
// still never waits for one: each read returns at once. The longest gap is printed for the record.
TEST_F(FakeImageStreamControllerTest, ManyImagesPerFrameLeaveTheGuiThreadFree)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // An image on the GL path costs tens of milliseconds under the thread sanitizer: two whole frames of 2000
    // outlast the test's time-out on a busy machine.
    constexpr int kImages = 200;
#else
    constexpr int kImages = 20000;
#endif
    FakeImageStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeImageStream* stream = c->fakeStream();
    ASSERT_NE(stream, nullptr);
    stream->setDescriptor(ImageDescriptor(PixelType::UByte, 1, 1, 1, 1));
    stream->setNumImages(kImages);
    // Measured from the first image of a frame in the new shape on.
    std::atomic<int> started{0};
    stream->setImageHook([&](int image) {
        if (image == 0)
            ++started;
    });
    ASSERT_TRUE(eventually([&] { return started.load() >= 1; }));
    GapProbe probe;
    double longestCall = 0;
    Properties saved;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        longestCall = std::max(longestCall, timedMs([&] {
                                   stream->descriptor();
                                   stream->configuration(&saved);
                               }));
        c->updateGUI();
    });
    reader.start(5);
    // At least two frame starts inside the window, and at least a second of it.
    const int frameStarts = started.load();
    ASSERT_TRUE(eventually([&] { return started.load() >= frameStarts + 2 && probe.ticks() >= 100; }, 120000));
    reader.stop();
    std::cout << "[ gui gap ] " << kImages << " images per frame: longest GUI-thread gap " << probe.longestMs()
              << " ms over " << probe.ticks() << " ticks, longest read " << longestCall << " ms\n";
    // Waiting for whole frames made gaps of seconds here. What remains is the GUI thread's own work and its
    // share of a loaded machine, which the held-frame test bounds more tightly.
    EXPECT_LT(probe.longestMs(), 10 * kGapMs);
    EXPECT_LT(longestCall, kGapMs) << "a frame takes seconds; thousands of reads here see one preemption at most";
}

VELTRANO_CONTROLLER_TEST_MAIN()
