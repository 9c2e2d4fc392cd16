// The stream recorder panel: the form by stream kinds, what widget changes write into the algorithm, recording
// and stopping (by click, by limit, with automatic restarts), the keep rule of the recordings in the data
// model, the main instrument's button, the instrument chooser and the destruction while recording.
#include "tests/recording/RecorderControllerTestSupport.h"

#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/recording/StreamRecorderController.h"
#include "Stream/recording/TrackingStreamRecorder.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"

#include "Host/core/LogCapture.h"
#include "Host/file/BackgroundExporter.h"
#include "Host/core/Progress.h"
#include "Host/config/ValueCheck.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/widget/PropertiesWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using GuiTest::eventually;

namespace
{
    const char* const category = "Stream.StreamRecorderController";
    const char* const noFrame = "No frame was recorded! Make sure the image stream is not paused.";

    class StreamRecorderControllerTest : public RecorderPanelFixture
    {
    protected:
        using Placed = std::pair<StreamRecorderAlgorithm*, StreamRecorderController*>;

        template <typename Prepare>
        Placed open(const DataList& data, Prepare prepare)
        {
            return place<StreamRecorderAlgorithm, StreamRecorderController>(
                "Test.StreamRecorder", data, [&](StreamRecorderAlgorithm& a) {
                    a.setSavePath(saves.path());
                    a.setSaveToFile(false);
                    prepare(a);
                });
        }
        Placed open(const DataList& data)
        {
            return open(data, [](StreamRecorderAlgorithm&) {});
        }

        static void click(QWidget* panel, const char* button) { child<QPushButton>(panel, button)->click(); }

        // A stop hands over only once the recording's save has ended; until then the progress display shows it.
        bool savesEnded() const
        {
            return eventually([&] { return window->progress()->shownIndicators().empty(); });
        }

        // Every item the data model holds that is an image set, with its number of images.
        std::vector<int> modelImageCounts() const
        {
            std::vector<int> counts;
            for (Data* item : window->dataModel().items())
                if (auto* set = dynamic_cast<SharedImageSet*>(item))
                    counts.push_back(set->size());
            return counts;
        }
    };
}

TEST_F(StreamRecorderControllerTest, TheFormFollowsTheKindsOfTheRecordedStreams)
{
    image.emitFrame(numberedFrame(image, 0));
    secondImage.emitFrame(numberedFrame(secondImage, 0, true));
    const std::vector<const char*> trackingWidgets = {"trackingCounterLabel", "counterTrackingData",
                                                      "trackingLimitCheckBox", "trackingLimitSpinBox",
                                                      "trackingInstrumentLabel", "comboBoxTrackingInstrument",
                                                      "checkBoxAllInstruments"};
    const std::vector<const char*> imageWidgets = {"frameCounterLabel", "counterFrames", "frameLimitCheckBox",
                                                   "frameLimitSpinBox", "checkBox_compress",
                                                   "groupBox_liveStreamRecording"};
    struct Case
    {
        const char* name;
        DataList data;
        bool trackingHidden;
        bool imageHidden;
        bool combinationHidden;
        bool compressEnabled;
        const char* compressTip;
    };
    const std::vector<Case> cases = {
        {"8-bit images", {&image}, true, false, true, true, "Enable FFV1 compression for saved images"},
        {"16-bit images", {&secondImage}, true, false, true, false,
         "Compression not available: stream pixel type is not unsigned char"},
        {"tracking", {&tracking}, false, true, true, true, ""},
        {"mixed", {&image, &tracking}, false, false, false, true, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto [alg, panel] = open(c.data, [](StreamRecorderAlgorithm& a) { a.setCompressSave(true); });
        ASSERT_NE(panel, nullptr);
        for (const char* name : trackingWidgets)
            EXPECT_EQ(child<QWidget>(panel, name)->isHidden(), c.trackingHidden) << name;
        for (const char* name : imageWidgets)
            EXPECT_EQ(child<QWidget>(panel, name)->isHidden(), c.imageHidden) << name;
        EXPECT_EQ(child<QWidget>(panel, "comboBoxCombinationMode")->isHidden(), c.combinationHidden);
        EXPECT_EQ(child<QWidget>(panel, "combinationModeLabel")->isHidden(), c.combinationHidden);
        EXPECT_TRUE(child<QWidget>(panel, "groupBox_stopOnImageSizeChanged")->isHidden());
        EXPECT_FALSE(child<QWidget>(panel, "checkbox_restartNewImageSize")->isHidden());
        EXPECT_TRUE(child<QWidget>(panel, "checkbox_restartNewImageSize")->isEnabled());
        if (c.compressTip[0])
        {
            auto* compress = child<QCheckBox>(panel, "checkBox_compress");
            EXPECT_EQ(compress->isEnabled(), c.compressEnabled);
            EXPECT_EQ(compress->isChecked(), c.compressEnabled);
            EXPECT_EQ(compress->toolTip().toStdString(), c.compressTip);
        }
        if (!c.combinationHidden)
        {
            EXPECT_EQ(child<QComboBox>(panel, "comboBoxCombinationMode")->currentIndex(), 1);
            EXPECT_EQ(child<QComboBox>(panel, "comboBoxCombinationMode")->currentText(), "All") << "its declared label";
        }
    }
}

// The factory's recorder row is an exact type test: a class derived from the recorder gets no panel, since the
// panel drives the recorder's own settings and would not know what a derived class changed.
TEST_F(StreamRecorderControllerTest, OnlyTheExactRecorderTypeGetsAPanelFromTheFactory)
{
    struct DerivedRecorder : StreamRecorderAlgorithm
    {
        using StreamRecorderAlgorithm::StreamRecorderAlgorithm;
    };
    StreamRecorderAlgorithm exact({&image});
    DerivedRecorder derived({&image});
    const StreamAlgorithmControllerFactory controllers;
    std::unique_ptr<AlgorithmController> forExact(controllers.create(&exact));
    EXPECT_NE(dynamic_cast<StreamRecorderController*>(forExact.get()), nullptr);
    std::unique_ptr<AlgorithmController> forDerived(controllers.create(&derived));
    EXPECT_EQ(forDerived, nullptr);
}

TEST_F(StreamRecorderControllerTest, DefaultsShowTheBoxMinimumsAndTheFormLoadsWithoutWriting)
{
    auto [alg, panel] = open({&image}, [](StreamRecorderAlgorithm& a) {
        // Beyond what the kept count declares: the parameter holds 99 for 150. The frames kept in memory are
        // the form's "all". Loading must not write anything back.
        a.numberOfDataToKeepLimit = 150;
        a.setSaveStreamingFramesKeptInMemory(-1);
    });
    ASSERT_NE(panel, nullptr);
    for (const char* box : {"frameLimitCheckBox", "trackingLimitCheckBox", "memoryLimitCheckBox", "timeLimitCheckBox",
                            "fileSizeLimitCheckBox"})
        EXPECT_FALSE(child<QCheckBox>(panel, box)->isChecked()) << box;
    // No limit: each box shows the lowest value its setting declares, 0.
    EXPECT_EQ(child<QSpinBox>(panel, "frameLimitSpinBox")->value(), 0);
    EXPECT_EQ(child<QSpinBox>(panel, "trackingLimitSpinBox")->value(), 0);
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "memoryLimitDoubleSpinBox")->value(), 0.0);
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "timeLimitDoubleSpinBox")->value(), 0.0);
    EXPECT_EQ(child<QSpinBox>(panel, "fileSizeLimitSpinBox")->value(), 0);
    EXPECT_EQ(child<QSpinBox>(panel, "spinBox_nDataKeep")->value(), 99);
    EXPECT_EQ(child<QSpinBox>(panel, "spinBox_framesInMemory")->text(), "all");
    EXPECT_EQ(child<QLabel>(panel, "counterFileSize")->text(), "0.0 MB");
    EXPECT_EQ(child<QLabel>(panel, "counterMemory")->text(), "0.00%");
    EXPECT_EQ(alg->numberOfDataToKeepLimit.value(), std::optional<int>(99));
    EXPECT_EQ(alg->saveStreamingFramesKeptInMemory(), -1) << "loading wrote the form back";

    // A change writes its own setting only.
    child<QCheckBox>(panel, "checkBoxBothTimestamps")->toggle();
    EXPECT_EQ(alg->numberOfDataToKeepLimit.value(), std::optional<int>(99));

    auto [defaults, defaultPanel] = open({&secondImage});
    ASSERT_NE(defaultPanel, nullptr);
    EXPECT_EQ(child<QSpinBox>(defaultPanel, "spinBox_nDataKeep")->value(), 1);
    EXPECT_EQ(child<QSpinBox>(defaultPanel, "spinBox_framesInMemory")->text(), "all");
    EXPECT_EQ(child<QComboBox>(defaultPanel, "comboBoxTimestampImages")->currentText(), "Arrival");
}

