// The multiple stream recorder panel: which open recorders it finds, one button for all of them, the save
// directory, the refresh after an input stream is deleted and the hand-over at Stop.
#include "tests/recording/RecorderControllerTestSupport.h"

#include "Stream/recording/MultipleStreamRecorderController.h"

#include "Host/core/LogCapture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Veltrano;
using namespace Veltrano::Testing;
using GuiTest::eventually;

namespace
{
    // Must equal the panel's warning word for word, since the log is searched for this text.
    const char* const noRecorders = "No recorders were found, this algorithm needs already existing recorders to work!!";

    // Tests open the single recorders with recorderOn() first and the multiple recorder with
    // open() afterwards, because the panel counts the recorders that are already in the window.
    class MultipleStreamRecorderControllerTest : public RecorderPanelFixture
    {
    protected:
        using Placed = std::pair<MultipleStreamRecorderAlgorithm*, MultipleStreamRecorderController*>;

        // The save path is set in the preparation step, before the panel exists, so the panel
        // shows this directory from the beginning.
        Placed open(const DataList& data)
        {
            return place<MultipleStreamRecorderAlgorithm, MultipleStreamRecorderController>(
                "Test.MultipleStreamRecorder", data, [&](MultipleStreamRecorderAlgorithm& a) {
                    a.setSavePath(saves.path());
                });
        }

        // A stream recorder algorithm open on the data, without a panel; saving off.
        StreamRecorderAlgorithm* recorderOn(const DataList& data)
        {
            // Going through the factory and the window, instead of constructing the algorithm
            // directly, lets the window know which data it is open on.
            auto* algorithm = dynamic_cast<StreamRecorderAlgorithm*>(
                window->addAlgorithm(factory.instantiateAlgorithm("Test.StreamRecorder", data)));
            EXPECT_NE(algorithm, nullptr);
            // EXPECT does not leave the function, so a failed cast is reported and null is
            // returned.
            if (algorithm)
                algorithm->setSaveToFile(false);
            return algorithm;
        }

        static QString label(QWidget* panel, const char* name) { return child<QLabel>(panel, name)->text(); }
    };
}

