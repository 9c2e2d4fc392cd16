// The playback controller on an offscreen main window: the first display adapts the form to the recording,
// sliders and spin boxes follow each other before the algorithm and the shown stream are set, and rates set
// on the algorithm from another thread reach the form on the GUI thread.
#include "Stream/sources/PlaybackController.h"

#include "ui_PlaybackController.h"

#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Stream/sources/PlaybackAlgorithm.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "tests/gui/GuiTestSupport.h"

#include <QTemporaryDir>

#include <thread>
#include <tuple>

using namespace Veltrano;
using namespace Veltrano::GuiTest;

namespace
{
    // Counts the rate calls the controller makes.
    class CountingPlayback : public PlaybackAlgorithm
    {
    public:
        using PlaybackAlgorithm::PlaybackAlgorithm;
        void setFps(double fps) override
        {
            ++fpsCalls;
            PlaybackAlgorithm::setFps(fps);
        }
        void setSpeedFactor(double factor) override
        {
            ++speedCalls;
            PlaybackAlgorithm::setSpeedFactor(factor);
        }
        int fpsCalls = 0;
        int speedCalls = 0;
    };

    enum class Timing
    {
        Equidistant25,
        Uneven,
        None
    };

    std::unique_ptr<SharedImageSet> recording(Timing timing)
    {
        auto set = std::make_unique<SharedImageSet>("recording");
        for (int i = 0; i < 10; ++i)
        {
            set->add(std::make_unique<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6)));
            if (timing != Timing::None)
                set->setTimestamp(0.04 * i + (timing == Timing::Uneven && i > 5 ? 0.1 : 0.0), i);
        }
        return set;
    }

    class PlaybackControllerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(settingsDir.isValid());
            GlobalSettings::setLocation(settingsDir.path().toStdString());
        }

        // The controller as the host places it: added to the window, then initialised (which computes). With
        // `settings`, the algorithm is configured with them first, as a job's --set does; with `settle` false
        // nothing queued (the algorithm's notifications) has run yet when it returns.
        PlaybackController* place(Timing timing, const Properties* settings = nullptr, bool settle = true)
        {
            set = recording(timing);
            algorithm = static_cast<CountingPlayback*>(window.addAlgorithm(std::make_unique<CountingPlayback>(set.get())));
            if (settings)
                algorithm->configure(settings);
            auto* controller = static_cast<PlaybackController*>(
                window.addController(std::make_unique<PlaybackController>(algorithm)));
            controller->init();
            if (settle)
            {
                controller->updateGUI();
                QCoreApplication::processEvents();
            }
            return controller;
        }

        PlaybackImageStream* stream() const { return algorithm->imageStream(); }

        QTemporaryDir settingsDir;
        ApplicationController app;
        std::unique_ptr<SharedImageSet> set;  // outlives the window's streams: declared before it
        MainWindowBase window{&app};
        CountingPlayback* algorithm = nullptr;
    };
}

TEST_F(PlaybackControllerTest, EquidistantRecordingWidensTheRateRangeAndSlidersDriveAlgorithmAndStream)
{
    PlaybackController* controller = place(Timing::Equidistant25);
    Ui_PlaybackController& ui = controller->form();
    ASSERT_TRUE(stream());
    EXPECT_EQ(stream()->currentState(), Stream::Running);
    EXPECT_EQ(ui.horizontalSlider_framesPerSecond->maximum(), 2500);
    EXPECT_DOUBLE_EQ(ui.doubleSpinBox_framesPerSecond->maximum(), 250.0);
    EXPECT_EQ(ui.label_calculatedInitialFps->text(), "Intial FPS: 25.0");
    EXPECT_DOUBLE_EQ(ui.doubleSpinBox_framesPerSecond->value(), 25.0);
    EXPECT_EQ(ui.horizontalSlider_framesPerSecond->value(), 250);
    EXPECT_TRUE(ui.radioButton_framesPerSecond->isChecked());

    ui.horizontalSlider_framesPerSecond->setValue(455);
    EXPECT_DOUBLE_EQ(ui.doubleSpinBox_framesPerSecond->value(), 45.5);
    EXPECT_DOUBLE_EQ(algorithm->fps(), 45.5);
    EXPECT_EQ(stream()->fps(), 45.5);

    // The box takes the rates the setting declares, slow ones included: half a frame per second reaches the
    // algorithm as it is.
    EXPECT_DOUBLE_EQ(ui.doubleSpinBox_framesPerSecond->minimum(), 0.001);
    ui.horizontalSlider_framesPerSecond->setValue(5);
    EXPECT_DOUBLE_EQ(ui.doubleSpinBox_framesPerSecond->value(), 0.5);
    EXPECT_DOUBLE_EQ(algorithm->fps(), 0.5);

    // Toggling the mode updates once per toggle of the frame-rate radio button.
    const int before = algorithm->fpsCalls + algorithm->speedCalls;
    ui.radioButton_speedFactor->setChecked(true);
    EXPECT_TRUE(ui.doubleSpinBox_speedFactor->isEnabled());
    EXPECT_FALSE(ui.doubleSpinBox_framesPerSecond->isEnabled());
    EXPECT_EQ(algorithm->fpsCalls + algorithm->speedCalls, before + 1);
    const int speedBefore = algorithm->speedCalls;
    ui.doubleSpinBox_speedFactor->setValue(2.5);
    EXPECT_EQ(ui.horizontalSlider_speedFactor->value(), 25);
    EXPECT_EQ(algorithm->speedCalls, speedBefore + 1);
    EXPECT_EQ(stream()->speedFactor(), 2.5);
    EXPECT_FALSE(stream()->fpsMode());
    ui.radioButton_framesPerSecond->setChecked(true);
    EXPECT_EQ(algorithm->fpsCalls + algorithm->speedCalls, before + 3);

    ui.checkBox_loop->setChecked(false);
    EXPECT_FALSE(algorithm->loop());
    EXPECT_FALSE(stream()->timer().isLooped());
    ui.checkBox_skipDelayedFrames->setChecked(true);
    EXPECT_TRUE(stream()->timer().skipDelayedFrames());
}