TEST_F(StreamRecorderControllerTest, WidgetChangesWriteTheAlgorithm)
{
    secondImage.emitFrame(numberedFrame(secondImage, 0, true));
    auto [alg, panel] = open({&image, &secondImage});
    ASSERT_NE(panel, nullptr);
    auto check = [&](const char* name) { child<QCheckBox>(panel, name)->setChecked(true); };
    auto spin = [&](const char* name, int v) { child<QSpinBox>(panel, name)->setValue(v); };
    auto dspin = [&](const char* name, double v) { child<QDoubleSpinBox>(panel, name)->setValue(v); };

    struct Case
    {
        const char* name;
        std::function<void()> change;
        std::function<bool()> holds;
    };
    const std::vector<Case> cases = {
        {"time 0.1 s", [&] { check("timeLimitCheckBox"), dspin("timeLimitDoubleSpinBox", 0.1); },
         [&] { return alg->timeLimit() == 0.1; }},
        {"3 MB", [&] { check("fileSizeLimitCheckBox"), spin("fileSizeLimitSpinBox", 3); },
         [&] { return alg->recordedBytesLimit() == 3145728ul; }},
        {"4,096 MB in 64 bits", [&] { spin("fileSizeLimitSpinBox", 4096); },
         [&] { return alg->recordedBytesLimit() == 4294967296ul; }},
        {"memory 95 %", [&] { check("memoryLimitCheckBox"), dspin("memoryLimitDoubleSpinBox", 95.0); },
         [&] { return std::abs(alg->systemMemLimit() - 0.95) < 1e-12; }},
        {"frames 20", [&] { check("frameLimitCheckBox"), spin("frameLimitSpinBox", 20); },
         [&] { return alg->imageSamplesLimit() == 20; }},
        {"keep all", [&] { spin("spinBox_nDataKeep", -1); },
         [&] { return !alg->numberOfDataToKeepLimit.value().has_value(); }},
        {"keep 0", [&] { spin("spinBox_nDataKeep", 0); },
         [&] { return alg->numberOfDataToKeepLimit.value() == std::optional<int>(0); }},
        {"keep 2", [&] { spin("spinBox_nDataKeep", 2); },
         [&] { return alg->numberOfDataToKeepLimit.value() == std::optional<int>(2); }},
        {"device images", [&] { child<QComboBox>(panel, "comboBoxTimestampImages")->setCurrentText("Device"); },
         [&] { return alg->imageTimeUseDevice() && !alg->trackingTimeUseDevice(); }},
        {"arrival images", [&] { child<QComboBox>(panel, "comboBoxTimestampImages")->setCurrentText("Arrival"); },
         [&] { return !alg->imageTimeUseDevice(); }},
        {"on request", [&] { child<QComboBox>(panel, "comboBoxCaptureMode")->setCurrentIndex(1); },
         [&] {
             return alg->captureMode() == StreamRecorder::CaptureOnRequest &&
                    !child<QWidget>(panel, "pushButtonCaptureNextSample")->isHidden();
         }},
        {"directory typed", [&] { child<QLineEdit>(panel, "lineEdit_saveDirectory")->setText("/tmp/typed"); },
         [&] { return alg->savePath() == "/tmp/typed"; }},
        {"compression refused is cleared silently",
         [&] { child<QCheckBox>(panel, "checkBox_compress")->setChecked(true); },
         [&] { return !alg->compressSave() && !child<QCheckBox>(panel, "checkBox_compress")->isChecked(); }},
        {"frames in memory 1", [&] { spin("spinBox_framesInMemory", 1); },
         [&] {
             return alg->saveStreamingFramesKeptInMemory() == 1 &&
                    child<QLabel>(panel, "label_framesInMemorySuffix")->text() == "frame in memory." &&
                    child<QSpinBox>(panel, "spinBox_framesInMemory")->singleStep() == 100;
         }},
        {"frames in memory all", [&] { spin("spinBox_framesInMemory", -1); },
         [&] {
             return alg->saveStreamingFramesKeptInMemory() == -1 &&
                    child<QLabel>(panel, "label_framesInMemorySuffix")->text() == "frames in memory." &&
                    child<QSpinBox>(panel, "spinBox_framesInMemory")->singleStep() == 1;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_TRUE(c.holds());
    }
}

TEST_F(StreamRecorderControllerTest, TheDirectoryChooserWritesThroughTheLineEdit)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QGroupBox>(panel, "groupBox_saveSweeps")->setChecked(true);
    QtHelpers::queueDialogAnswer("");
    click(panel, "pushButton_saveDir");
    EXPECT_EQ(alg->savePath(), saves.path()) << "cancelled: nothing changes";
    QtHelpers::queueDialogAnswer(QString::fromStdString(saves.file("chosen")));
    click(panel, "pushButton_saveDir");
    EXPECT_EQ(alg->savePath(), saves.file("chosen"));
    const auto records = QtHelpers::dialogRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "directory");
    EXPECT_EQ(records[0].caption, "Data Saving Directory");
}