TEST_F(MultipleStreamRecorderControllerTest, TheRecordersFoundOnTheInputStreams)
{
    struct Case
    {
        const char* name;
        // Runs before the multiple recorder is opened, so that its panel can find these recorders.
        std::function<void()> openRecorders;
        // Kept as text because it is compared with the label.
        const char* count;
        int warnings;
    };
    // Recorders are counted, not streams: one algorithm on both streams gives "1", two algorithms
    // give "2". The warning appears only when nothing is found.
    const std::vector<Case> cases = {
        {"one on each stream", [&] { recorderOn({&image}), recorderOn({&secondImage}); }, "2", 0},
        {"one on both streams, counted once", [&] { recorderOn({&image, &secondImage}); }, "1", 0},
        {"none", [] {}, "0", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new window per case; otherwise the recorders opened by the previous case would be
        // found again and raise the count.
        window = std::make_unique<MainWindowBase>();
        c.openRecorders();
        // Starts before open(), so it catches the warning given while the panel is set up.
        LogCapture log;
        auto [alg, panel] = open({&image, &secondImage});
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(log.count(3, "Stream.MultipleStreamRecorderController", noRecorders), c.warnings);
        EXPECT_EQ(label(panel, "textLabel_counterStreamRecorders"), c.count);
        // The memory figure depends on the machine, so only the unit is checked.
        EXPECT_EQ(label(panel, "textLabel_counterMemory").right(1), "%");
        EXPECT_EQ(label(panel, "textLabel_counterTime"), "0.00 s");
        EXPECT_EQ(child<QLineEdit>(panel, "lineEdit_saveDirectory")->text().toStdString(), saves.path());
    }
}

TEST_F(MultipleStreamRecorderControllerTest, OneClickRecordsEveryDrivenStreamAndStopHandsAllOver)
{
    StreamRecorderAlgorithm* first = recorderOn({&image});
    StreamRecorderAlgorithm* second = recorderOn({&secondImage});
    auto [alg, panel] = open({&image, &secondImage});
    ASSERT_NE(panel, nullptr);
    auto* button = child<QPushButton>(panel, "pushButton_startStop");
    EXPECT_EQ(button->styleSheet(), "QPushButton:checked { background-color: rgb(255, 96, 96) }");
    button->click();
    EXPECT_TRUE(first->isRecording());
    EXPECT_TRUE(second->isRecording());
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(button->text(), "Stop recording");
    // The directory can be neither typed nor chosen during a recording; stopping enables the field
    // again.
    EXPECT_FALSE(child<QWidget>(panel, "lineEdit_saveDirectory")->isEnabled());
    EXPECT_FALSE(child<QWidget>(panel, "pushButton_saveDir")->isEnabled());
    EXPECT_EQ(first->savePath(), saves.path()) << "the panel's directory goes to every driven recording";

    // The frames come from worker threads that have finished when these calls return, but the
    // label is updated later, hence the waiting below. It shows the sum over both recordings: 4 +
    // 2 = 6.
    emitImages(image, 4);
    emitImages(secondImage, 2);
    EXPECT_TRUE(eventually([&] { return label(panel, "textLabel_counterFrames") == "6"; }));
    button->click();
    EXPECT_FALSE(first->isRecording());
    EXPECT_FALSE(second->isRecording());
    EXPECT_EQ(button->text(), "Start recording");
    EXPECT_TRUE(child<QWidget>(panel, "lineEdit_saveDirectory")->isEnabled());
    // One image set per recording must reach the data model, in the order of the input streams: 4
    // images, then 2.
    std::vector<int> sizes;
    for (Data* item : window->dataModel().items())
        if (auto* set = dynamic_cast<SharedImageSet*>(item))
            sizes.push_back(set->size());
    EXPECT_EQ(sizes, (std::vector<int>{4, 2}));

    // Nothing recorded since: an empty output adds nothing.
    button->click();
    // This pair of clicks starts and stops without a frame in between, so the model must keep its
    // two sets.
    button->click();
    EXPECT_EQ(modelSize(), 2u);
}

TEST_F(MultipleStreamRecorderControllerTest, TheChooserSetsTheTextSilentlyAndTypingWritesEachChange)
{
    recorderOn({&image});
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    auto* edit = child<QLineEdit>(panel, "lineEdit_saveDirectory");
    int textChanges = 0;
    // Connected after the panel is initialised, so the text set at start-up is not counted.
    QObject::connect(edit, &QLineEdit::textChanged, [&] { ++textChanges; });
    // The answer has to be queued before the click, which asks for it at once.
    QtHelpers::queueDialogAnswer(QString::fromStdString(saves.file("chosen")));
    child<QPushButton>(panel, "pushButton_saveDir")->click();
    EXPECT_EQ(edit->text().toStdString(), saves.file("chosen"));
    EXPECT_EQ(alg->savePath(), saves.file("chosen"));
    // The new directory reached both the field and the algorithm without a textChanged signal, so
    // the chooser does not depend on the handler that serves typing.
    EXPECT_EQ(textChanges, 0);
    // The single queued answer is used up, so this dialog returns nothing and the path stays as it
    // was.
    child<QPushButton>(panel, "pushButton_saveDir")->click(); // cancelled
    EXPECT_EQ(alg->savePath(), saves.file("chosen"));
    // Unlike the chooser, setText() does emit textChanged, and the algorithm takes the new path
    // from that.
    edit->setText("/tmp/x");
    EXPECT_EQ(alg->savePath(), "/tmp/x");
}

TEST_F(MultipleStreamRecorderControllerTest, DeletingAnInputStreamRefreshesOnTheGuiThread)
{
    // The model takes ownership in the next line; the raw pointer remains for opening recorders
    // and for the removal.
    auto* owned = new ScriptedImageStream("Deleted");
    window->dataModel().add(std::unique_ptr<Data>(owned));
    recorderOn({owned});
    recorderOn({&image});
    auto [alg, panel] = open({owned, &image});
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(label(panel, "textLabel_counterStreamRecorders"), "2");
    // remove() hands ownership back, so the stream is out of the model but still alive during the
    // checks below.
    std::unique_ptr<Data> removed = window->dataModel().remove(owned);
    ASSERT_NE(removed, nullptr);
    // The window closed the recorder of the deleted stream at once; the multiple recorder survives.
    EXPECT_EQ(window->algorithms().size(), 2u);
    EXPECT_EQ(label(panel, "textLabel_counterStreamRecorders"), "2") << "refreshed later, on the GUI thread";
    // Waiting lets the pending refresh run; the label then drops from 2 to 1.
    EXPECT_TRUE(eventually([&] { return label(panel, "textLabel_counterStreamRecorders") == "1"; }));
    EXPECT_EQ(alg->inputStreams(), (std::vector<Stream*>{&image}));
    // Destroys the stream only after the refresh has been seen.
    removed.reset();
}

TEST_F(MultipleStreamRecorderControllerTest, ADrivenRecorderClosedMeanwhileIsLeftOut)
{
    StreamRecorderAlgorithm* first = recorderOn({&image});
    StreamRecorderAlgorithm* second = recorderOn({&secondImage});
    auto [alg, panel] = open({&image, &secondImage});
    ASSERT_NE(panel, nullptr);
    window->closeAlgorithm(first, false);
    // Three algorithms were open; waiting for two makes sure the closed one is gone before
    // recording starts.
    EXPECT_TRUE(eventually([&] { return window->algorithms().size() == 2; }));
    auto* button = child<QPushButton>(panel, "pushButton_startStop");
    button->click();
    EXPECT_TRUE(second->isRecording());
    // No recorder is left on this stream, so its 3 frames must not turn up anywhere. The other
    // stream's 2 frames form the only set.
    emitImages(image, 3);
    emitImages(secondImage, 2);
    button->click();
    EXPECT_FALSE(second->isRecording());
    // ASSERT, because the next line reads the first item.
    ASSERT_EQ(modelSize(), 1u);
    auto* set = dynamic_cast<SharedImageSet*>(window->dataModel().items()[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->size(), 2);
    EXPECT_EQ(alg->numStreamRecorders(), 1);
}

TEST_F(MultipleStreamRecorderControllerTest, ALimitStopOfADrivenRecordingRefreshesTheButton)
{
    StreamRecorderAlgorithm* driven = recorderOn({&image});
    // The third argument is the only limit that is not zero, and the three frames emitted below
    // reach it.
    driven->setLimits(0.0, 0.0, 3, 0, 0);
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    // The window connects the notifications of the panels it places; this one was placed by the fixture.
    auto* button = child<QPushButton>(panel, "pushButton_startStop");
    button->click();
    EXPECT_TRUE(button->isChecked());
    emitImages(image, 3);
    // The recording ends by itself during the emission, without a click, so the button has to
    // follow the change through a later update.
    EXPECT_TRUE(eventually([&] { return !button->isChecked() && button->text() == "Start recording"; }));
    EXPECT_EQ(modelSize(), 0u) << "a limit stop is handed over by the recording's own panel";
}

VELTRANO_GUI_TEST_MAIN()
