/*
 * Runs the panel of one stream recorder: it shows the algorithm's settings, writes the user's
 * edits back, starts and stops recordings, and moves finished ones into the application's data
 * model. One table ties each control to its record key and its write; init shows the settings
 * first and connects the writes last. Events from stream and recorder threads are queued to the
 * GUI thread. A finished output goes from passData through the save watch to handOver, which
 * applies the keep count. The list of added data and the last tracking frame are the state these
 * steps share; the frame has its own mutex.
 */
#include "Stream/recording/StreamRecorderController.h"

#include "ui_StreamRecorderController.h"

#include "Host/config/ParameterBase.h"
#include "Host/core/ByteSize.h"
#include "Host/core/Log.h"
#include "Host/core/Platform.h"
#include "Host/core/Progress.h"
#include "Host/data/OwningDataList.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/image/SharedImageSet.h"
#include "Host/tracking/TrackerID.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "Stream/recording/RecorderPanels_p.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "Stream/recording/TrackingStreamRecorder.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QSignalBlocker>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "Stream.StreamRecorderController";

        // Wall clock time in whole milliseconds, the rest cut off: 1,500,999 microseconds give
        // 1500. The clock can be set back between two calls, so a difference of two results may be
        // negative; processTrackingTargetButtons has to cope with that.
        int64_t nowMs()
        {
            using namespace std::chrono;
            return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
        }


        // A limit's check box and box, where what they would write is not the algorithm's `limit`: the check box
        // set when there is a limit, the box showing it (`shown`, in the box's unit).
        template <typename Box>
        void showLimit(QCheckBox* check, Box* box, double scale, double limit, double shown, bool all)
        {
            // What the field's write would compute from the two widgets now. Comparing this, and
            // not the shown number, leaves a box alone while its check box is cleared and the
            // limit is 0, whatever number it holds; `all` overrides that for the first showing.
            const double written = check->isChecked() ? box->value() / scale : 0.0;
            if (written == limit && !all)
                return;
            // Blocks the check box only, until the function returns. Without it the toggle would
            // run the field's write while the box still holds its old number, and that number
            // would become the limit.
            const QSignalBlocker block(check);
            check->setChecked(limit > 0);
            // Converting a double beyond the int range is undefined, so the value is clamped
            // first. A byte limit of 2^53 at one box unit per 1048576 bytes is 8589934592 units
            // and shows as 2147483647.
            if constexpr (std::is_same_v<Box, QSpinBox>)
                SettingBox::show(box, static_cast<int>(std::clamp<double>(shown, std::numeric_limits<int>::min(),
                                                                           std::numeric_limits<int>::max())));
            else
                SettingBox::show(box, shown);
        }

        // Sets what `get` reads to `value` when it differs, without signals: a text being typed stays.
        template <typename Widget, typename Get, typename Set, typename Value>
        void showIfOther(Widget* widget, Get get, Set set, const Value& value)
        {
            // An equal value returns before the setter, since setting a line edit's text moves its
            // cursor even when the text is the same. As the set is silent, slots that follow the
            // widget don't run either: a caller with dependent widgets must update them itself, as
            // showSettings does for the restart check box.
            if ((widget->*get)() == value)
                return;
            const QSignalBlocker block(widget);
            (widget->*set)(value);
        }

        template <typename Widget, typename Set, typename Value>
        void showSilently(Widget* widget, Set set, const Value& value)
        {
            const QSignalBlocker block(widget);
            (widget->*set)(value);
        }

        // Selects the choice `key` when another one is selected, silently; whether it did.
        bool showChoice(QComboBox* box, int key)
        {
            // Choices are identified by their key as decimal text, so mode 1 is compared as "1".
            // The result lets the caller run what the silenced change signal would have run.
            if (SettingBox::choice(*box) == std::to_string(key))
                return false;
            SettingBox::show(box, std::to_string(key));
            return true;
        }

        // The whole-number key of the chooser's choice; `otherwise` when it holds none.
        int chosen(const QComboBox& box, int otherwise)
        {
            // toInt gives 0 when it fails, and 0 is a real key (Individual among the combination
            // modes). Without the flag a chooser without a choice would switch the mode; with it
            // the callers pass the algorithm's present mode and write back what is already set.
            bool ok = false;
            const int key = QString::fromStdString(SettingBox::choice(box)).toInt(&ok);
            return ok ? key : otherwise;
        }

        // True for an empty list as well, so a panel over no streams is laid out like one for
        // images, the first kind init asks for. The template parameter hides the class Stream,
        // hence the qualified name in the argument.
        template <typename Stream>
        bool allOfKind(const std::vector<Veltrano::Stream*>& streams)
        {
            return std::all_of(streams.begin(), streams.end(),
                               [](Veltrano::Stream* s) { return dynamic_cast<Stream*>(s) != nullptr; });
        }
    }

    // Builds the form, the field table and the save watch, in that order, since the table points
    // at widgets that setupUi creates. No control writes to the algorithm yet: init connects them
    // after the settings are shown. Without an algorithm the constructor ends early, but the save
    // watch exists by then, because updateStatus uses it unconditionally.
    StreamRecorderController::StreamRecorderController(StreamRecorderAlgorithm* algorithm)
        : QWidget(nullptr), AlgorithmController(algorithm), m_ui(std::make_unique<Ui_StreamRecorderController>()),
          m_algorithm(algorithm)
    {
        m_ui->setupUi(this);
        m_ui->label_recordingStatus->hide();
        makeFields();
        // Each control bound to the key it edits in the algorithm's record, as the one table of the form names it:
        // the boxes take their declared ranges in their units, the mode choosers the declared choices.
        Properties schema;
        if (m_algorithm)
            m_algorithm->declaration(&schema);
        for (const Field& field : m_fields)
        {
            // A control without a key has no declared range to take, but it is watched all the
            // same: updateAlgorithm asks each field, keyed or not, whether the user edited it.
            if (field.key)
                SettingBox::bind(field.control, schema, field.key);
            else
                SettingBox::watch(field.control);
        }
        // The first function receives an output whose saves have ended, together with how they
        // ended. The second gives an output back to the algorithm, where it is pending again, so a
        // recording is not lost when this panel cannot wait for its saves.
        m_saves = std::make_unique<RecorderPanels::SaveWatch>(
            [this](OwningDataList output, const RecorderPanels::Saved& saved) { handOver(std::move(output), saved); },
            [this](RecorderPanels::SaveWatch::Output output) {
                if (m_algorithm)
                    m_algorithm->keepOutput(std::move(output));
            });
        if (!m_algorithm)
            return;
        for (Stream* stream : m_algorithm->recordedStreams())
            if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
                tracking->signalInstrumentsChanged.connect(this, [this] {
                    // The signal may come from a stream's thread, while widgets may only be
                    // touched on the GUI thread, so the call is queued. The method is found by its
                    // name at run time: renaming it still compiles, but the call would then fail.
                    QMetaObject::invokeMethod(this, "updateTrackingInstrumentsCombobox", Qt::QueuedConnection);
                });
        // Only the first tracking stream is watched for the instrument's button. The recorder is
        // asked for first because trackingStream throws std::range_error when there is no such
        // stream.
        if (m_algorithm->trackingRecorder(0))
            m_algorithm->trackingStream(0)->signalStreamData.connect(
                this, [this](std::shared_ptr<const StreamData> frame) { onStreamData(std::move(frame)); });
    }

    StreamRecorderController::~StreamRecorderController()
    {
        // No stream or recorder thread may call in from here on: the connections end, waiting for a running
        // call, before anything is torn down.
        disconnectAll();
        if (m_algorithm)
        {
            // The recording must have ended before the exports are asked about: while it runs, new
            // frames could still add export tasks and the wait below would have no fixed end.
            m_algorithm->stop();
            // The loop counts all recorders, tracking ones included, but asks for image recorders
            // by index. With two image recorders and one tracking recorder the index runs to 2,
            // where there is no image recorder, hence the null test.
            auto exportsRunning = [this] {
                for (int i = 0; i < m_algorithm->numRecorders(); ++i)
                    if (ImageStreamRecorder* recorder = m_algorithm->imageRecorder(i))
                        if (recorder->exportTasksRunning())
                            return true;
                return false;
            };
            Progress* progress = mainWindow() ? mainWindow()->progress() : nullptr;
            // The wait needs a main window to show its progress in; without one, or with no export
            // running, the destructor goes straight on.
            if (progress && exportsRunning())
            {
                // The live export files are finished on the recorders' task pools; the GUI stays responsive
                // (no user input) until they are.
                Progress::Task busy = progress->addBusyIndicator("Waiting for export tasks to complete...");
                while (exportsRunning())
                {
                    // Excluding user input keeps a click from re-entering a panel that is being
                    // destroyed, but queued calls and repaints are still delivered here. The short
                    // sleep keeps the loop from taking a whole processor core while the exports
                    // run.
                    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        }
        std::lock_guard<std::recursive_mutex> lock(m_trackingMutex);
        m_lastTrackingData.reset();
    }

    // Prepares the panel for use, and the order matters: the settings are shown, then the controls
    // are marked as unedited, then their writes are connected. Connecting earlier would let the
    // form's initial values overwrite the algorithm's settings. To be called once, since a second
    // call would connect each write again.
    void StreamRecorderController::init()
    {
        Ui_StreamRecorderController& ui = *m_ui;
        // m_addedData holds plain pointers to objects the data model owns. This connection takes
        // an entry out before its object goes; without it the keep rule could later ask the model
        // to remove an object that no longer exists.
        if (mainWindow())
            connect(&mainWindow()->dataModel(), &DataModel::dataAboutToBeRemoved, this,
                    &StreamRecorderController::onDataDeleting);
        connect(ui.pushButton_saveDir, &QPushButton::clicked, this, &StreamRecorderController::onSaveDirClicked);
        connect(ui.pushButton_startStop, &QPushButton::clicked, this, &StreamRecorderController::onStartStop);
        connect(ui.pushButtonCaptureNextSample, &QPushButton::clicked, this,
                &StreamRecorderController::onCaptureNextSample);
        ui.groupBox_stopOnImageSizeChanged->hide();
        // This chooser gets a second slot further down, the field's write that sets the mode. Qt
        // runs slots in the order of their connection, so this one runs while the algorithm still
        // holds the old mode.
        connect(ui.comboBoxCaptureMode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &StreamRecorderController::onCaptureModeChanged);
        connect(ui.spinBox_framesInMemory, QOverload<int>::of(&QSpinBox::valueChanged), this,
                &StreamRecorderController::onKeepMinFramesOnMemoryChanged);

        ui.counterFrames->setText("0");
        ui.counterTrackingData->setText("0");
        ui.counterMemory->setText("0.00%");
        ui.counterFileSize->setText("0.0 MB");
        ui.counterTime->setText("0.00 s");
        if (!m_algorithm)
            return;
        StreamRecorderAlgorithm& alg = *m_algorithm;

        // Qt shows this text in place of the number when the box stands at its minimum. The
        // minimum therefore has to stay the -1 that showFramesInMemory treats apart.
        ui.spinBox_framesInMemory->setSpecialValueText("all");
        updateTrackingInstrumentsCombobox();
        showSettings(true);
        // showSettings calls this only when it had to change the choice. If the form already
        // starts with the algorithm's mode, nothing has set the capture button's visibility yet.
        // The suffix text and the restart check box below are set directly for the same reason.
        onCaptureModeChanged();
        const bool onRequest = alg.captureMode() == StreamRecorder::CaptureOnRequest;
        ui.pushButtonCaptureNextSample->setEnabled(alg.isRecording() && onRequest);
        showFramesInMemory(alg.saveStreamingFramesKeptInMemory());
        ui.checkbox_restartNewImageSize->setEnabled(ui.groupBox_stopOnImageSizeChanged->isChecked());
        // The flag belongs to the recorder and is not a parameter of the algorithm, so
        // showSettings does not cover it and it is read here once.
        if (TrackingStreamRecorder* tracking = alg.trackingRecorder(0))
            showSilently(ui.checkBoxAllInstruments, &QCheckBox::setChecked, tracking->recordAllInstruments());

        // A minimum width of one and a half times a long value keeps the layout still while the
        // numbers grow: a text 70 pixels wide gives 105. The font of one counter is measured for
        // all five.
        const int width = static_cast<int>(QFontMetrics(ui.counterFrames->font()).horizontalAdvance("9999.99 GB") * 1.5);
        for (QLabel* counter :
             {ui.counterFrames, ui.counterTrackingData, ui.counterMemory, ui.counterTime, ui.counterFileSize})
            counter->setMinimumWidth(width);

        const std::vector<Stream*> streams = alg.recordedStreams();
        if (allOfKind<ImageStream>(streams))
        {
            for (QWidget* w : std::initializer_list<QWidget*>{
                     ui.trackingCounterLabel, ui.counterTrackingData, ui.trackingLimitCheckBox,
                     ui.trackingLimitSpinBox, ui.trackingInstrumentLabel, ui.comboBoxTrackingInstrument,
                     ui.checkBoxAllInstruments})
                w->hide();
            // The check box's write is connected only further down, so clearing it here for a
            // pixel type that cannot be compressed changes what the form shows and not the
            // setting.
            const bool compress = alg.isCompressSupported();
            ui.checkBox_compress->setEnabled(compress);
            ui.checkBox_compress->setToolTip(compress
                                                 ? tr("Enable FFV1 compression for saved images")
                                                 : tr("Compression not available: stream pixel type is not unsigned char"));
            ui.checkBox_compress->setChecked(compress && alg.compressSave());
            ui.combinationModeLabel->hide();
            ui.comboBoxCombinationMode->hide();
        }
        else if (allOfKind<TrackingStream>(streams))
        {
            for (QWidget* w : std::initializer_list<QWidget*>{
                     ui.frameCounterLabel, ui.counterFrames, ui.frameLimitCheckBox, ui.frameLimitSpinBox,
                     ui.checkBox_compress, ui.groupBox_liveStreamRecording, ui.groupBox_stopOnImageSizeChanged,
                     ui.combinationModeLabel, ui.comboBoxCombinationMode})
                w->hide();
        }

        // Last: showing the settings above wrote nothing back, and marked no control as the user's edit.
        for (const Field& field : m_fields)
            SettingBox::taken(field.control);
        // From here on a change of a control reaches the algorithm at once. Whatever sets a widget
        // afterwards without blocking its signals is taken as the user's change.
        connectAllChildWidgetsToUpdateAlgorithm(this);
        // A setting changed elsewhere (a job's --set, a settings record, the generic panel) shows here too, so that
        // the form never holds an old value the user would take for the algorithm's. Its setter's thread only
        // queues the refresh.
        for (ParameterBase* parameter : alg.parameters())
            parameter->signalValueChanged.connect(this, [this] {
                // A write from this form comes back here as well, but by then the control equals
                // its setting and showSettings leaves it alone, so no loop arises. Several changes
                // in a row queue several refreshes, of which the later ones find little or nothing
                // to do. With the panel as context, calls still queued when it is destroyed are
                // dropped.
                QMetaObject::invokeMethod(this, [this] { showSettings(false); }, Qt::QueuedConnection);
            });
    }

    // Copies the algorithm's settings into the form, touching only controls that differ, so that a
    // refresh does not disturb what the user is typing. With `all` the limit boxes are set even
    // where the limit already matches. It must run on the GUI thread.
    void StreamRecorderController::showSettings(bool all)
    {
        if (!m_algorithm)
            return;
        Ui_StreamRecorderController& ui = *m_ui;
        const StreamRecorderAlgorithm& alg = *m_algorithm;
        // A limit of 0 is none: its check box is cleared and, when all is shown, its box shows the lowest value it
        // takes.
        showLimit(ui.frameLimitCheckBox, ui.frameLimitSpinBox, 1.0, alg.imageSamplesLimit(), alg.imageSamplesLimit(), all);
        showLimit(ui.trackingLimitCheckBox, ui.trackingLimitSpinBox, 1.0, alg.trackingSamplesLimit(),
                  alg.trackingSamplesLimit(), all);
        // The box shows the setting times its scale, and the field's write divides by the same
        // scale. With a scale of 100 a limit of 0.8 shows as 80 and is written as 80 / 100.
        const double memoryScale = SettingBox::scale(*ui.memoryLimitDoubleSpinBox);
        showLimit(ui.memoryLimitCheckBox, ui.memoryLimitDoubleSpinBox, memoryScale, alg.systemMemLimit(),
                  alg.systemMemLimit() * memoryScale, all);
        showLimit(ui.timeLimitCheckBox, ui.timeLimitDoubleSpinBox, 1.0, alg.timeLimit(), alg.timeLimit(), all);
        // Whole megabytes, rounded down.
        const double bytes = static_cast<double>(alg.recordedBytesLimit());
        const double fileSizeScale = SettingBox::scale(*ui.fileSizeLimitSpinBox);
        // A limit of 1,500,000 bytes is 1.43 MB and shows as 1. Read back that is 1,048,576, so
        // the comparison in showLimit fails at each refresh and the box is set to 1 again. This
        // has to stay silent, or showing the limit would lower it.
        showLimit(ui.fileSizeLimitCheckBox, ui.fileSizeLimitSpinBox, fileSizeScale, bytes,
                  std::floor(bytes * fileSizeScale), all);

        showChoice(ui.comboBoxCombinationMode, int(alg.dataCombinationMode()));
        showIfOther(ui.checkBox_restartAfterStop, &QCheckBox::isChecked, &QCheckBox::setChecked,
                    alg.automaticLimitRestart());
        showIfOther(ui.checkbox_restartNewImageSize, &QCheckBox::isChecked, &QCheckBox::setChecked,
                    alg.automaticImageChangeRestart());
        // The choice is set without signals, so the slot that shows or hides the capture button is
        // called by hand.
        if (showChoice(ui.comboBoxCaptureMode, int(alg.captureMode())))
            onCaptureModeChanged();
        // Entry 0 stands for the device's time here and in the tracking chooser, while the writes
        // in makeFields compare the entry's text with "Device". The order of the entries and that
        // text have to be changed together.
        showIfOther(ui.comboBoxTimestampImages, &QComboBox::currentIndex, &QComboBox::setCurrentIndex,
                    alg.imageTimeUseDevice() ? 0 : 1);
        showIfOther(ui.comboBoxTimestampTracking, &QComboBox::currentIndex, &QComboBox::setCurrentIndex,
                    alg.trackingTimeUseDevice() ? 0 : 1);
        showIfOther(ui.groupBox_saveSweeps, &QGroupBox::isChecked, &QGroupBox::setChecked, alg.saveToFile());
        showIfOther(ui.groupBox_liveStreamRecording, &QGroupBox::isChecked, &QGroupBox::setChecked,
                    alg.liveStreamRecording());
        showIfOther(ui.lineEdit_saveDirectory, &QLineEdit::text, &QLineEdit::setText,
                    QString::fromUtf8(alg.savePath().c_str()));
        showIfOther(ui.checkBox_saveAsync, &QCheckBox::isChecked, &QCheckBox::setChecked, alg.saveRecordingsAsync());
        const int frames = alg.saveStreamingFramesKeptInMemory();
        // The step size and the suffix text depend on the number, so they are refreshed with it;
        // the silent change of the box would leave them at the old value.
        if (ui.spinBox_framesInMemory->value() != frames)
        {
            SettingBox::show(ui.spinBox_framesInMemory, frames);
            showFramesInMemory(frames);
        }
        // No value shows as -1, which the field's write turns back into no value. 0 is a count of
        // its own and means that no saved recording is kept.
        const std::optional<int> keep = alg.numberOfDataToKeepLimit.value();
        if (ui.spinBox_nDataKeep->value() != (keep ? *keep : -1))
            SettingBox::show(ui.spinBox_nDataKeep, keep ? *keep : -1);
        // Asked before showIfOther so that the dependent check box is updated only when the group
        // box really changes. The silenced toggle does not run onStopOnImageSizeChanged, which
        // would otherwise do it.
        if (ui.groupBox_stopOnImageSizeChanged->isChecked() != alg.isStopOnImageSizeChanged())
        {
            showIfOther(ui.groupBox_stopOnImageSizeChanged, &QGroupBox::isChecked, &QGroupBox::setChecked,
                        alg.isStopOnImageSizeChanged());
            ui.checkbox_restartNewImageSize->setEnabled(alg.isStopOnImageSizeChanged());
        }
        showIfOther(ui.checkBoxBothTimestamps, &QCheckBox::isChecked, &QCheckBox::setChecked, alg.recordBothTimestamps());
        showIfOther(ui.checkBox_compress, &QCheckBox::isChecked, &QCheckBox::setChecked, alg.compressSave());
    }

    // Fills the table that pairs each control with its key and its write. The writes outlive this
    // function: capturing `ui` by reference refers to the form object that m_ui owns, not to the
    // local name, while the helper closures are locals and must be captured by value.
    void StreamRecorderController::makeFields()
    {
        Ui_StreamRecorderController& ui = *m_ui;
        // Each write runs only once the panel is connected (init), which it is only with an algorithm.
        StreamRecorderAlgorithm* const alg = m_algorithm;
        // The five limits go through one setter: a change of one passes the algorithm's other four unchanged.
        struct Limits
        {
            double time;
            double memory;
            int frames;
            int tracking;
            unsigned long bytes;
        };
        // Reads all five limits, lets `change` replace one and sets them together. With a frame
        // limit of 500 set, a new time limit of 60 passes 60 and 500 along with the other three.
        // The order of the values in the braces must match the fields of Limits.
        const auto limits = [alg](auto change) {
            Limits l{alg->timeLimit(), alg->systemMemLimit(), alg->imageSamplesLimit(), alg->trackingSamplesLimit(),
                     alg->recordedBytesLimit()};
            change(l);
            alg->setLimits(l.time, l.memory, l.frames, l.tracking, l.bytes);
        };
        const auto frames = [&ui, limits] {
            // A cleared check box writes 0, which means no limit, while the box keeps its number.
            // Checking it again brings the former limit back.
            limits([&](Limits& l) { l.frames = ui.frameLimitCheckBox->isChecked() ? ui.frameLimitSpinBox->value() : 0; });
        };
        const auto tracking = [&ui, limits] {
            limits([&](Limits& l) {
                l.tracking = ui.trackingLimitCheckBox->isChecked() ? ui.trackingLimitSpinBox->value() : 0;
            });
        };
        const auto memory = [&ui, limits] {
            limits([&](Limits& l) {
                l.memory = ui.memoryLimitCheckBox->isChecked()
                               ? ui.memoryLimitDoubleSpinBox->value() / SettingBox::scale(*ui.memoryLimitDoubleSpinBox)
                               : 0.0;
            });
        };
        const auto time = [&ui, limits] {
            limits([&](Limits& l) {
                l.time = ui.timeLimitCheckBox->isChecked() ? ui.timeLimitDoubleSpinBox->value() : 0.0;
            });
        };
        const auto bytes = [&ui, limits] {
            // 64 bits: 2,048 MB already overflow an int.
            limits([&](Limits& l) {
                l.bytes = ui.fileSizeLimitCheckBox->isChecked()
                              ? static_cast<unsigned long>(ui.fileSizeLimitSpinBox->value()) * 1048576ul
                              : 0ul;
            });
        };
        const auto instrument = [&ui, alg] {
            // Only the first tracking recorder takes the choice. Both widgets share this write, so
            // a change of either passes the two values on together.
            if (TrackingStreamRecorder* recorder = alg->trackingRecorder(0))
            {
                recorder->setRecordingInstrument(ui.comboBoxTrackingInstrument->selectedInstrument());
                recorder->setRecordAllInstruments(ui.checkBoxAllInstruments->isChecked());
            }
        };
        const auto compress = [&ui, alg] {
            // The refused value is put back silently, since a toggle signal would run this same
            // write again from within itself.
            alg->setCompressSave(ui.checkBox_compress->isChecked());
            // A compression the algorithm refused shows as cleared.
            QtHelpers::setSilent(ui.checkBox_compress, alg->compressSave());
        };
        // The form: each control, the key it edits (none for a limit's check box, which switches between no
        // limit and its box's value, for the instrument choosers, which set the recorder's instrument, and for the
        // time stamp choosers, which show a flag as two labels), and its write. A box shows its key at the scale
        // the key declares.
        m_fields = {
            {ui.frameLimitCheckBox, nullptr, frames},
            {ui.frameLimitSpinBox, "imageSamplesLimit", frames},
            {ui.trackingLimitCheckBox, nullptr, tracking},
            {ui.trackingLimitSpinBox, "trackingSamplesLimit", tracking},
            {ui.memoryLimitCheckBox, nullptr, memory},
            {ui.memoryLimitDoubleSpinBox, "systemMemLimit", memory},
            {ui.timeLimitCheckBox, nullptr, time},
            {ui.timeLimitDoubleSpinBox, "timeLimit", time},
            {ui.fileSizeLimitCheckBox, nullptr, bytes},
            {ui.fileSizeLimitSpinBox, "recordedBytesLimit", bytes},
            {ui.comboBoxTrackingInstrument, nullptr, instrument},
            {ui.checkBoxAllInstruments, nullptr, instrument},
            {ui.comboBoxTimestampImages, nullptr, [&ui, alg] {
                 // The setter takes both flags at once, so each chooser passes the algorithm's
                 // present value for the other kind of stream.
                 alg->setTimestampSource(ui.comboBoxTimestampImages->currentText() == "Device",
                                        alg->trackingTimeUseDevice());
             }},
            {ui.comboBoxTimestampTracking, nullptr, [&ui, alg] {
                 alg->setTimestampSource(alg->imageTimeUseDevice(),
                                        ui.comboBoxTimestampTracking->currentText() == "Device");
             }},
            {ui.checkBoxBothTimestamps, "recordBothTimestamps", [&ui, alg] { alg->setRecordBothTimestamps(ui.checkBoxBothTimestamps->isChecked()); }},
            {ui.groupBox_saveSweeps, "saveToFile", [&ui, alg] { alg->setSaveToFile(ui.groupBox_saveSweeps->isChecked()); }},
            {ui.lineEdit_saveDirectory, "savePath", [&ui, alg] { alg->setSavePath(ui.lineEdit_saveDirectory->text().toUtf8().toStdString()); }},
            {ui.checkBox_saveAsync, "saveRecordingsAsync", [&ui, alg] { alg->setSaveRecordingsAsync(ui.checkBox_saveAsync->isChecked()); }},
            {ui.groupBox_liveStreamRecording, "liveStreamRecording", [&ui, alg] { alg->setLiveStreamRecording(ui.groupBox_liveStreamRecording->isChecked()); }},
            // Assigned directly: the setter would clear the value on 0, which here means "keep none".
            {ui.spinBox_nDataKeep, "numberOfDataToKeepLimit", [&ui, alg] {
                 const int keep = ui.spinBox_nDataKeep->value();
                 // -1 becomes no value, 0 stays 0 and 5 stays 5; handOver tells the three apart.
                 alg->numberOfDataToKeepLimit = keep == -1 ? std::optional<int>() : std::optional<int>(keep);
             }},
            {ui.checkBox_compress, "compress", compress},
            {ui.comboBoxCombinationMode, "dataCombinationMode", [&ui, alg] {
                 alg->setDataCombinationMode(static_cast<StreamRecorderAlgorithm::DataCombinationMode>(
                     chosen(*ui.comboBoxCombinationMode, int(alg->dataCombinationMode()))));
             }},
            {ui.comboBoxCaptureMode, "captureMode", [&ui, alg] {
                 alg->setCaptureMode(
                     static_cast<StreamRecorder::CaptureMode>(chosen(*ui.comboBoxCaptureMode, int(alg->captureMode()))));
             }},
            {ui.spinBox_framesInMemory, "keepMinimalFramesOnStreamRecording", [&ui, alg] { alg->setSaveStreamingFramesKeptInMemory(ui.spinBox_framesInMemory->value()); }},
            {ui.checkBox_restartAfterStop, "limitRestartRecording", [&ui, alg] { alg->setAutomaticLimitRestart(ui.checkBox_restartAfterStop->isChecked()); }},
            {ui.groupBox_stopOnImageSizeChanged, "stopOnImageSizeChanged", [this] { onStopOnImageSizeChanged(m_ui->groupBox_stopOnImageSizeChanged->isChecked()); }},
            {ui.checkbox_restartNewImageSize, "restartRecordingOnImageSizeChanged", [&ui, alg] { alg->setAutomaticImageChangeRestart(ui.checkbox_restartNewImageSize->isChecked()); }},
        };
    }

    // Walks the whole widget tree below `parent` and connects each control of the table to its
    // write. Matching is by pointer and not by type, so that parts Qt creates itself, such as the
    // line edit inside a spin box, get no connection.
    void StreamRecorderController::connectAllChildWidgetsToUpdateAlgorithm(QObject* parent)
    {
        if (!parent)
            return;
        for (QObject* child : parent->children())
        {
            const auto field = std::find_if(m_fields.begin(), m_fields.end(),
                                            [child](const Field& f) { return f.control == child; });
            if (field != m_fields.end())
            {
                // A copy, so the connection does not depend on the table's storage. The panel is
                // the context object, which ends the connection with it.
                const std::function<void()> write = field->write;
                // Each kind of widget announces a change by a signal of its own. None of these
                // classes derives from another one in the list, so the order of the casts does not
                // matter. A control of any other kind would get no connection, and its write would
                // run only through updateAlgorithm.
                if (auto* edit = qobject_cast<QLineEdit*>(child))
                    connect(edit, &QLineEdit::textChanged, this, write);
                else if (auto* check = qobject_cast<QCheckBox*>(child))
                    connect(check, &QCheckBox::toggled, this, write);
                else if (auto* combo = qobject_cast<QComboBox*>(child))
                    connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, write);
                else if (auto* spin = qobject_cast<QSpinBox*>(child))
                    connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this, write);
                else if (auto* doubleSpin = qobject_cast<QDoubleSpinBox*>(child))
                    connect(doubleSpin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, write);
                else if (auto* group = qobject_cast<QGroupBox*>(child))
                    connect(group, &QGroupBox::toggled, this, write);
            }
            // Goes on below a matched control too: a checkable group box is a field itself and can
            // contain further fields.
            connectAllChildWidgetsToUpdateAlgorithm(child);
        }
    }

    void StreamRecorderController::updateAlgorithm()
    {
        if (!m_algorithm)
            return;
        // Only what the user changed since it was shown: a box that shows its setting rounded (whole megabytes
        // of a byte limit) would otherwise write the rounded value over the setting.
        for (const Field& field : m_fields)
            if (SettingBox::edited(*field.control))
            {
                // The mark is cleared right after the write. Left set, it would make the next call
                // write this control again, over a value that was set elsewhere in the meantime.
                field.write();
                SettingBox::taken(field.control);
            }
    }

    void StreamRecorderController::prepareStart()
    {
        // The recorder takes its instrument only while it does not record: the one the chooser shows now.
        if (m_algorithm)
            if (TrackingStreamRecorder* recorder = m_algorithm->trackingRecorder(0))
            {
                // Passed on whether or not the user touched the widgets, since updateAlgorithm
                // writes edited controls only and a choice that was merely filled in would not
                // reach the recorder.
                recorder->setRecordingInstrument(m_ui->comboBoxTrackingInstrument->selectedInstrument());
                recorder->setRecordAllInstruments(m_ui->checkBoxAllInstruments->isChecked());
            }
    }

    void StreamRecorderController::updateGUI()
    {
        if (!m_algorithm)
            return;
        Ui_StreamRecorderController& ui = *m_ui;
        ui.counterFrames->setText(QString::number(m_algorithm->recordedFrames()));
        ui.counterTrackingData->setText(QString::number(m_algorithm->recordedTrackingData()));
        ui.counterTime->setText(QString::number(m_algorithm->passedTime(), 'f', 2) + " s");
        ui.counterFileSize->setText(QString::fromStdString(ByteSize::toString(m_algorithm->recordedBytes())));
        // The ratio is shown as a percentage with two decimals: 0.4567 gives 45.67%.
        ui.counterMemory->setText(QString::number(Platform::memoryInfo().usageRatio() * 100.0, 'f', 2) + "%");
        updateStatus();
        // A save that failed at first may have been written by a later try. No call of its own
        // tells the panel so, which is why each refresh of the counters looks for it.
        takeWrittenAsSaved();
    }

    void StreamRecorderController::updateStatus()
    {
        RecorderPanels::showStatus(m_ui->label_recordingStatus, m_saves->savingFiles(),
                                   m_algorithm ? m_algorithm->problems() : std::vector<std::string>());
    }

    void StreamRecorderController::updateButtons()
    {
        if (!m_algorithm)
            return;
        Ui_StreamRecorderController& ui = *m_ui;
        StreamRecorderAlgorithm& alg = *m_algorithm;
        // The recording may stop on a stream thread meanwhile: each widget follows what holds when it is set.
        auto recording = [&] { return alg.isRecording(); };

        // The button may show a state that a click gave it, although the start was refused or a
        // limit has ended the recording; this sets it to the real one. setChecked does not emit
        // clicked, so it cannot start or stop anything.
        ui.pushButton_startStop->setChecked(recording());
        ui.pushButton_startStop->setText(recording() ? "Stop" : "Record");
        for (QWidget* w : std::initializer_list<QWidget*>{
                 ui.comboBoxTrackingInstrument, ui.checkBoxAllInstruments, ui.frameLimitCheckBox,
                 ui.trackingLimitCheckBox, ui.memoryLimitCheckBox, ui.timeLimitCheckBox, ui.fileSizeLimitCheckBox,
                 ui.frameLimitSpinBox, ui.trackingLimitSpinBox, ui.memoryLimitDoubleSpinBox,
                 ui.timeLimitDoubleSpinBox, ui.fileSizeLimitSpinBox, ui.comboBoxCaptureMode})
            w->setEnabled(!recording());
        const bool onRequest = alg.captureMode() == StreamRecorder::CaptureOnRequest;
        ui.pushButtonCaptureNextSample->setVisible(onRequest);
        ui.pushButtonCaptureNextSample->setEnabled(recording() && onRequest);
        ui.groupBox_saveSweeps->setEnabled(!recording());
        // With saving off the remaining controls stay as they are, and so do the ones after the
        // next check when there is no live export. A control that has to be locked during every
        // recording belongs above this line.
        if (!ui.groupBox_saveSweeps->isChecked())
            return;
        for (QWidget* w : std::initializer_list<QWidget*>{
                 ui.comboBoxTimestampImages, ui.comboBoxTimestampTracking, ui.checkBoxBothTimestamps,
                 ui.groupBox_liveStreamRecording, ui.lineEdit_saveDirectory, ui.pushButton_saveDir,
                 ui.label_saveDirectory, ui.checkBox_saveAsync})
            w->setEnabled(!recording());
        if (!alg.liveStreamRecording())
            return;
        ui.pushButton_saveDir->setEnabled(!recording());
        ui.checkBox_compress->setEnabled(!recording() && alg.isCompressSupported());
        const int frames = alg.saveStreamingFramesKeptInMemory();
        SettingBox::show(ui.spinBox_framesInMemory, frames);
        showFramesInMemory(frames);
        ui.comboBoxCombinationMode->setEnabled(!recording());
    }

    void StreamRecorderController::onHostClosing()
    {
        // Closing uses the same path as the button. The test comes first because that path starts
        // a recording when none is running.
        if (m_algorithm && m_algorithm->isRecording())
            onStartStop();
    }

    // Reached from the button, from the host's closing and, by its name through a queued call,
    // from the tracked instrument's button. It has to run on the GUI thread and to stay callable
    // by name.
    void StreamRecorderController::onStartStop()
    {
        if (m_algorithm)
            RecorderPanels::startOrStop(*this, *m_algorithm);
    }

    void StreamRecorderController::onCaptureNextSample()
    {
        if (m_algorithm)
            m_algorithm->setCaptureNextSample();
    }

    void StreamRecorderController::onCaptureModeChanged()
    {
        // Reads the chooser and not the algorithm, which still holds the old mode when this slot
        // runs. It relies on the second entry being the capture on request that updateButtons
        // tests for.
        m_ui->pushButtonCaptureNextSample->setVisible(m_ui->comboBoxCaptureMode->currentIndex() == 1);
    }

    void StreamRecorderController::onKeepMinFramesOnMemoryChanged(int frames)
    {
        // Runs for the user's changes; showSettings calls showFramesInMemory itself. The value set
        // below comes back as a queued refresh, which finds the box equal and leaves it.
        showFramesInMemory(frames);
        if (m_algorithm)
            m_algorithm->setSaveStreamingFramesKeptInMemory(frames);
    }

    void StreamRecorderController::showFramesInMemory(int frames)
    {
        // The step depends on the present number, so this must follow each change of it. From -1 a
        // step of 1 leads to 0 and from there 100, 200 and so on; a step of 100 from -1 would give
        // 99, 199.
        m_ui->spinBox_framesInMemory->setSingleStep(frames == -1 ? 1 : 100);
        m_ui->label_framesInMemorySuffix->setText((frames == 1 ? tr("frame") : tr("frames")) + tr(" in memory."));
    }

    void StreamRecorderController::onStopOnImageSizeChanged(bool on)
    {
        if (!m_algorithm)
            return;
        m_algorithm->setStopOnImageSizeChanged(on);
        // Uses what the algorithm reports after the setter, not the argument. The restart choice
        // is open only while stopping is on and no live export is being recorded: stopping on,
        // recording and live export together give disabled.
        m_ui->checkbox_restartNewImageSize->setEnabled(
            m_algorithm->isStopOnImageSizeChanged() &&
            (!m_algorithm->isRecording() || !m_algorithm->liveStreamRecording()));
    }

    void StreamRecorderController::onSaveDirClicked()
    {
        const QString dir = RecorderPanels::chooseSavingDirectory(this);
        // An empty answer leaves the folder as it is. Setting the text emits textChanged, which
        // runs the field's write, so the algorithm needs no separate call.
        if (!dir.isEmpty())
            m_ui->lineEdit_saveDirectory->setText(dir);
    }

    void StreamRecorderController::onAlgorithmParametersChanged()
    {
        // Settings and counters can change on other threads than the GUI's, so the refresh is only
        // queued here.
        QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
    }

    void StreamRecorderController::onAlgorithmOutputChanged()
    {
        if (!m_algorithm)
            return;
        // Skipped while a new part records or is about to, so that the button does not fall back
        // to "Record" between two parts.
        if (!m_algorithm->isRecording() && !m_algorithm->isRestarting())
        {
            QMetaObject::invokeMethod(this, "updateButtons", Qt::QueuedConnection);
            QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
        }
        // Posted in any case: a part that ended by an automatic restart has to be collected while
        // the next one records. Queued calls to one object run in the order they were posted, so
        // after a real stop the buttons and counters are up to date first.
        QMetaObject::invokeMethod(this, "passData", Qt::QueuedConnection);
    }

    void StreamRecorderController::passData()
    {
        if (!m_algorithm)
            return;
        StreamRecorderAlgorithm& alg = *m_algorithm;
        // After a restart the counters belong to the new part, while the finished one still waits in the
        // algorithm: only a recording with neither counts nor a pending part has nothing to hand over.
        if (alg.recordedFrames() < 1 && alg.recordedTrackingData() < 1 && !alg.hasRecordedOutput())
        {
            VELTRANO_LOG(3, logCategory, "No frame was recorded! Make sure the image stream is not paused.");
            return;
        }
        MainWindowBase* window = mainWindow();
        // The algorithm hands over its pending outputs at once and their saves go on in the
        // background, so the GUI is not held up. Once they have ended, the save watch calls
        // handOver with the data and the outcome.
        m_saves->take([&alg](std::function<void()> whenSaved) { return alg.takeOutputAsync(std::move(whenSaved)); },
                      window ? window->progress() : nullptr);
        updateStatus();
    }

    // Receives an output after its saves ended and puts it into the data model. In turn it drops
    // image sets without frames, makes room by the keep count, notes the new items, adds them and
    // restores the selection. Without a main window nothing is added, and the output goes when
    // this function returns.
    void StreamRecorderController::handOver(OwningDataList output, const RecorderPanels::Saved& saved)
    {
        updateStatus();
        if (!m_algorithm)
            return;
        StreamRecorderAlgorithm& alg = *m_algorithm;
        MainWindowBase* window = mainWindow();
        // Taken before anything is added or removed, because both may change it. At the end it is
        // set again without the items that were removed.
        const DataList selection = window ? window->selectedData() : DataList();
        if (output.empty())
        {
            VELTRANO_LOG(4, logCategory, "Received no stream data.");
            return;
        }
        // A recording whose save failed exists nowhere else: the keep rule must never remove it.
        const bool saving = alg.saveToFile() && !saved.failure;
        // Without kept frames the image sets are empty shells; the recording lives on disk only. Without
        // saving, nothing went to disk, so the sets are all there is and stay.
        if (saving && alg.saveStreamingFramesKeptInMemory() == 0)
        {
            // The index stays after an extraction because the next item moves into its place, and
            // the size is asked anew each time. For image, tracking, image: the first goes, the
            // tracking data is now at 0 and stays, the last is then at 1 and goes.
            for (int i = 0; i < static_cast<int>(output.size());)
            {
                if (dynamic_cast<SharedImageSet*>(output[static_cast<size_t>(i)]))
                {
                    // extractItem hands over the ownership, so the reset deletes the set at once.
                    output.extractItem(i).reset();
                    VELTRANO_LOG(1, logCategory,
                                 "Encountered SharedImageSet without images. Not adding to the data model.");
                }
                else
                    ++i;
            }
        }
        // Counted after the empty sets are gone, so that the keep rule makes room only for items
        // that will be added.
        const int n = static_cast<int>(output.size());

        std::vector<Data*> deleted;
        // A negative count keeps every recording: the panel shows it as "All", whoever set it.
        std::optional<int> keep = alg.numberOfDataToKeepLimit.value();
        if (keep && *keep < 0)
            keep.reset();
        bool add = true;
        if (keep && saving)
        {
            // Room is made before the new items come in. With a count of 3, three saved entries
            // and one new item, the oldest goes and three remain. A count of 0 removes the saved
            // entries and adds nothing; the new output is on disk and goes with this function.
            deleted = removeBeyondKeepCount(static_cast<size_t>(n));
            add = *keep >= 1;
        }
        // Unsaved recordings exist nowhere else: with saving off every one is added, whatever the keep count.

        if (add && n > 0 && window)
        {
            // Must come before the move below, which leaves `output` without its items. The plain
            // pointers stay usable because the data model takes over the same objects. The futures
            // kept with an entry let takeWrittenAsSaved mark it as saved later.
            for (size_t i = 0; i < output.size(); ++i)
                m_addedData.push_back(AddedData{output[i], saving, saved.written});
            window->dataModel().add(std::move(output));
        }

        std::vector<Data*> kept;
        // Pointers of removed items are only compared here and never followed, as their objects
        // are already gone.
        for (Data* item : selection)
            if (std::find(deleted.begin(), deleted.end(), item) == deleted.end())
                kept.push_back(item);
        if (window)
            window->selectData(DataList(std::move(kept)));
    }

    // Removes saved entries from the front of the list until `incoming` new items fit into the
    // keep count, and returns their pointers so that callers can take them out of the selection.
    // The returned pointers must not be dereferenced.
    std::vector<Data*> StreamRecorderController::removeBeyondKeepCount(size_t incoming)
    {
        std::vector<Data*> deleted;
        const std::optional<int> keep = m_algorithm ? m_algorithm->numberOfDataToKeepLimit.value() : std::nullopt;
        if (!keep || *keep < 0)
            return deleted;
        MainWindowBase* window = mainWindow();
        // Only recordings that are on disk may go; the oldest first.
        const size_t target = static_cast<size_t>(std::max(0, *keep - static_cast<int>(incoming)));
        // With a count of 3 and one incoming item the target is 2. For A saved, B unsaved, C and D
        // saved: A goes, B is passed over, C goes, and B and D remain. When too many entries are
        // unsaved, the loop reaches the end and the list stays above the target.
        for (auto it = m_addedData.begin(); it != m_addedData.end() && m_addedData.size() > target;)
        {
            if (!it->saved)
            {
                ++it;
                continue;
            }
            Data* old = it->data;
            // Erased before the data model is asked to remove the object: its announcement leads
            // to onDataDeleting, which erases entries with this pointer itself and would change
            // the list under the iterator. With the entry gone already it finds nothing to erase.
            it = m_addedData.erase(it);
            if (window)
                window->dataModel().remove(old).reset();
            deleted.push_back(old);
            VELTRANO_LOG(1, logCategory, "Data deleted by Controller!");
        }
        return deleted;
    }

    // Marks entries whose failed save has since been written and applies the keep count again,
    // which had to pass them over until now. With a count of 1, an unsaved A stays when a saved B
    // is added; once A is written, two entries exceed the count and A goes.
    void StreamRecorderController::takeWrittenAsSaved()
    {
        bool written = false;
        for (AddedData& added : m_addedData)
            if (!added.saved && RecorderPanels::allWritten(added.written))
                added.saved = written = true;
        // This runs at each refresh of the counters, so without a newly written entry it ends
        // before it touches the data model or the selection.
        if (!written)
            return;
        MainWindowBase* window = mainWindow();
        const DataList selection = window ? window->selectedData() : DataList();
        // Nothing is about to be added, so the full keep count is available to the entries already
        // there.
        const std::vector<Data*> deleted = removeBeyondKeepCount(0);
        if (deleted.empty() || !window)
            return;
        std::vector<Data*> kept;
        for (Data* item : selection)
            if (std::find(deleted.begin(), deleted.end(), item) == deleted.end())
                kept.push_back(item);
        window->selectData(DataList(std::move(kept)));
    }

    void StreamRecorderController::onDataDeleting(Data* data)
    {
        if (!data)
            return;
        // The host deletes the object once this returns: a save of it still under way must end first. The GUI
        // waits, telling why.
        while (m_algorithm && m_algorithm->isDataBeingSaved(data))
        {
            VELTRANO_LOG(2, logCategory, "Waiting for saving task to be complete...");
            // Blocks the GUI thread in steps of 200 ms. No events are processed meanwhile, so
            // nothing else on this thread can touch the data before its save has ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Drops the pointer while the object still exists; later passes of the keep rule then
        // never meet a deleted one.
        m_addedData.erase(std::remove_if(m_addedData.begin(), m_addedData.end(),
                                         [&](const AddedData& entry) { return entry.data == data; }),
                          m_addedData.end());
    }

    // Runs on the stream's emitting thread and compares each tracking frame with the one before it
    // to notice button presses. The first frame is only stored, since there is nothing to compare
    // it with. Data of other kinds is ignored and does not replace the stored frame.
    void StreamRecorderController::onStreamData(std::shared_ptr<const StreamData> frame)
    {
        auto tracking = std::dynamic_pointer_cast<const TrackingStreamData>(frame);
        if (!tracking)
            return;
        // Held during the whole comparison, so the destructor cannot drop the previous frame
        // halfway. processTrackingTargetButtons locks the same mutex again on this thread, which
        // is why it is a recursive one.
        std::lock_guard<std::recursive_mutex> lock(m_trackingMutex);
        if (m_lastTrackingData)
            processTrackingTargetButtons(*tracking, *m_lastTrackingData);
        m_lastTrackingData = std::move(tracking);
    }

    // Treats a rise of the main instrument's status as a press and a fall as a release; a short
    // press starts or stops the recording. With an interval of 1000, a press at 5000 and a release
    // at 5400 last 400 ms and toggle, while a release at 6500 does not.
    void StreamRecorderController::processTrackingTargetButtons(const TrackingStreamData& current,
                                                                const TrackingStreamData& previous)
    {
        if (!m_algorithm)
            return;
        auto* stream = dynamic_cast<TrackingStream*>(m_algorithm->trackingStream(0));
        if (!stream)
            return;
        const std::string id = stream->mainInstrumentId();
        const int64_t now = nowMs();
        const std::optional<TrackingInstrument> cur = current.instrument(id);
        const std::optional<TrackingInstrument> prev = previous.instrument(id);
        // An instrument that is absent from either frame gives no edge to judge. The time of the
        // last press stays as it was.
        if (!cur || !prev)
            return;
        std::lock_guard<std::recursive_mutex> lock(m_trackingMutex);
        if (cur->status > prev->status)
            m_buttonPressTime = now;
        else if (cur->status < prev->status)
        {
            // Unsigned: a clock that went back gives a huge difference, never a toggle.
            const uint64_t held = static_cast<uint64_t>(now - m_buttonPressTime);
            // A press time of 0 counts as no press seen, so a release alone does nothing. A clock
            // set back from 5000 to 4000 gives 18446744073709550616, far above the interval. The
            // toggle is queued because this is a stream thread and starting or stopping updates
            // widgets.
            if (m_buttonPressTime != 0 && held < static_cast<uint64_t>(m_buttonToggleInterval))
                QMetaObject::invokeMethod(this, "onStartStop", Qt::QueuedConnection);
        }
    }

    // Rebuilds the instrument chooser from what the algorithm reports now. init calls it once, and
    // each change of a tracking stream's instruments queues it again, so it runs on the GUI
    // thread.
    void StreamRecorderController::updateTrackingInstrumentsCombobox()
    {
        if (!m_algorithm)
            return;
        std::vector<TrackerID> ids;
        for (const TrackingInstrument& instrument : m_algorithm->allTrackingInstruments())
            ids.push_back(instrument.id);
        m_ui->comboBoxTrackingInstrument->initFromInstruments(
            ids, TrackingInstrumentComboBox::FormattingOptions(255u), false);
    }
} // namespace Veltrano