TEST_F(StreamRecorderControllerTest, RecordAndStopHandTheFramesToTheDataModel)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    auto* button = child<QPushButton>(panel, "pushButton_startStop");
    click(panel, "pushButton_startStop");
    EXPECT_TRUE(alg->isRecording());
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(button->text(), "Stop");
    EXPECT_FALSE(child<QWidget>(panel, "frameLimitSpinBox")->isEnabled());
    EXPECT_FALSE(child<QWidget>(panel, "comboBoxCaptureMode")->isEnabled());
    EXPECT_FALSE(child<QWidget>(panel, "groupBox_saveSweeps")->isEnabled());

    emitImages(image, 7);
    EXPECT_TRUE(eventually([&] { return child<QLabel>(panel, "counterFrames")->text() == "7"; }));
    EXPECT_NE(child<QLabel>(panel, "counterFileSize")->text(), "0.0 MB");

    click(panel, "pushButton_startStop");
    EXPECT_FALSE(alg->isRecording());
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(button->text(), "Record");
    EXPECT_TRUE(child<QWidget>(panel, "frameLimitSpinBox")->isEnabled());
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{7}));
}

TEST_F(StreamRecorderControllerTest, OnRequestEachClickCapturesOneSample)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QComboBox>(panel, "comboBoxCaptureMode")->setCurrentIndex(1);
    auto* capture = child<QPushButton>(panel, "pushButtonCaptureNextSample");
    EXPECT_FALSE(capture->isHidden());
    EXPECT_FALSE(capture->isEnabled());
    click(panel, "pushButton_startStop");
    EXPECT_TRUE(capture->isEnabled());
    emitImages(image, 3);
    EXPECT_EQ(alg->recordedFrames(), 0);
    capture->click();
    emitImages(image, 3, 3);
    EXPECT_EQ(alg->recordedFrames(), 1);
    capture->click();
    emitImages(image, 1, 6);
    EXPECT_EQ(alg->recordedFrames(), 2);
    click(panel, "pushButton_startStop");
    EXPECT_FALSE(capture->isEnabled());
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{2}));
}

TEST_F(StreamRecorderControllerTest, AStopWithNothingRecordedOnlyWarns)
{
    auto [alg, panel] = open({&image, &tracking});
    ASSERT_NE(panel, nullptr);
    LogCapture log;
    click(panel, "pushButton_startStop");
    click(panel, "pushButton_startStop");
    EXPECT_EQ(log.count(3, category, noFrame), 1);
    EXPECT_EQ(log.count(4, category, "Received no stream data."), 0);
    EXPECT_EQ(modelSize(), 0u);
}

TEST_F(StreamRecorderControllerTest, ALimitStopHandsOverWithoutAClick)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QCheckBox>(panel, "frameLimitCheckBox")->setChecked(true);
    child<QSpinBox>(panel, "frameLimitSpinBox")->setValue(5);
    click(panel, "pushButton_startStop");
    emitImages(image, 8);
    EXPECT_TRUE(eventually([&] { return modelSize() == 1; }));
    EXPECT_TRUE(eventually([&] { return child<QPushButton>(panel, "pushButton_startStop")->text() == "Record"; }));
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{5}));
    EXPECT_FALSE(alg->isRecording());
}

// A finished part stays in the algorithm after an automatic restart until it is handed over: the counters then
// belong to the new part, which must not make the panel think nothing was recorded.
TEST_F(StreamRecorderControllerTest, EveryPartOfARestartingRecordingReachesTheDataModel)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QCheckBox>(panel, "frameLimitCheckBox")->setChecked(true);
    child<QSpinBox>(panel, "frameLimitSpinBox")->setValue(5);
    child<QCheckBox>(panel, "checkBox_restartAfterStop")->setChecked(true);
    LogCapture log;
    click(panel, "pushButton_startStop");
    for (int part = 1; part <= 3; ++part)
    {
        // The stream pauses after each fifth frame, so the new part holds no sample when its predecessor is
        // handed over.
        emitImages(image, 5, static_cast<uint32_t>(part * 5));
        EXPECT_TRUE(eventually([&] { return modelSize() == static_cast<size_t>(part); })) << part;
        EXPECT_EQ(child<QPushButton>(panel, "pushButton_startStop")->text(), "Stop");
        EXPECT_TRUE(alg->isRecording());
    }
    EXPECT_EQ(log.count(3, category, noFrame), 0);
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{5, 5, 5}));

    // A Stop after a restart, before its queued hand-over ran: the finished part goes over with the Stop, and
    // the next Record loses nothing.
    emitImages(image, 5, 100);
    click(panel, "pushButton_startStop");
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{5, 5, 5, 5}));
    click(panel, "pushButton_startStop");
    EXPECT_TRUE(alg->isRecording());
    QCoreApplication::processEvents();
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{5, 5, 5, 5}));
    click(panel, "pushButton_startStop");
}

