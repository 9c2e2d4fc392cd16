// The tracking stream properties dialog over a test tracking stream: its title and buttons, edits applied at
// once, OK / Cancel / Escape / Reset, and a worker changing the main instrument while OK is pressed.
#include "GuiTestSupport.h"
#include "tests/core/TestTrackingStream.h"

#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/TrackingInstrumentComboBox.h"
#include "Stream/gui/TrackingStreamProperties.h"
#include "Stream/gui/TrackingStreamPropertiesAlgorithm.h"

#include "Host/config/GlobalSettings.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/TransformationMatrixWidget.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace Veltrano;
using Testing::TestTrackingStream;

namespace
{
    // Operates the properties dialog inside a main window and reads the outcome from the stream it
    // edits. open() hands an algorithm and then its dialog to the window; edits are made by
    // emitting the matrix widgets' signals or by pressing buttons, and they reach the stream
    // before the dialog is accepted. Closing is observed through the window's list of close
    // requests. The algorithm may leave the window later than the request, so tests wait for the
    // algorithm list to empty before they open another dialog or let the stream go.
    Eigen::Matrix4d translation(double x)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = x;
        return m;
    }

    class PropertiesTest : public ::testing::Test
    {
    protected:
        // Baseline for the tests: B is the main instrument, the matrix is at x = 5, and B alone
        // has a calibration (x = 2, temporal 0.5). Cancel, Escape and Reset are measured against
        // these values.
        void SetUp() override
        {
            ASSERT_TRUE(settingsDir.isValid());
            GlobalSettings::setLocation(settingsDir.path().toStdString());
            window.window();
            // Created here and not in the constructor because mainSelection must be final first:
            // NoMainSelection changes it in its own constructor, which runs after the base part is
            // built.
            stream = std::make_unique<TestTrackingStream>(mainSelection);
            stream->setName("P");
            for (const char* id : {"A", "B"})
                stream->emitSignals(stream->store().create(TrackerID(id, "", id), true));
            stream->emitSignals(stream->store().setMainById("B"));
            stream->setMatrix(translation(5));
            stream->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("B", translation(2), 0.5);
        }
        void TearDown() override
        {
            // The window closes the dialog and the algorithm before the stream goes.
            window.closeAlgorithm(algorithm, false);
            // Members are destroyed in reverse order, so the stream goes before the window. The
            // window must therefore have dropped the algorithm, which points to the stream, by the
            // time this returns.
            GuiTest::eventually([&] { return window.algorithms().empty(); });
        }

        // The window takes both objects over; the fixture keeps a plain pointer to the algorithm
        // for TearDown. The returned reference is good until the window closes the dialog, so a
        // test that closes it must call open() again.
        TrackingStreamProperties& open()
        {
            algorithm = window.addAlgorithm(std::make_unique<TrackingStreamPropertiesAlgorithm>(stream.get()));
            auto* dialog = static_cast<TrackingStreamProperties*>(window.addController(
                std::make_unique<TrackingStreamProperties>(static_cast<TrackingStreamPropertiesAlgorithm*>(algorithm))));
            dialog->init();
            return *dialog;
        }

        static QPushButton* standard(TrackingStreamProperties& d, QDialogButtonBox::StandardButton which)
        {
            return d.findChild<QDialogButtonBox*>("buttonBox")->button(which);
        }

        bool mainSelection = true;
        QTemporaryDir settingsDir;
        MainWindowBase window;
        std::unique_ptr<TestTrackingStream> stream;
        Algorithm* algorithm = nullptr;
    };

    class NoMainSelection : public PropertiesTest
    {
    public:
        // Takes effect because SetUp, which reads the flag, runs after construction.
        NoMainSelection() { mainSelection = false; }
    };
}

TEST_F(PropertiesTest, TitleAndMainInstrumentShown)
{
    TrackingStreamProperties& d = open();
    EXPECT_EQ(d.windowTitle(), "Properties of P");
    EXPECT_EQ(d.parentWidget(), window.window());
    // The dialog opens on the main instrument: x = 2 is B's calibration, while x = 5 is the matrix
    // of the stream itself.
    EXPECT_TRUE(d.calibrationWidget()->matrix().isApprox(translation(2)));
    EXPECT_TRUE(d.registrationWidget()->matrix().isApprox(translation(5)));
    EXPECT_TRUE(d.findChild<QPushButton*>("pushButtonSetMain")->isEnabled());
}

TEST_F(NoMainSelection, SetAsMainIsDisabledWithItsToolTip)
{
    TrackingStreamProperties& d = open();
    QPushButton* setMain = d.findChild<QPushButton*>("pushButtonSetMain");
    EXPECT_FALSE(setMain->isEnabled());
    EXPECT_EQ(setMain->toolTip(), "This tracking stream does not support external selection of main instrument");
}

