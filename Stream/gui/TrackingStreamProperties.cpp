/*
 * Runs the dialog that edits a tracking stream's calibration per instrument, its registration
 * matrix and its main instrument. init() builds the form, saves copies of these values and
 * connects the signals. Edits go straight into the stream, and updateGUI() refills the form from
 * the stream when a signal reports a change. Reset and Cancel write the saved copies back through
 * resetValues(), while Ok keeps what the stream already holds. close() ends the connections and
 * clears m_algorithm, after which late calls to the handlers return early.
 */
#include "Stream/gui/TrackingStreamProperties.h"

#include "ui_TrackingStreamProperties.h"

#include "Host/core/Log.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/gui/widget/TransformationMatrixWidget.h"
#include "Host/signal/SignalConnection.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/TrackingInstrumentComboBox.h"
#include "Stream/gui/TrackingStreamPropertiesAlgorithm.h"

#include <QPushButton>
#include <QThread>

namespace Veltrano
{
    TrackingStreamProperties::TrackingStreamProperties(TrackingStreamPropertiesAlgorithm* algorithm)
        : QDialog(nullptr, Qt::Tool), AlgorithmController(algorithm), m_algorithm(algorithm),
          m_ui(new Ui::TrackingStreamProperties())
    {
        // Value-initialised: the form's widget pointers are null until init() builds it, so a panel closed before
        // it was initialised (its check before a job runs, a host that failed first) has nothing to disconnect.
    }

    // The connections go before the form, because endConnections() still reaches the combo box
    // through m_ui.
    TrackingStreamProperties::~TrackingStreamProperties()
    {
        endConnections();
        delete m_ui;
    }