TEST_F(StreamRecorderControllerTest, TheKeepRuleRemovesOnlyRecordingsThatAreOnDisk)
{
    struct Case
    {
        const char* name;
        int keep;
        std::vector<bool> saving; // per recording
        int framesInMemory;
        std::vector<int> kept;    // indices of the recordings left in the data model, in order
        int deletedLines;
        bool bySetting = false;   // the count set on the algorithm (a job's --set), not in the panel
    };
    const std::vector<Case> cases = {
        {"keep 2, saving on", 2, {true, true, true}, -1, {1, 2}, 1},
        {"keep 2, saving off", 2, {false, false, false}, -1, {0, 1, 2}, 0},
        {"keep all", -1, {true, true, true}, -1, {0, 1, 2}, 0},
        {"keep 0, saving on", 0, {true, true, true}, -1, {}, 0},
        {"keep 1, saving off then on", 1, {false, true, true}, -1, {0, 2}, 1},
        {"keep 0, saving off", 0, {false, false, false}, -1, {0, 1, 2}, 0},
        {"no frames in memory, saving off", 1, {false, false, false}, 0, {0, 1, 2}, 0},
        // -1 is what the panel shows as "All", whoever set it.
        {"keep -1 set on the algorithm", -1, {true, true, true}, -1, {0, 1, 2}, 0, true},
        {"keep 0 set on the algorithm", 0, {true, true, true}, -1, {}, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        window = std::make_unique<MainWindowBase>();
        auto [alg, panel] = open({&image});
        ASSERT_NE(panel, nullptr);
        if (c.bySetting)
        {
            alg->numberOfDataToKeepLimit = c.keep;
            QCoreApplication::processEvents();
            EXPECT_EQ(child<QSpinBox>(panel, "spinBox_nDataKeep")->value(), c.keep);
        }
        else
            child<QSpinBox>(panel, "spinBox_nDataKeep")->setValue(c.keep);
        child<QSpinBox>(panel, "spinBox_framesInMemory")->setValue(c.framesInMemory);
        child<QGroupBox>(panel, "groupBox_liveStreamRecording")->setChecked(false);
        LogCapture log;
        std::vector<Data*> recordings;
        for (size_t r = 0; r < c.saving.size(); ++r)
        {
            child<QGroupBox>(panel, "groupBox_saveSweeps")->setChecked(c.saving[r]);
            click(panel, "pushButton_startStop");
            emitImages(image, static_cast<int>(r) + 1);
            const std::vector<Data*> before = window->dataModel().items();
            click(panel, "pushButton_startStop");
            ASSERT_TRUE(savesEnded());
            Data* added = nullptr;
            for (Data* item : window->dataModel().items())
                if (std::find(before.begin(), before.end(), item) == before.end())
                    added = item;
            recordings.push_back(added);
        }
        std::vector<Data*> expected;
        for (int i : c.kept)
            expected.push_back(recordings[static_cast<size_t>(i)]);
        EXPECT_EQ(window->dataModel().items(), expected);
        EXPECT_EQ(log.count(1, category, "Data deleted by Controller!"), c.deletedLines);
        EXPECT_EQ(log.count(1, category, "Encountered SharedImageSet without images. Not adding to the data model."),
                  0);
    }
}

TEST_F(StreamRecorderControllerTest, TheSelectionSurvivesAHandOverLessTheRemovedRecordings)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QGroupBox>(panel, "groupBox_saveSweeps")->setChecked(true);
    child<QGroupBox>(panel, "groupBox_liveStreamRecording")->setChecked(false);
    click(panel, "pushButton_startStop");
    emitImages(image, 2);
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(savesEnded());
    ASSERT_EQ(modelSize(), 1u);
    Data* first = window->dataModel().items()[0];
    window->selectData(DataList{&image, first});
    click(panel, "pushButton_startStop");
    emitImages(image, 2);
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(savesEnded());
    EXPECT_EQ(window->selectedData().size(), 1u);
    EXPECT_EQ(window->selectedData()[0], &image);
}

namespace
{
    // The main instrument "btn" of the tracking stream, whose status carries its button.
    class InstrumentButtonTest : public StreamRecorderControllerTest
    {
    protected:
        void SetUp() override
        {
            StreamRecorderControllerTest::SetUp();
            tracking.store().create(TrackerID("btn", "m", "button"), true);
            tracking.store().setMainById("btn");
        }

        // Emits one frame per status from a thread of its own, holding `holdMs` before the last one; returns
        // how long the hold really was.
        int64_t press(const std::vector<int32_t>& statuses, int holdMs, const std::string& id = "btn")
        {
            int64_t held = 0;
            std::thread worker([&] {
                for (size_t i = 0; i < statuses.size(); ++i)
                {
                    auto start = std::chrono::steady_clock::now();
                    if (i + 1 == statuses.size() && holdMs > 0)
                    {
                        // The user holds the button; this is the hold, not a synchronisation.
                        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                        held = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                    }
                    tracking.signalStreamData.emitSignal(trackingFrame(tracking, id, statuses[i]));
                }
            });
            worker.join();
            // Runs the onStartStop a release may have queued.
            QCoreApplication::processEvents();
            return held;
        }
    };
}

TEST_F(InstrumentButtonTest, AShortPressTogglesAtItsRelease)
{
    auto [alg, panel] = open({&tracking});
    ASSERT_NE(panel, nullptr);
    const int64_t held = press({0, 1, 0}, 300);
    // On a machine so loaded that the hold lasted 500 ms, the press counts as long; the rule still holds.
    EXPECT_EQ(alg->isRecording(), held < 500) << "held " << held << " ms";
    alg->stop();
}

TEST_F(InstrumentButtonTest, LongPressesStrayReleasesAndMissingInstrumentsDoNothing)
{
    struct Case
    {
        const char* name;
        std::vector<int32_t> statuses;
        int holdMs;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"held 600 ms", {0, 1, 0}, 600, "btn"},
        {"release without press", {1, 0}, 0, "btn"},
        {"first frame only becomes the previous one", {0, 1}, 0, "btn"},
        {"main instrument missing", {0, 1, 0}, 0, "other"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        window = std::make_unique<MainWindowBase>();
        auto [alg, panel] = open({&tracking});
        ASSERT_NE(panel, nullptr);
        press(c.statuses, c.holdMs, c.id);
        EXPECT_FALSE(alg->isRecording());
    }
}

TEST_F(StreamRecorderControllerTest, AnInstrumentAddedOnAWorkerRefillsTheChooser)
{
    tracking.store().create(TrackerID("trk-1", "m", "one"), true);
    auto [alg, panel] = open({&tracking});
    ASSERT_NE(panel, nullptr);
    auto* chooser = child<QComboBox>(panel, "comboBoxTrackingInstrument");
    EXPECT_EQ(chooser->count(), 1);
    std::thread worker([&] { tracking.emitSignals(tracking.store().create(TrackerID("trk-2", "m", "two"), true)); });
    worker.join();
    EXPECT_TRUE(eventually([&] { return chooser->count() == 2; }));
}