TEST_F(PropertiesTest, MissingCalibrationShowsIdentityAndAnEditCreatesIt)
{
    TrackingStreamProperties& d = open();
    // Starts after the dialog is open, so the count of 1 below covers the selection of A and
    // nothing logged during opening.
    LogCapture log;
    ASSERT_TRUE(d.findChild<TrackingInstrumentComboBox*>("comboBoxTrackingInstrument")->selectInstrument("A"));
    EXPECT_EQ(log.count(1, "TrackingStreamProperties", "No calibration found for instrumentA"), 1);
    EXPECT_TRUE(d.calibrationWidget()->matrix().isIdentity());
    // Emitting the signal stands in for a user's edit. A has no calibration yet, so this one is
    // created with a temporal value of 0.0.
    emit d.calibrationWidget()->matrixChanged(translation(4));
    auto calibration = stream->components().get<InstrumentCalibrationDataComponent>()->calibration("A");
    ASSERT_TRUE(calibration.has_value());
    EXPECT_TRUE(calibration->spatial.isApprox(translation(4)));
    EXPECT_EQ(calibration->temporal, 0.0);
}

TEST_F(PropertiesTest, CancelAndEscapeRestoreEverything)
{
    // Both rounds share one stream. The second can start from the baseline because the first has
    // just checked that it was restored.
    for (bool escape : {false, true})
    {
        SCOPED_TRACE(escape ? "escape" : "cancel");
        TrackingStreamProperties& d = open();
        emit d.registrationWidget()->matrixChanged(translation(-3));
        // Has to come before the selection of A: the edit goes to the instrument shown, which is
        // still B. The check for x = 2 after closing depends on that.
        emit d.calibrationWidget()->matrixChanged(translation(8));
        d.findChild<TrackingInstrumentComboBox*>("comboBoxTrackingInstrument")->selectInstrument("A");
        d.findChild<QPushButton*>("pushButtonSetMain")->pressed();
        ASSERT_EQ(stream->mainInstrumentId(), "A");
        ASSERT_TRUE(stream->matrix().isApprox(translation(-3)));
        // Requests pile up over the rounds, so the count is taken just before closing: 0 in the
        // first round, 1 in the second.
        const size_t closes = window.closeRequests().size();
        if (escape)
            QTest::keyClick(&d, Qt::Key_Escape);
        else
            standard(d, QDialogButtonBox::Cancel)->click();
        EXPECT_TRUE(stream->matrix().isApprox(translation(5)));
        EXPECT_EQ(stream->mainInstrumentId(), "B");
        const auto calibrations = stream->components().get<InstrumentCalibrationDataComponent>()->calibrations();
        // A was selected and made main but never given a calibration, so B's must be the single
        // entry.
        ASSERT_EQ(calibrations.size(), 1u);
        EXPECT_TRUE(calibrations.at("B").spatial.isApprox(translation(2)));
        ASSERT_EQ(window.closeRequests().size(), closes + 1);
        EXPECT_FALSE(window.closeRequests().back().accepted);
        ASSERT_TRUE(GuiTest::eventually([&] { return window.algorithms().empty(); }));
    }
}

TEST_F(PropertiesTest, ResetRestoresAndStaysOpenAndOkKeeps)
{
    TrackingStreamProperties& d = open();
    emit d.registrationWidget()->matrixChanged(translation(-3));
    standard(d, QDialogButtonBox::Reset)->click();
    EXPECT_TRUE(stream->matrix().isApprox(translation(5)));
    EXPECT_TRUE(window.closeRequests().empty());
    // Still following the calibrations after the restore replaced them.
    stream->components().get<InstrumentCalibrationDataComponent>()->setCalibration("B", translation(6), 0.0);
    EXPECT_TRUE(d.calibrationWidget()->matrix().isApprox(translation(6)));

    // An edit after Reset must still reach the stream, and OK must then keep x = 9 instead of
    // going back to 5.
    emit d.registrationWidget()->matrixChanged(translation(9));
    standard(d, QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(stream->matrix().isApprox(translation(9)));
    // One request in total: Reset sent none and OK sent this one.
    ASSERT_EQ(window.closeRequests().size(), 1u);
    EXPECT_TRUE(window.closeRequests()[0].accepted);
    EXPECT_TRUE(window.closeRequests()[0].flag);
    ASSERT_TRUE(GuiTest::eventually([&] { return window.algorithms().empty(); }));
}

// A worker changes the main instrument while OK is pressed: the dialog stops listening when it closes.
TEST_F(PropertiesTest, WorkerChangesWhileOkIsPressed)
{
    TrackingStreamProperties& d = open();
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread worker([&] {
        // Even steps make B the main instrument and odd steps A, so each step switches it. The
        // limit of 5000 ends the loop even if stop is never set.
        for (int i = 0; !stop && i < 5000; ++i)
        {
            stream->emitSignals(stream->store().setMainById(i % 2 ? "A" : "B"));
            stream->setMatrix(translation(i));
            ++changes;
        }
    });
    // Gives the worker time to get going, so that OK is normally pressed in the middle of its
    // changes.
    GuiTest::eventually([&] { return changes.load() > 50; });
    standard(d, QDialogButtonBox::Ok)->click();
    stop = true;
    // No assertion that could leave the test stands between starting the thread and this join,
    // since destroying a thread that is still joinable ends the program. The join also keeps the
    // worker from touching the stream during TearDown.
    worker.join();
    ASSERT_TRUE(GuiTest::eventually([&] { return window.algorithms().empty(); }));
}

VELTRANO_GUI_TEST_MAIN()
