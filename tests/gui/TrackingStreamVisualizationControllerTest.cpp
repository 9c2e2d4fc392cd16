// The tracking visualization panel over a live algorithm: rows and their live/stale status, showing and
// hiding paths (also in the pixels of the 3D view), the indicator choice, the buffer limit, the rebuild when
// an instrument is added (selection restored, no drawing object left on a deleted sequence), the pose widget,
// and the controller factory's row. Frames come from a stream's worker thread.
#include "Stream/gui/TrackingStreamVisualizationController.h"

#include "Host/config/GlobalSettings.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/GlTrackingSequence.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/gui/widget/TransformationMatrixWidget.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/gui/TrackingListItem.h"
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TrackingTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        using namespace Testing;

        // Instrument i of n at height 5 * i, moving along x with the frame number.
        std::vector<TrackingInstrument> row(int n, int frame)
        {
            // x sweeps from -10 to 10 in 21 frames and then jumps back, so the paths stay inside
            // the fixture's camera box. For i = 1 and frame 23 this gives id b, named name-b, at x
            // = -10 + 2 = -8 and y = -10 + 5 = -5.
            std::vector<TrackingInstrument> out;
            for (int i = 0; i < n; ++i)
                out.push_back(instrument(std::string(1, static_cast<char>('a' + i)),
                                         translation(-10 + frame % 21, -10 + 5 * i)));
            return out;
        }

        // A running stream, the algorithm on it, a window with a 3D view, and the panel under
        // test. Frames are generated on the stream's worker while the checks run on the test's own
        // thread, so a test that expects a reaction to frames has to wait for it with
        // GuiTest::eventually rather than look once.
        class VisualizationPanel : public ::testing::Test
        {
        protected:
            // A fatal failure in here skips the test body but still runs TearDown, which then
            // finds an empty controller pointer; reset() on it does nothing.
            void SetUp() override
            {
                ASSERT_TRUE(m_settings.isValid());
                GlobalSettings::setLocation(m_settings.path().toStdString());
                ASSERT_TRUE(stream.run());
                window.setDisplay(&display);
                display.resize(300, 200);
                view()->setFixedSize(100, 80);
                view()->volumeView()->setCameraBox(Geometry::AlignedBox({-20, -20, -20}, {20, 20, 20}));
                controller = std::make_unique<TrackingStreamVisualizationController>(&algorithm);
                controller->setMainWindow(&window);
                controller->init();
            }
            void TearDown() override
            {
                // The controller was given plain pointers to the algorithm and the window, so it
                // goes first, while both still exist.
                controller.reset();
                GlobalSettings::setLocation("");
            }

            GUI::ImageView3D* view() const { return display.view3D(0); }
            QStandardItemModel& model() const { return *controller->model(); }
            QString text(int r) const { return model().item(r)->text(); }
            // Frames until the panel lists `rows` rows whose sequences hold samples.
            bool flowUntilRows(int n, int rows)
            {
                // generate() replaces a generator that is still set and restarts the frame number
                // at 0. The stream goes on emitting a frame about every 5 ms after this method
                // returns, until the test calls stopGenerating().
                stream.generate([n](int f) { return row(n, f); }, std::chrono::microseconds(5000));
                return GuiTest::eventually([&] {
                    if (model().rowCount() != rows)
                        return false;
                    // The row count alone is not enough: callers go on to use the sequences, so a
                    // drawing object with no sequence, or with an empty one, counts as not ready.
                    for (const auto& gl : controller->glSequences())
                        if (!gl->sequence() || gl->sequence()->size() == 0)
                            return false;
                    return true;
                });
            }

            // The declaration order matters: the algorithm takes the stream's address, and since
            // members are destroyed in reverse, the stream outlives it.
            WorkerTrackingStream stream;
            TrackingStreamVisualizationAlgorithm algorithm{&stream};
            MainWindowBase window;
            DisplayWidgetMulti display;
            std::unique_ptr<TrackingStreamVisualizationController> controller;

        private:
            QTemporaryDir m_settings;
        };
    } // namespace

    TEST_F(VisualizationPanel, BeforeAnyDataAndTheFormsInitialState)
    {
        EXPECT_EQ(model().rowCount(), 0);
        EXPECT_FALSE(controller->poseWidget()->isEnabled());
        EXPECT_EQ(algorithm.trackingBufferSize(), 100);
        EXPECT_TRUE(algorithm.isRunning()) << "init starts the algorithm";
        EXPECT_TRUE(display.is3DViewShown());
        EXPECT_EQ(controller->objectName(), "TrackingStreamVisualization");
        EXPECT_EQ(controller->windowTitle(), "Optimization");
        auto* box = controller->findChild<QCheckBox*>("checkBoxMaxTrackingBuffer");
        auto* spin = controller->findChild<QSpinBox*>("spinBoxMaxTrackingBuffer");
        auto* combo = controller->findChild<QComboBox*>("widgetComboBox");
        ASSERT_TRUE(box && spin && combo);
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(spin->value(), 100);
        // Zero has to be possible because the algorithm uses it as a buffer size too: unchecking
        // the box sets trackingBufferSize() to 0.
        EXPECT_EQ(spin->minimum(), 0) << "the box takes what the setting takes";
        EXPECT_EQ(spin->maximum(), 99999);
        // Index 2 is the coordinate system: the next test finds that indicator on new sequences
        // without touching the combo box.
        EXPECT_EQ(combo->currentIndex(), 2);
        EXPECT_EQ(combo->itemText(0), "None");

        std::unique_ptr<AlgorithmController> made(StreamAlgorithmControllerFactory().create(&algorithm));
        EXPECT_NE(dynamic_cast<TrackingStreamVisualizationController*>(made.get()), nullptr);
    }

    TEST_F(VisualizationPanel, RowsAreLiveWhilePosesFlowAndStaleAfterwards)
    {
        ASSERT_TRUE(flowUntilRows(3, 3));
        ASSERT_TRUE(GuiTest::eventually([&] { return text(0).endsWith("Live"); }, 3000));
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(text(r), QString("name-%1 - Status: Live").arg(QChar('a' + r)));
        EXPECT_EQ(view()->glView()->objects().size(), 3u);
        // getOrCreate() adds a set of options where there is none, so it is the values that prove
        // something here, not the presence of the options.
        for (const auto& gl : controller->glSequences())
        {
            const auto& options = gl->sequence()->components().getOrCreate<GlTrackingSequence::DisplayOptions>();
            EXPECT_EQ(options.lineWidth.value(), 2.0);
            EXPECT_EQ(options.indicatorType.value(), GlTrackingSequence::CoordinateSystem);
        }

        // With the generator gone no frame arrives any more. The rows stay in the list and only
        // their status changes, after a delay that the wait covers.
        stream.stopGenerating();
        EXPECT_TRUE(GuiTest::eventually([&] { return text(0).endsWith("Stale") && text(2).endsWith("Stale"); }, 5000));
    }

    TEST_F(VisualizationPanel, ShowAndHidePathsAlsoInThePicture)
    {
        ASSERT_TRUE(flowUntilRows(2, 2));
        stream.stopGenerating();
        // The indicators are switched off so that the picture holds the path lines without
        // coordinate systems drawn over them.
        for (auto& gl : controller->glSequences())
            gl->sequence()->components().getOrCreate<GlTrackingSequence::DisplayOptions>().indicatorType.setValue(
                GlTrackingSequence::NoIndicator);
        // Renders the view, then counts the pixels of the exact path colour below and above a
        // dividing line. The pair is (below, above), that is (a, b).
        auto pathPixels = [&] {
            EXPECT_TRUE(GuiTest::renderedAfterRequest(*view()));
            const QImage image = view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
            int bottom = 0;
            int top = 0;
            // The 40 mm camera box fills the smaller side; a runs at y = -10, b at y = -5: the rows between
            // them lie at y = -7.5.
            const double scale = std::min(image.width(), image.height()) / 40.0;
            // Image rows count downwards, so negative y lies below the centre. For a 100 by 80
            // image the scale is 80 / 40 = 2 pixels per mm and the dividing line is at 40 + 15 =
            // 55; a then appears near row 40 + 20 = 60 and b near row 40 + 10 = 50.
            const double middle = image.height() / 2.0 + 7.5 * scale;

            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y) == QColor(64, 105, 242))
                        (y > middle ? bottom : top)++;
            return std::make_pair(bottom, top);
        };
        auto both = pathPixels();
        EXPECT_GT(both.first, 0);
        model().item(0)->setCheckState(Qt::Unchecked);
        EXPECT_FALSE(controller->glSequences()[0]->isVisible());
        auto onlyB = pathPixels();
        EXPECT_EQ(onlyB.first, 0) << "the unchecked path is gone";
        // b must still be there, otherwise an empty picture would pass the check before.
        EXPECT_GT(onlyB.second, 0);

        controller->findChild<QPushButton*>("pushButtonHideAll")->click();
        for (const auto& gl : controller->glSequences())
            EXPECT_FALSE(gl->isVisible());
        // Showing all paths also overrides a single choice: row 0, unchecked by hand above, ends
        // up checked again.
        controller->findChild<QPushButton*>("pushButtonShowAll")->click();
        for (const auto& gl : controller->glSequences())
            EXPECT_TRUE(gl->isVisible());
        EXPECT_EQ(model().item(0)->checkState(), Qt::Checked);
    }

    TEST_F(VisualizationPanel, IndicatorChoiceAndBufferLimit)
    {
        ASSERT_TRUE(flowUntilRows(2, 2));
        controller->findChild<QComboBox*>("widgetComboBox")->setCurrentIndex(0);
        for (const auto& gl : controller->glSequences())
            EXPECT_EQ(gl->sequence()->components().getOrCreate<GlTrackingSequence::DisplayOptions>().indicatorType.value(),
                      GlTrackingSequence::NoIndicator);

        auto* box = controller->findChild<QCheckBox*>("checkBoxMaxTrackingBuffer");
        auto* spin = controller->findChild<QSpinBox*>("spinBoxMaxTrackingBuffer");
        box->click();
        EXPECT_FALSE(spin->isEnabled());
        EXPECT_EQ(algorithm.trackingBufferSize(), 0) << "the limit is lifted";
        // The value changes while the box is unchecked and the spin box disabled. It takes effect
        // with the next click, which hands 20 to the algorithm instead of the former 100.
        spin->setValue(20);
        box->click();
        EXPECT_TRUE(spin->isEnabled());
        EXPECT_EQ(algorithm.trackingBufferSize(), 20);

        // A later sequence takes the current indicator choice.
        stream.stopGenerating();
        ASSERT_TRUE(flowUntilRows(3, 3));
        for (const auto& gl : controller->glSequences())
            EXPECT_EQ(gl->sequence()->components().getOrCreate<GlTrackingSequence::DisplayOptions>().indicatorType.value(),
                      GlTrackingSequence::NoIndicator);
        // The generator is still running, and the limit of 20 has to hold for the rebuilt sequence
        // as well. At 5 ms a frame the first 20 samples take about 100 ms.
        EXPECT_TRUE(GuiTest::eventually([&] { return algorithm.liveContainer()->tracking(0)->size() == 20; }));
    }

    TEST_F(VisualizationPanel, AnAddedInstrumentRebuildsAndRestoresTheSelectedRow)
    {
        ASSERT_TRUE(flowUntilRows(2, 2));
        controller->list()->setCurrentIndex(model().index(1, 0));
        EXPECT_TRUE(controller->poseWidget()->isEnabled());
        // The pose widget follows the selected sequence's newest pose.
        TrackingSequence* b = controller->glSequences()[1]->sequence();
        // A new pose arrives about every 5 ms, so widget and sequence may differ at any one
        // moment; the wait ends once they agree. The size test comes first because an empty
        // sequence has no newest index.
        ASSERT_TRUE(GuiTest::eventually([&] {
            return b->size() > 0 && controller->poseWidget()->matrix() == b->matrix(b->size() - 1);
        }));
        // The rebuild deletes the old sequences, and a drawing object left from before forgets its deleted
        // sequence, which the live-set check below catches. The objects' addresses prove nothing: the new ones
        // may take the memory the old ones freed.
        int deleted = 0;
        std::vector<std::shared_ptr<SignalConnection>> watching;
        // Only the two sequences of the first build are watched, hence the exact count of 2 below.
        // The counter is declared before the connections and so outlives them.
        for (const auto& gl : controller->glSequences())
            watching.push_back(gl->sequence()->signalDeleted.connect([&](const Data*) { ++deleted; }));
        stream.stopGenerating();
        ASSERT_TRUE(flowUntilRows(3, 3));
        EXPECT_EQ(controller->list()->currentIndex().row(), 1);
        EXPECT_TRUE(controller->poseWidget()->isEnabled());
        EXPECT_EQ(view()->glView()->objects().size(), 3u);
        EXPECT_EQ(deleted, 2);
        // Needed ahead of the loop: with an empty list the loop would check nothing and pass.
        ASSERT_EQ(controller->glSequences().size(), 3u);
        for (const auto& gl : controller->glSequences())
        {
            bool inLiveSet = false;
            for (int i = 0; i < algorithm.liveContainer()->numTracking(); ++i)
                inLiveSet = inLiveSet || algorithm.liveContainer()->tracking(i) == gl->sequence();
            EXPECT_TRUE(inLiveSet) << "no drawing object on a deleted sequence";
        }
        stream.stopGenerating();
    }

    TEST(VisualizationPanelWithoutView, ListsTheInstrumentsAndDrawsNothing)
    {
        QTemporaryDir settings;
        GlobalSettings::setLocation(settings.path().toStdString());
        WorkerTrackingStream stream;
        ASSERT_TRUE(stream.run());
        TrackingStreamVisualizationAlgorithm algorithm(&stream);
        TrackingStreamVisualizationController controller(&algorithm);
        // init() runs here with no main window set, which must not keep the rows from appearing.
        controller.init();
        stream.generate([](int f) { return row(2, f); }, std::chrono::microseconds(5000));
        EXPECT_TRUE(GuiTest::eventually([&] { return controller.model()->rowCount() == 2; }));
        // One drawing object is made for each instrument even though there is no view to hold it.
        EXPECT_EQ(controller.glSequences().size(), 2u);
        stream.stopGenerating();
        GlobalSettings::setLocation("");
    }
} // namespace Veltrano

VELTRANO_GUI_TEST_MAIN()