TEST_F(StreamRecorderControllerTest, DestructionWhileRecordingStopsTheRecording)
{
    auto [alg, placed] = open({&image, &tracking});
    ASSERT_NE(placed, nullptr);
    // A second panel on the same algorithm, owned here, so that the algorithm outlives it.
    for (bool withProgress : {true, false})
    {
        SCOPED_TRACE(withProgress ? "with a progress display" : "without a progress display");
        if (!withProgress)
            window->setProgress(nullptr);
        auto panel = std::make_unique<StreamRecorderController>(alg);
        panel->setMainWindow(window.get());
        panel->init();
        click(panel.get(), "pushButton_startStop");
        emitImages(image, 3);
        ASSERT_TRUE(alg->isRecording());
        panel.reset();
        EXPECT_FALSE(alg->isRecording());
        if (withProgress)
        {
            EXPECT_TRUE(window->progress()->shownIndicators().empty());
        }
        alg->takeOutput();
    }
}

namespace
{
    // Lets the test start a save of its own on the algorithm's exporter.
    class SavingRecorder : public StreamRecorderAlgorithm
    {
    public:
        using StreamRecorderAlgorithm::StreamRecorderAlgorithm;
        using StreamRecorderAlgorithm::saveRecordedDataAsync;
    };
}

TEST_F(StreamRecorderControllerTest, DeletingARecordingWhoseSaveRunsWaitsForTheSaveThenForgetsIt)
{
    auto* alg = static_cast<SavingRecorder*>(
        window->addAlgorithm(std::make_unique<SavingRecorder>(std::vector<Stream*>{&image})));
    alg->setSavePath(saves.path());
    alg->setSaveRecordingsAsync(true);
    auto* panel = static_cast<StreamRecorderController*>(
        window->addController(std::make_unique<StreamRecorderController>(alg)));
    panel->init();
    child<QGroupBox>(panel, "groupBox_liveStreamRecording")->setChecked(false);
    child<QGroupBox>(panel, "groupBox_saveSweeps")->setChecked(true);
    click(panel, "pushButton_startStop");
    emitImages(image, 2);
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(savesEnded());
    ASSERT_EQ(modelSize(), 1u);
    Data* recording = window->dataModel().items()[0];

    // A second save of the added recording, held by the exporter until the GUI has waited twice.
    LogCapture log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    BackgroundExporter::setNextSaveHook([released](const std::string&) {
        released.wait_for(std::chrono::seconds(20));
        return std::string();
    });
    std::future<void> saved = alg->saveRecordedDataAsync(DataList{recording}, {saves.file("again.vlo")});
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (log.count(2, category, "Waiting for saving task to be complete...") < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        release.set_value();
    });
    std::unique_ptr<Data> removed = window->dataModel().remove(recording);
    releaser.join();
    ASSERT_NE(removed, nullptr);
    EXPECT_GE(log.count(2, category, "Waiting for saving task to be complete..."), 2);
    EXPECT_FALSE(alg->isDataBeingSaved(recording));
    EXPECT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    removed.reset();

    // Forgotten: the keep rule of the next recording has nothing old to remove.
    click(panel, "pushButton_startStop");
    emitImages(image, 2);
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(savesEnded());
    EXPECT_EQ(modelSize(), 1u);
    EXPECT_EQ(log.count(1, category, "Data deleted by Controller!"), 0);
}

TEST_F(StreamRecorderControllerTest, DestructionWithLiveExportWaitsForTheExportTasks)
{
    auto [alg, placed] = open({&image});
    ASSERT_NE(placed, nullptr);
    alg->setSaveToFile(true);
    alg->setLiveStreamRecording(true);
    auto panel = std::make_unique<StreamRecorderController>(alg);
    panel->setMainWindow(window.get());
    panel->init();
    click(panel.get(), "pushButton_startStop");
    emitImages(image, 40);
    ASSERT_TRUE(alg->isRecording());
    panel.reset();
    EXPECT_FALSE(alg->isRecording());
    EXPECT_FALSE(alg->imageRecorder(0)->exportTasksRunning()) << "the panel went before the export ended";
    EXPECT_TRUE(window->progress()->shownIndicators().empty());
    for (const std::string& text : window->progress()->indicatorHistory())
        EXPECT_EQ(text, "Waiting for export tasks to complete...");
    alg->takeOutput();
}

// Limit restarts run on a stream thread every few frames while the panel goes: no notification may reach a
// destroyed panel (run under both sanitizers).
TEST_F(StreamRecorderControllerTest, DestroyingThePanelDuringRestartsOnAStreamThread)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QCheckBox>(panel, "frameLimitCheckBox")->setChecked(true);
    child<QSpinBox>(panel, "frameLimitSpinBox")->setValue(3);
    child<QCheckBox>(panel, "checkBox_restartAfterStop")->setChecked(true);
    click(panel, "pushButton_startStop");
    std::atomic<bool> done{false};
    std::atomic<int> emitted{0};
    std::thread worker([&] {
        uint32_t n = 0;
        while (!done)
        {
            image.emitFrame(numberedFrame(image, n++));
            emitted = static_cast<int>(n);
        }
    });
    EXPECT_TRUE(eventually([&] { return emitted.load() > 30; }));
    window->closeAlgorithm(alg, false);
    EXPECT_TRUE(eventually([&] { return window->controllers().empty() && emitted.load() > 60; }));
    done = true;
    worker.join();
}

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers slow every step several times; a frozen window still shows as the whole hold.
    constexpr int kLongestGuiGapMs = 500;
    constexpr int kHoldMs = 2000;
#else
    constexpr int kLongestGuiGapMs = 100;
    constexpr int kHoldMs = 600;
#endif

    // How long the GUI thread was away at most, from construction until longest() is read: a timer that should
    // fire every 5 ms notes the gaps between its firings.
    class GuiGapProbe
    {
    public:
        GuiGapProbe()
        {
            m_timer.setInterval(5);
            QObject::connect(&m_timer, &QTimer::timeout, [this] {
                const qint64 now = m_clock.elapsed();
                m_longest = std::max(m_longest, now - m_last);
                m_last = now;
            });
            m_clock.start();
            m_timer.start();
        }
        qint64 longest()
        {
            m_timer.stop();
            return std::max(m_longest, m_clock.elapsed() - m_last);
        }

    private:
        QTimer m_timer;
        QElapsedTimer m_clock;
        qint64 m_last = 0;
        qint64 m_longest = 0;
    };
}