    TransformationMatrixWidget* TrackingStreamProperties::createCalibrationMatrixWidget(QWidget* parent)
    {
        return new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), 1, "Tracker", "Image", 3, 14, parent);
    }

    // May be called repeatedly: the old connection is ended first, so the listener is not
    // registered twice. Without an algorithm or a stream it ends with no connection at all.
    void TrackingStreamProperties::connectCalibrations()
    {
        if (m_calibrationConnection)
            m_calibrationConnection->disconnect();
        m_calibrationConnection.reset();
        if (!m_algorithm || !m_algorithm->trackingStream())
            return;
        auto& calibrations = m_algorithm->trackingStream()->components().getOrCreate<InstrumentCalibrationDataComponent>();
        // Both arguments are ignored: a change to any instrument refreshes the form, and
        // updateGUI() reads the selected instrument itself.
        m_calibrationConnection = calibrations.signalCalibrationChanged.connect(
            static_cast<const SignalReceiver*>(this),
            [this](const std::string&, const InstrumentCalibrationDataComponent::Calibration&) { updateGUI(); });
    }

    // Runs from close() and again from the destructor, so it has to cope with connections that are
    // already gone. The combo box pointer is null as long as init() has not built the form.
    void TrackingStreamProperties::endConnections()
    {
        disconnectAll();
        if (m_calibrationConnection)
            m_calibrationConnection->disconnect();
        m_calibrationConnection.reset();
        if (m_ui && m_ui->comboBoxTrackingInstrument)
            m_ui->comboBoxTrackingInstrument->signalInstrumentSelected.disconnect(static_cast<const SignalReceiver*>(this));
    }

    // The early return leaves the form unbuilt, which is why updateGUI() checks
    // m_calibrationWidget and resetValues() checks m_savedCalibrations.
    void TrackingStreamProperties::init()
    {
        if (!m_algorithm || !m_algorithm->trackingStream())
            return;
        TrackingStream* stream = m_algorithm->trackingStream();
        // The flags are passed along because QWidget::setParent() with a parent alone clears them,
        // and the dialog would become an embedded child of the window. Changing the parent also
        // hides a widget, so show() has to come later.
        if (MainWindowBase* window = mainWindow())
            setParent(window->window(), windowFlags() | Qt::Tool);
        m_ui->setupUi(this);
        setWindowTitle(tr("Properties of %1").arg(QString::fromStdString(stream->name())));

        m_calibrationWidget = createCalibrationMatrixWidget(m_ui->tabCal);
        m_registrationWidget =
            new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), 1, "World", "Camera", 3, 14, m_ui->tabReg);
        m_ui->groupBoxTemporalCalibration->hide();
        m_ui->labelActive->hide();
        m_ui->checkBoxActive->hide();
        m_ui->calibBox->layout()->addWidget(m_calibrationWidget);
        m_ui->verticalLayout_5->insertWidget(0, m_registrationWidget);

        // A copy, not a reference: edits change the stream's component directly, so the state to
        // return to must be taken before the matrix widgets are connected.
        m_savedCalibrations = std::make_unique<InstrumentCalibrationDataComponent>(
            stream->components().getOrCreate<InstrumentCalibrationDataComponent>());
        m_savedRegistration = stream->matrix();
        m_savedMain = stream->mainInstrumentId();

        TrackingInstrumentComboBox* box = m_ui->comboBoxTrackingInstrument;
        box->initFromTrackingStream(stream, TrackingInstrumentComboBox::FormattingOptions(7u), false);
        // Selected before the selection signal is connected, so this choice does not start a
        // refresh of a half-prepared form.
        box->selectInstrument(m_savedMain);

        connectCalibrations();
        box->signalInstrumentSelected.connect(static_cast<const SignalReceiver*>(this),
                                              [this](std::string) { updateGUI(); });
        connect(m_calibrationWidget, &TransformationMatrixWidget::matrixChanged, this,
                &TrackingStreamProperties::updateCal);
        connect(m_registrationWidget, &TransformationMatrixWidget::matrixChanged, this,
                &TrackingStreamProperties::updateReg);

        // The box only indicates whether the selected instrument is the main one; the button next
        // to it makes the change.
        m_ui->checkBoxMainInstrument->setEnabled(false);
        if (stream->supportsMainInstrumentSelection())
            connect(m_ui->pushButtonSetMain, &QPushButton::pressed, this, [this] {
                // The button can outlive close(), which clears m_algorithm.
                if (!m_algorithm)
                    return;
                m_algorithm->trackingStream()->setMainInstrumentById(
                    m_ui->comboBoxTrackingInstrument->selectedInstrument());
                updateGUI();
            });
        else
        {
            m_ui->pushButtonSetMain->setEnabled(false);
            m_ui->pushButtonSetMain->setToolTip("This tracking stream does not support external selection of main instrument");
        }

        adjustSize();
        show();
        updateGUI();

        // The stream's signals are connected last, when the form is complete and filled. They may
        // be raised on another thread, which updateGUI() handles itself.
        const SignalReceiver* receiver = this;
        stream->signalTransformationChanged.connect(receiver, [this](const Data* d) { onTransformationChanged(d); });
        stream->signalMainInstrumentChanged.connect(receiver, [this](const std::string&) { updateGUI(); });
    }

    void TrackingStreamProperties::onTransformationChanged(const Data*)
    {
        updateGUI();
    }

    void TrackingStreamProperties::updateGUI()
    {
        // Widgets may only be touched on the dialog's own thread, so a call from elsewhere is
        // repeated through that thread's event loop. The method is looked up by name, so it must
        // stay a slot or otherwise invokable.
        if (QThread::currentThread() != thread())
        {
            // Dropped by Qt if the dialog is gone by then.
            QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
            return;
        }
        if (!m_algorithm || !m_calibrationWidget)
            return;
        TrackingStream* stream = m_algorithm->trackingStream();
        TrackingInstrumentComboBox* box = m_ui->comboBoxTrackingInstrument;
        const std::string id = box->selectedInstrument();
        {
            // Setting the tick from code must not look like a user's action. The earlier blocking
            // state is put back instead of a plain false, so a block set by a caller survives.
            const bool blocked = m_ui->checkBoxMainInstrument->blockSignals(true);
            m_ui->checkBoxMainInstrument->setChecked(id == stream->mainInstrumentId());
            m_ui->checkBoxMainInstrument->blockSignals(blocked);
        }
        auto& calibrations = stream->components().getOrCreate<InstrumentCalibrationDataComponent>();
        if (auto calibration = calibrations.calibration(id))
            m_calibrationWidget->setMatrix(calibration->spatial);
        else
        {
            VELTRANO_LOG(1, "TrackingStreamProperties", "No calibration found for instrument" << id);
            // Without this the matrix of the previously selected instrument would stay on show.
            m_calibrationWidget->setMatrix(Eigen::Matrix4d::Identity());
        }
        // With an empty instrument list there is nothing a calibration could belong to.
        m_calibrationWidget->setEnabled(box->count() > 0);
        m_registrationWidget->setMatrix(stream->matrix());
    }

    // Writes an edited calibration to the stream at once, under the ID parsed from the combo box's
    // current text, and then asks the display to redraw.
    void TrackingStreamProperties::updateCal(const Eigen::Matrix4d& matrix)
    {
        if (!m_algorithm)
            return;
        const std::string id =
            TrackerID::fromIDModelNameString(m_ui->comboBoxTrackingInstrument->currentText().toStdString()).ID();
        m_algorithm->trackingStream()->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration(
            id, matrix, 0.0);
        if (DisplayWidgetMulti* d = display())
            d->update();
    }

    void TrackingStreamProperties::updateReg(const Eigen::Matrix4d& matrix)
    {
        // After close() a late edit is dropped and cannot overwrite values that Cancel has just
        // restored.
        if (m_algorithm)
            m_algorithm->trackingStream()->setMatrix(matrix);
    }

    void TrackingStreamProperties::buttonBoxClicked(QAbstractButton* button)
    {
        // A button that is not a standard one maps to NoButton and ends in the default branch.
        switch (m_ui->buttonBox->standardButton(button))
        {
        case QDialogButtonBox::Ok:
            accept();
            break;
        case QDialogButtonBox::Cancel:
            reject();
            break;
        case QDialogButtonBox::Reset:
            reset();
            break;
        default:
            break;
        }
    }

    // Unlike Cancel this leaves the dialog open, so the form and the display are refreshed with
    // the restored values.
    void TrackingStreamProperties::reset()
    {
        resetValues();
        updateGUI();
        if (DisplayWidgetMulti* d = display())
            d->update();
    }

    // Shared by Reset and Cancel. The component receives a fresh copy of the saved calibrations,
    // so the saved ones remain available for another reset.
    void TrackingStreamProperties::resetValues()
    {
        if (!m_algorithm || !m_savedCalibrations)
            return;
        TrackingStream* stream = m_algorithm->trackingStream();
        stream->setMatrix(m_savedRegistration);
        // Adding assigns into the existing component, which ends its listeners: listen again.
        stream->components().add(std::make_unique<InstrumentCalibrationDataComponent>(*m_savedCalibrations));
        connectCalibrations();
        stream->setMainInstrumentById(m_savedMain);
    }

    void TrackingStreamProperties::close(bool accepted)
    {
        // Fetched up front, since the main window needs the algorithm after this dialog has let go
        // of it.
        Algorithm* closing = algorithm();
        // The stream's threads must not reach a dialog that is closing.
        endConnections();
        m_algorithm = nullptr;
        MainWindowBase* window = mainWindow();
        if (window)
            window->closeAlgorithm(closing, true, false, accepted);
        else
            deleteLater();
    }

    void TrackingStreamProperties::accept()
    {
        // The button box reaches here twice (its clicked and its accepted signal): the second finds nothing.
        if (!m_algorithm)
            return;
        close(true);
        QDialog::accept();
    }

    void TrackingStreamProperties::reject()
    {
        // A second call must not write the saved values into the stream again.
        if (!m_algorithm)
            return;
        // Has to precede close(): once m_algorithm is null, resetValues() returns without
        // restoring anything.
        resetValues();
        close(false);
        QDialog::reject();
    }
} // namespace Veltrano
