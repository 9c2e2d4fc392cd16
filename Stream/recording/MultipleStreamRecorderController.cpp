/*
 * Ties the form to the algorithm that drives the group of recorders. init must run first: it
 * collects the open recorders, gives them to the algorithm, fills the form and only then connects
 * the widgets. A click on the record button goes through RecorderPanels::startOrStop, which on a
 * stop comes back to passData; from there the output waits in m_saves until its saves have ended
 * and then enters the data model. Algorithm notifications and stream deletions reach the form
 * through queued calls, so it is refreshed later from the event loop.
 */
#include "Stream/recording/MultipleStreamRecorderController.h"

#include "ui_MultipleStreamRecorderController.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/Platform.h"
#include "Host/core/Progress.h"
#include "Host/data/OwningDataList.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Stream/core/Stream.h"
#include "Stream/recording/MultipleStreamRecorderAlgorithm.h"
#include "Stream/recording/RecorderPanels_p.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include <QSignalBlocker>

#include <algorithm>
#include <optional>
#include <vector>

namespace Veltrano
{
    MultipleStreamRecorderController::MultipleStreamRecorderController(MultipleStreamRecorderAlgorithm* algorithm)
        : QWidget(nullptr), AlgorithmController(algorithm), m_algorithm(algorithm),
          m_ui(std::make_unique<Ui_MultipleStreamRecorderController>())
    {
        m_ui->setupUi(this);
        m_ui->label_recordingStatus->hide();
        Properties schema;
        // The algorithm declares its parameters into the schema, from which the directory field is
        // bound to "savePath". Without an algorithm the schema stays empty.
        if (m_algorithm)
            m_algorithm->declaration(&schema);
        SettingBox::bind(m_ui->lineEdit_saveDirectory, schema, "savePath");
        m_saves = std::make_unique<RecorderPanels::SaveWatch>(
            [this](OwningDataList output, const RecorderPanels::Saved&) {
                // The watch has already removed this hand-over from its pending ones, so the
                // status line stops naming its files.
                updateStatus();
                MainWindowBase* window = mainWindow();
                if (!window)
                    return;
                if (!output.empty())
                    window->dataModel().add(std::move(output));
            },
            [this](RecorderPanels::SaveWatch::Output output) {
                // Runs from the watch's destructor while outputs are still being saved. The
                // algorithm therefore has to outlive the panel whenever m_algorithm is set.
                if (m_algorithm)
                    m_algorithm->keepOutput(std::move(output));
            });
    }

    MultipleStreamRecorderController::~MultipleStreamRecorderController()
    {
        // The members are destroyed after this body, m_saves first among them, so outputs are
        // given back when the connections are already cut.
        disconnectAll();
    }

    void MultipleStreamRecorderController::init()
    {
        MainWindowBase* window = mainWindow();
        if (window)
            connect(&window->dataModel(), &DataModel::dataAboutToBeRemoved, this,
                    &MultipleStreamRecorderController::onDataDeleting);

        // A recorder open on two input streams turns up under both, hence the search before adding
        // it.
        std::vector<StreamRecorderAlgorithm*> recorders;
        if (m_algorithm && window)
            for (Stream* stream : m_algorithm->inputStreams())
                for (Algorithm* open : window->algorithmsOpenOn(stream))
                    if (auto* recorder = dynamic_cast<StreamRecorderAlgorithm*>(open))
                        if (std::find(recorders.begin(), recorders.end(), recorder) == recorders.end())
                            recorders.push_back(recorder);
        if (recorders.empty())
            VELTRANO_LOG(3, "Stream.MultipleStreamRecorderController",
                         "No recorders were found, this algorithm needs already existing recorders to work!!");
        // Has to precede updateButtons and updateGUI below, which read the state and the counters
        // of the chosen recorders.
        if (m_algorithm)
            m_algorithm->setExistingRecorders(recorders);

        Ui_MultipleStreamRecorderController& ui = *m_ui;
        // Without an algorithm these texts stay, because updateGUI returns before replacing them.
        ui.textLabel_counterFrames->setText("0");
        ui.textLabel_counterTrackingData->setText("0");
        ui.textLabel_counterMemory->setText("0.00%");
        ui.textLabel_counterTime->setText("0.00 s");
        if (m_algorithm)
        {
            // setText would emit textChanged; blocking it keeps the algorithm's own path from
            // being announced as an edit.
            const QSignalBlocker blocker(ui.lineEdit_saveDirectory);
            ui.lineEdit_saveDirectory->setText(QString::fromUtf8(m_algorithm->savePath().c_str()));
        }

        connect(ui.pushButton_saveDir, &QPushButton::clicked, this, &MultipleStreamRecorderController::onSaveDirClicked);
        connect(ui.pushButton_startStop, &QPushButton::clicked, this, &MultipleStreamRecorderController::onStartStop);
        connect(ui.lineEdit_saveDirectory, &QLineEdit::textChanged, this,
                &MultipleStreamRecorderController::updateAlgorithm);
        updateButtons();
        updateGUI();
    }