// Before the fix the stop waited on the GUI thread for the whole save: seconds of a frozen window for a long
// recording, every timer firing in one burst afterwards.
TEST_F(StreamRecorderControllerTest, AStopDuringALongSaveKeepsTheWindowResponsiveAndHandsOverAfterwards)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QGroupBox>(panel, "groupBox_liveStreamRecording")->setChecked(false);
    child<QGroupBox>(panel, "groupBox_saveSweeps")->setChecked(true);
    auto* status = child<QLabel>(panel, "label_recordingStatus");
    click(panel, "pushButton_startStop");
    emitImages(image, 5);
    HeldSave held;
    GuiGapProbe probe;
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(held.waitStarted());
    EXPECT_EQ(child<QPushButton>(panel, "pushButton_startStop")->text(), "Record");
    EXPECT_EQ(modelSize(), 0u);
    EXPECT_FALSE(status->isHidden());
    EXPECT_TRUE(status->text().startsWith("Saving " + QString::fromStdString(saves.path()))) << status->text().toStdString();
    EXPECT_TRUE(status->text().endsWith(".vlo...")) << status->text().toStdString();
    ASSERT_EQ(window->progress()->shownIndicators().size(), 1u);
    EXPECT_EQ(window->progress()->shownIndicators()[0], status->text().toStdString());

    // The panel as context: a test that ends early leaves no timer behind that reaches for `held`.
    QTimer::singleShot(kHoldMs, panel, [&] { held.release(); });
    EXPECT_TRUE(eventually([&] { return modelSize() == 1; }, 20000));
    EXPECT_LT(probe.longest(), kLongestGuiGapMs);
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{5}));
    EXPECT_TRUE(status->isHidden());
    EXPECT_TRUE(window->progress()->shownIndicators().empty());
    const auto written = window->writtenFiles();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].path, alg->lastRecordedFile());
    EXPECT_EQ(written[0].by, alg);
    EXPECT_TRUE(window->failedFiles().empty());
}

// A failed save used to look like a saved one: nothing on the panel, and the keep rule could later remove the
// only copy from the data model. Then a held save that was written later stayed an unsaved one to the panel, so
// its keep count never removed it and its memory stayed taken. A held save is shown as held for as long as it is,
// kept while it is, and counts as saved once written: the keep count applies to it.
TEST_F(StreamRecorderControllerTest, AHeldSaveIsShownAndKeptWhileHeldAndCountsAsSavedOnceWritten)
{
    auto [alg, panel] = open({&image});
    ASSERT_NE(panel, nullptr);
    child<QGroupBox>(panel, "groupBox_liveStreamRecording")->setChecked(false);
    child<QGroupBox>(panel, "groupBox_saveSweeps")->setChecked(true);
    child<QSpinBox>(panel, "spinBox_nDataKeep")->setValue(1);
    auto* status = child<QLabel>(panel, "label_recordingStatus");
    FailingSaves failing("disk full");
    click(panel, "pushButton_startStop");
    emitImages(image, 3);
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(savesEnded());
    ASSERT_EQ(modelSize(), 1u);
    Data* first = window->dataModel().items()[0];
    EXPECT_FALSE(status->isHidden());
    EXPECT_TRUE(status->text().contains("failed: disk full")) << status->text().toStdString();
    EXPECT_TRUE(status->text().contains("3 frames are held")) << status->text().toStdString();
    // Held for another try, not given up: the report has no failure yet, and no file.
    EXPECT_TRUE(window->failedFiles().empty());
    EXPECT_TRUE(window->writtenFiles().empty());

    // The next recording's start does not hide a save still held.
    click(panel, "pushButton_startStop");
    EXPECT_TRUE(status->text().contains("3 frames are held")) << status->text().toStdString();
    emitImages(image, 2);
    click(panel, "pushButton_startStop");
    ASSERT_TRUE(savesEnded());
    // Keep count 1, both held: neither exists anywhere else, so both stay.
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{3, 2}));
    EXPECT_EQ(window->dataModel().items()[0], first);

    // Written while the recorder lives: both are saved recordings now, and the keep count leaves the newest.
    failing.release();
    EXPECT_TRUE(eventually([&] {
        return window->writtenFiles().size() == 2 && modelSize() == 1 && !status->text().contains("held in memory");
    }, 20000)) << window->writtenFiles().size() << " files, " << modelSize() << " recordings, "
               << status->text().toStdString();
    EXPECT_EQ(modelImageCounts(), (std::vector<int>{2}));
    EXPECT_TRUE(window->failedFiles().empty());
    for (const auto& file : window->writtenFiles())
    {
        EXPECT_EQ(file.by, alg);
        EXPECT_TRUE(std::filesystem::exists(file.path)) << file.path;
    }
    EXPECT_EQ(alg->heldSaveBytes(), 0u);
    alg->finishWriting();
    EXPECT_EQ(window->writtenFiles().size(), 2u);
}

// The panel goes, or its algorithm with it, while a save still reads the recording (run under both
// sanitizers): the data outlives the save, and the queued hand-over finds no panel.
TEST_F(StreamRecorderControllerTest, ClosingThePanelOrTheAlgorithmDuringASaveFreesNothingTheSaveReads)
{
    for (bool closeAlgorithm : {false, true})
    {
        SCOPED_TRACE(closeAlgorithm ? "the algorithm is closed" : "only the panel goes");
        window = std::make_unique<MainWindowBase>();
        auto [alg, placed] = open({&image});
        ASSERT_NE(placed, nullptr);
        alg->setSaveToFile(true);
        alg->setLiveStreamRecording(false);
        auto panel = std::make_unique<StreamRecorderController>(alg);
        panel->setMainWindow(window.get());
        panel->init();
        click(panel.get(), "pushButton_startStop");
        emitImages(image, 4);
        HeldSave held;
        click(panel.get(), "pushButton_startStop");
        ASSERT_TRUE(held.waitStarted());
        panel.reset();
        if (closeAlgorithm)
        {
            // The algorithm's end waits for the save, which a thread lets go of meanwhile; the pause only makes
            // it likely that the close begins first (either order must end cleanly).
            std::thread releaser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                held.release();
            });
            window->closeAlgorithm(alg, false);
            EXPECT_TRUE(eventually([&] { return window->algorithms().empty(); }));
            releaser.join();
            continue;
        }
        held.release();
        OwningDataList output = alg->takeOutput();
        QCoreApplication::processEvents();
        ASSERT_EQ(output.size(), 1u);
        auto* set = dynamic_cast<SharedImageSet*>(output[0]);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->size(), 4);
        EXPECT_EQ(modelSize(), 0u);
    }
}