TEST_F(PlaybackControllerTest, UnevenTimestampsSwitchToSpeedModeAndNoneDisableIt)
{
    {
        PlaybackController* controller = place(Timing::Uneven);
        Ui_PlaybackController& ui = controller->form();
        EXPECT_TRUE(ui.radioButton_speedFactor->isChecked());
        EXPECT_TRUE(ui.label_calculatedInitialFps->text().isEmpty());
        EXPECT_FALSE(stream()->fpsMode());
        EXPECT_EQ(stream()->speedFactor(), 1.0);
    }
    PlaybackController* controller = place(Timing::None);
    Ui_PlaybackController& ui = controller->form();
    EXPECT_TRUE(ui.radioButton_framesPerSecond->isChecked());
    EXPECT_FALSE(ui.radioButton_speedFactor->isEnabled());
    EXPECT_TRUE(stream()->fpsMode());
}

TEST_F(PlaybackControllerTest, RateSetFromAnotherThreadReachesTheFormOnTheGuiThread)
{
    PlaybackController* controller = place(Timing::Equidistant25);
    Ui_PlaybackController& ui = controller->form();
    std::thread other([this] { algorithm->setFps(12.5); });
    other.join();
    EXPECT_TRUE(eventually([&] { return ui.doubleSpinBox_framesPerSecond->value() == 12.5; }));
    EXPECT_EQ(ui.horizontalSlider_framesPerSecond->value(), 125);
}

VELTRANO_GUI_TEST_MAIN()

// A rate or loop given to the algorithm before its panel exists is what plays after the user changes something
// else in the panel: beyond the box's range of ten times the recording's rate (600 Hz), below its least (0.5 Hz),
// and before the panel's queued updates have run.
class PlaybackPanelKeepsTest : public PlaybackControllerTest, public ::testing::WithParamInterface<std::tuple<double, bool>>
{
};

TEST_P(PlaybackPanelKeepsTest, AChangeInThePanelKeepsTheRateAndLoopItDidNotChange)
{
    const auto [fps, settle] = GetParam();
    Properties settings;
    settings.setParam("Loop", true);
    settings.setParam("Fps", fps);
    PlaybackController* controller = place(Timing::Equidistant25, &settings, settle);
    ASSERT_TRUE(stream());
    ASSERT_DOUBLE_EQ(algorithm->fps(), fps);
    Ui_PlaybackController& ui = controller->form();
    EXPECT_TRUE(ui.checkBox_loop->isChecked()) << "the panel shows the algorithm's values at once";

    ui.checkBox_skipDelayedFrames->setChecked(!ui.checkBox_skipDelayedFrames->isChecked());
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(algorithm->fps(), fps);
    EXPECT_EQ(stream()->fps(), fps);
    EXPECT_TRUE(algorithm->loop());
    EXPECT_TRUE(stream()->timer().isLooped());
    EXPECT_EQ(algorithm->skipDelayedFrames(), ui.checkBox_skipDelayedFrames->isChecked());
    // The box holds the rate as it is, so that a change of the rate starts from it.
    EXPECT_LE(ui.doubleSpinBox_framesPerSecond->minimum(), fps);
    EXPECT_GE(ui.doubleSpinBox_framesPerSecond->maximum(), fps);
}

INSTANTIATE_TEST_SUITE_P(Rates, PlaybackPanelKeepsTest,
                         ::testing::Combine(::testing::Values(600.0, 0.5), ::testing::Values(true, false)));