    // Runs when the text changes and, by way of prepareStart, once more before a start.
    void MultipleStreamRecorderController::updateAlgorithm()
    {
        // Only a folder the user changed: the one shown may be the algorithm's, given elsewhere since.
        if (m_algorithm && SettingBox::edited(*m_ui->lineEdit_saveDirectory))
            m_algorithm->setSavePath(m_ui->lineEdit_saveDirectory->text().toUtf8().toStdString());
    }

    void MultipleStreamRecorderController::updateButtons()
    {
        if (!m_algorithm || !m_ui)
            return;
        Ui_MultipleStreamRecorderController& ui = *m_ui;
        const bool recording = m_algorithm->isRecording();
        // setChecked does not emit clicked, so showing the state here cannot set off onStartStop.
        // The directory widgets are locked during a recording and freed again after it.
        ui.pushButton_startStop->setChecked(recording);
        ui.pushButton_startStop->setText(recording ? "Stop recording" : "Start recording");
        ui.lineEdit_saveDirectory->setEnabled(!recording);
        ui.pushButton_saveDir->setEnabled(!recording);
        ui.label_saveDirectory->setEnabled(!recording);
    }

    void MultipleStreamRecorderController::updateGUI()
    {
        if (!m_algorithm || !m_ui)
            return;
        Ui_MultipleStreamRecorderController& ui = *m_ui;
        ui.textLabel_counterFrames->setText(QString::number(m_algorithm->recordedFrames()));
        ui.textLabel_counterTrackingData->setText(QString::number(m_algorithm->recordedTrackingData()));
        ui.textLabel_counterStreamRecorders->setText(QString::number(m_algorithm->numStreamRecorders()));
        // The ratio is turned into a percentage with two decimals: 0.4237 is shown as "42.37%".
        ui.textLabel_counterMemory->setText(QString::number(Platform::memoryInfo().usageRatio() * 100.0, 'f', 2) + "%");
        ui.textLabel_counterTime->setText(QString::number(m_algorithm->passedTime(), 'f', 2) + " s");
        updateStatus();
    }

    void MultipleStreamRecorderController::updateStatus()
    {
        // Works without an algorithm too: the problem list is then empty and the saves still
        // running are shown alone.
        RecorderPanels::showStatus(m_ui->label_recordingStatus, m_saves->savingFiles(),
                                   m_algorithm ? m_algorithm->problems() : std::vector<std::string>());
    }

    void MultipleStreamRecorderController::onHostClosing()
    {
        // onStartStop toggles, so without the isRecording test closing the host would start an
        // idle group.
        if (m_algorithm && m_algorithm->isRecording())
            onStartStop();
    }

    void MultipleStreamRecorderController::onStartStop()
    {
        // The algorithm's state decides the direction, not the button's checked state: if one of
        // three recorders is running, the click stops the group and hands the output over.
        if (m_algorithm)
            RecorderPanels::startOrStop(*this, *m_algorithm);
    }

    void MultipleStreamRecorderController::passData()
    {
        if (!m_algorithm || !mainWindow())
            return;
        MultipleStreamRecorderAlgorithm& algorithm = *m_algorithm;
        // take calls this lambda before it returns, so capturing the algorithm by reference is
        // enough. An output with no saves left to wait for may be delivered within the same call;
        // the status is refreshed afterwards either way.
        m_saves->take([&algorithm](std::function<void()> whenSaved) { return algorithm.takeOutputAsync(std::move(whenSaved)); },
                      mainWindow()->progress());
        updateStatus();
    }

    void MultipleStreamRecorderController::onSaveDirClicked()
    {
        const QString dir = RecorderPanels::chooseSavingDirectory(this);
        // A cancelled chooser leaves both the field and the algorithm's path as they were.
        if (dir.isEmpty())
            return;
        // The user's own choice: written, shown without announcing it as typing.
        QtHelpers::setSilent(m_ui->lineEdit_saveDirectory, dir);
        // The silent change above does not lead to updateAlgorithm, so the path is handed over
        // directly.
        if (m_algorithm)
            m_algorithm->setSavePath(dir.toUtf8().toStdString());
    }

    void MultipleStreamRecorderController::onDataDeleting(Data* data)
    {
        if (!data || !m_algorithm)
            return;
        // Queued: the deleted stream is gone from the algorithm before the counters are read.
        if (m_algorithm->onDataDeleting(data))
            QMetaObject::invokeMethod(
                this, [this] {
                    updateButtons();
                    updateGUI();
                },
                Qt::QueuedConnection);
    }

    void MultipleStreamRecorderController::onAlgorithmParametersChanged()
    {
        // The method is looked up by its name at run time, so updateGUI has to remain a slot
        // without arguments; renaming it would break this call without a compile error.
        QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
    }

    void MultipleStreamRecorderController::onAlgorithmOutputChanged()
    {
        // The multiple recorder's list of driven recordings belongs to the GUI thread, so whether any still
        // records is asked there, once the notification arrived.
        QMetaObject::invokeMethod(
            this, [this] {
                // When one of three recordings ends, the other two still make isRecording true and
                // the form stays as it is. Once the last has ended, the button returns to "Start
                // recording" and the final counters are shown.
                if (!m_algorithm || m_algorithm->isRecording())
                    return;
                updateButtons();
                updateGUI();
            },
            Qt::QueuedConnection);
    }
} // namespace Veltrano