VELTRANO_GUI_TEST_MAIN()

// A value of a recorder setting meets one verdict wherever it is typed: the job's --set (the algorithm's refusal),
// the generic settings panel, the recorder's own panel (a box takes it in its unit, without rounding it, and then
// the algorithm holds it), and a settings record (configure() holds it as typed, or sets it back).
TEST_F(StreamRecorderControllerTest, OneVerdictPerValueFromTheJobBothPanelsAndTheRecord)
{
    auto [alg, panel] = open({&image, &tracking});
    ASSERT_NE(panel, nullptr);
    struct Case
    {
        const char* key;
        const char* text;
        bool taken;
        const char* control;   // the recorder panel's control of the setting; null: none
        const char* checkBox;  // the limit's check box; null: none
        double scale;          // the control's unit: the setting times scale
        const char* baseline;  // a value taken, held before each case, other than `text`
    };
    const std::vector<Case> cases = {
        {"timeLimit", "0.05", true, "timeLimitDoubleSpinBox", "timeLimitCheckBox", 1.0, "2"},
        {"timeLimit", "3600", true, "timeLimitDoubleSpinBox", "timeLimitCheckBox", 1.0, "2"},
        {"timeLimit", "3600.5", false, "timeLimitDoubleSpinBox", "timeLimitCheckBox", 1.0, "2"},
        {"timeLimit", "-1", false, "timeLimitDoubleSpinBox", "timeLimitCheckBox", 1.0, "2"},
        {"timeLimit", "nan", false, "timeLimitDoubleSpinBox", "timeLimitCheckBox", 1.0, "2"},
        {"systemMemLimit", "0.5", true, "memoryLimitDoubleSpinBox", "memoryLimitCheckBox", 100.0, "0.9"},
        {"systemMemLimit", "1", true, "memoryLimitDoubleSpinBox", "memoryLimitCheckBox", 100.0, "0.9"},
        {"systemMemLimit", "1.5", false, "memoryLimitDoubleSpinBox", "memoryLimitCheckBox", 100.0, "0.9"},
        {"systemMemLimit", "-0.1", false, "memoryLimitDoubleSpinBox", "memoryLimitCheckBox", 100.0, "0.9"},
        {"imageSamplesLimit", "9999", true, "frameLimitSpinBox", "frameLimitCheckBox", 1.0, "5"},
        {"imageSamplesLimit", "10000", false, "frameLimitSpinBox", "frameLimitCheckBox", 1.0, "5"},
        {"imageSamplesLimit", "2.5", false, "frameLimitSpinBox", "frameLimitCheckBox", 1.0, "5"},
        {"imageSamplesLimit", "text", false, "frameLimitSpinBox", "frameLimitCheckBox", 1.0, "5"},
        {"trackingSamplesLimit", "20", true, "trackingLimitSpinBox", "trackingLimitCheckBox", 1.0, "5"},
        {"trackingSamplesLimit", "-1", false, "trackingLimitSpinBox", "trackingLimitCheckBox", 1.0, "5"},
        {"recordedBytesLimit", "3145728", true, "fileSizeLimitSpinBox", "fileSizeLimitCheckBox", 1.0 / 1048576, "1048576"},
        {"recordedBytesLimit", "274877906944", true, "fileSizeLimitSpinBox", "fileSizeLimitCheckBox", 1.0 / 1048576,
         "1048576"},
        {"recordedBytesLimit", "274877906945", false, "fileSizeLimitSpinBox", "fileSizeLimitCheckBox", 1.0 / 1048576,
         "1048576"},
        {"keepMinimalFramesOnStreamRecording", "-1", true, "spinBox_framesInMemory", nullptr, 1.0, "7"},
        {"keepMinimalFramesOnStreamRecording", "100000", true, "spinBox_framesInMemory", nullptr, 1.0, "7"},
        {"keepMinimalFramesOnStreamRecording", "-2", false, "spinBox_framesInMemory", nullptr, 1.0, "7"},
        {"keepMinimalFramesOnStreamRecording", "100001", false, "spinBox_framesInMemory", nullptr, 1.0, "7"},
        {"numberOfDataToKeepLimit", "99", true, "spinBox_nDataKeep", nullptr, 1.0, "3"},
        {"numberOfDataToKeepLimit", "100", false, "spinBox_nDataKeep", nullptr, 1.0, "3"},
        {"numberOfDataToKeepLimit", "-2", false, "spinBox_nDataKeep", nullptr, 1.0, "3"},
        {"dataCombinationMode", "3", true, "comboBoxCombinationMode", nullptr, 1.0, "1"},
        {"dataCombinationMode", "4", false, "comboBoxCombinationMode", nullptr, 1.0, "1"},
        {"dataCombinationMode", "-1", false, "comboBoxCombinationMode", nullptr, 1.0, "1"},
        {"captureMode", "1", true, "comboBoxCaptureMode", nullptr, 1.0, "0"},
        {"captureMode", "2", false, "comboBoxCaptureMode", nullptr, 1.0, "0"},
        {"trackingQualityThreshold", "1", true, nullptr, nullptr, 1.0, "0.5"},
        {"trackingQualityThreshold", "1.01", false, nullptr, nullptr, 1.0, "0.5"},
    };
    // What the algorithm holds of `key`, as a number (a cleared kept count as none).
    const auto held = [&](const std::string& key) -> std::optional<double> {
        Properties record;
        alg->configuration(&record);
        double number = 0.0;
        if (!record.param(key, number))
            return std::nullopt;
        return number;
    };
    // The panel shows what the record set once the event loop has run.
    const auto configureText = [&](const std::string& key, const std::string& text) {
        Properties record;
        record.setParam(key, text);
        alg->configure(&record);
        QCoreApplication::processEvents();
    };
    const auto sameNumber = [](std::optional<double> a, double b) {
        return a && std::abs(*a - b) <= 1e-12 * std::max(1.0, std::abs(b));
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // The typed number; none for text and NaN.
        const std::optional<double> typed = [&]() -> std::optional<double> {
            try
            {
                size_t used = 0;
                const double number = std::stod(c.text, &used);
                if (used == std::strlen(c.text) && !std::isnan(number))
                    return number;
            }
            catch (const std::exception&)
            {
            }
            return std::nullopt;
        }();

        // The job's --set.
        Properties given;
        given.setParam(c.key, std::string(c.text));
        EXPECT_EQ(!alg->refusal(given).has_value(), c.taken) << alg->refusal(given).value_or("taken");

        // A settings record.
        configureText(c.key, c.baseline);
        configureText(c.key, c.text);
        EXPECT_EQ(typed && sameNumber(held(c.key), *typed), c.taken);

        // The generic settings panel: a line edit per number, a choice per enumeration.
        configureText(c.key, c.baseline);
        Properties shown;
        alg->configuration(&shown);
        PropertiesWidget generic;
        generic.updateControls(shown);
        if (auto* edit = generic.findChild<QLineEdit*>(QString::fromLatin1(c.key)))
        {
            edit->setText(QString::fromLatin1(c.text));
            Q_EMIT edit->editingFinished();
            EXPECT_EQ(generic.refusal().empty(), c.taken) << generic.refusal();
        }
        else if (auto* combo = generic.findChild<QComboBox*>(QString::fromLatin1(c.key)))
            EXPECT_EQ(typed && combo->findData(QString::fromLatin1(c.text)) >= 0, c.taken);
        else
            ADD_FAILURE() << "no control in the generic panel";

        // The recorder's panel: the control takes the value in its unit, as it is, and the algorithm holds it.
        if (!c.control)
            continue;
        QWidget* control = child<QWidget>(panel, c.control);
        const double inUnit = typed ? *typed * c.scale : 0.0;
        if (!qobject_cast<QComboBox*>(control))
        {
            // --ui types the value in the box's unit and is judged by the declaration of what the setting gets.
            EXPECT_EQ(SettingBox::key(*control), c.key);
            EXPECT_EQ(SettingBox::scale(*control), c.scale);
            const std::string typedInUnit = typed ? ValueCheck::numberText(inUnit) : std::string(c.text);
            if (typed)
            {
                EXPECT_TRUE(sameNumber(std::stod(SettingBox::declaredValue(*control, typedInUnit)), *typed));
            }
            Properties schema;
            alg->declaration(&schema);
            const std::optional<std::string> ui = SettingBox::refusal(*control, typedInUnit, schema, Properties());
            EXPECT_EQ(!ui.has_value(), c.taken) << "--ui " << typedInUnit << ": " << ui.value_or("taken");
            if (ui)
            {
                EXPECT_EQ(*ui, alg->refusal(given).value_or("")) << "the line --set gives";
            }
        }
        bool holds = false;
        if (auto* spin = qobject_cast<QSpinBox*>(control))
            holds = typed && inUnit == std::floor(inUnit) && inUnit >= spin->minimum() && inUnit <= spin->maximum();
        else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(control))
            holds = typed && inUnit >= dspin->minimum() && inUnit <= dspin->maximum() &&
                    QString::number(inUnit, 'f', dspin->decimals()).toDouble() == inUnit;
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            holds = typed && inUnit == std::floor(inUnit) && inUnit >= 0 && inUnit < combo->count();
        EXPECT_EQ(holds, c.taken) << "the panel's control";
        if (!holds)
            continue;
        if (c.checkBox)
            child<QCheckBox>(panel, c.checkBox)->setChecked(true);
        if (auto* spin = qobject_cast<QSpinBox*>(control))
            spin->setValue(static_cast<int>(inUnit));
        else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(control))
            dspin->setValue(inUnit);
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            combo->setCurrentIndex(static_cast<int>(inUnit));
        EXPECT_TRUE(sameNumber(held(c.key), *typed)) << "the panel wrote " << held(c.key).value_or(-99);
    }
}

// A value the form's boxes could not hold before (below the time box's tenth of a second, finer than it, below
// its one per cent of memory) or set after the panel was shown stays through changes of other controls and a
// recording started and stopped from the panel.
TEST_F(StreamRecorderControllerTest, TypedValuesStayThroughUnrelatedChangesAndAStart)
{
    auto [alg, panel] = open({&image}, [](StreamRecorderAlgorithm& a) {
        a.setLimits(0.0505, 0.005, 0, 0, 1000);
        a.setSaveStreamingFramesKeptInMemory(3);
    });
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(child<QCheckBox>(panel, "timeLimitCheckBox")->isChecked());
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "memoryLimitDoubleSpinBox")->value(), 0.5);
    // Set once the panel shows, as a job's --set after --run.
    Properties later;
    later.setParam("imageSamplesLimit", 7000);
    later.setParam("numberOfDataToKeepLimit", 0);
    alg->configure(&later);

    const auto unchanged = [&] {
        EXPECT_EQ(alg->timeLimit(), 0.0505);
        EXPECT_EQ(alg->systemMemLimit(), 0.005);
        EXPECT_EQ(alg->recordedBytesLimit(), 1000u);
        EXPECT_EQ(alg->imageSamplesLimit(), 7000);
        EXPECT_EQ(alg->saveStreamingFramesKeptInMemory(), 3);
        EXPECT_EQ(alg->numberOfDataToKeepLimit.value(), std::optional<int>(0));
    };
    child<QCheckBox>(panel, "checkBoxBothTimestamps")->toggle();
    child<QComboBox>(panel, "comboBoxCaptureMode")->setCurrentIndex(1);
    child<QCheckBox>(panel, "checkBox_restartAfterStop")->toggle();
    child<QLineEdit>(panel, "lineEdit_saveDirectory")->setText(QString::fromStdString(saves.path()));
    EXPECT_TRUE(alg->recordBothTimestamps());
    EXPECT_EQ(alg->captureMode(), StreamRecorder::CaptureOnRequest);
    unchanged();

    click(panel, "pushButton_startStop");
    EXPECT_TRUE(alg->isRecording());
    unchanged();
    click(panel, "pushButton_startStop");
    EXPECT_FALSE(alg->isRecording());
    unchanged();

    // The user's own change of a limit writes that limit alone.
    child<QDoubleSpinBox>(panel, "timeLimitDoubleSpinBox")->setValue(2.0);
    EXPECT_EQ(alg->timeLimit(), 2.0);
    EXPECT_EQ(alg->systemMemLimit(), 0.005);
    EXPECT_EQ(alg->recordedBytesLimit(), 1000u);
}
