#include "Stream/video/RemoteVideoStreamController.h"

#include "ui_RemoteVideoStreamController.h"

#include "Host/core/ByteSize.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Stream/video/RemoteVideoStream.h"

#include <QTimer>

#include <chrono>

namespace Veltrano
{
    namespace
    {
        const char* const category = "Stream.RemoteVideoStreamController";
        const int statsIntervalMs = 1000;
        // The button's "aborting ..." is painted before the close starts.
        const int stepDelayMs = 10;

        bool connecting(const RemoteVideoStream& stream)
        {
            const Stream::State state = stream.currentState();
            return state == Stream::Starting || state == Stream::Running;
        }
    } // namespace

    RemoteVideoStreamController::RemoteVideoStreamController(RemoteVideoStream* stream)
        : DataController(DataList{stream})
        , m_stream(stream)
        , m_ui(std::make_unique<Ui::RemoteVideoStreamController>())
    {
        m_ui->setupUi(this);
        updateUI();
        connect(m_ui->pushButtonStart, &QPushButton::clicked, this, [this] { onStartStop(); });
        m_statsTimer = new QTimer(this);
        m_statsTimer->setInterval(statsIntervalMs);
        connect(m_statsTimer, &QTimer::timeout, this, &RemoteVideoStreamController::updateStats);
        m_statsTimer->start();
    }

    RemoteVideoStreamController::~RemoteVideoStreamController()
    {
        // The attempt or close uses the stream, which may go right after its panel; what it posts back to this
        // panel is discarded with it.
        joinWorker();
    }

    void RemoteVideoStreamController::joinWorker()
    {
        if (m_connectThread.joinable())
            m_connectThread.join();
    }

    void RemoteVideoStreamController::showStatus(const QString& text)
    {
        m_ui->labelStatus->setText(text);
        m_ui->labelStatus->setToolTip(text);
    }

    bool RemoteVideoStreamController::createCompatible(const DataList& data, DataController** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<RemoteVideoStream*>(data[0]);
        if (!stream)
            return false;
        if (out)
            *out = new RemoteVideoStreamController(stream);
        return true;
    }

    void RemoteVideoStreamController::init()
    {
        connect(m_ui->checkBoxUseHardwareAcceleration, &QCheckBox::toggled, this,
                [this](bool checked) { onHardwareAccelerationToggled(checked); });
        m_ui->checkBoxUseHardwareAcceleration->setChecked(true);
    }

    void RemoteVideoStreamController::onSelectedDataChanged(const DataList& selection)
    {
        const std::vector<RemoteVideoStream*> streams = selection.getAll<RemoteVideoStream>();
        if (streams.empty())
            return;
        m_stream = streams.front();
        updateUI();
    }

    void RemoteVideoStreamController::onHardwareAccelerationToggled(bool checked)
    {
        if (checked)
            VELTRANO_LOG(3, category,
                         "Current build does NOT support CUDA based color conversion! HW Decoding might be slower "
                         "than the CPU based one.");
        m_stream->setUseHardwareAcceleration(checked);
    }

    void RemoteVideoStreamController::setDisabledForms(bool disabled)
    {
        Ui::RemoteVideoStreamController& ui = *m_ui;
        for (QWidget* field : std::initializer_list<QWidget*>{ui.lineEditHost, ui.spinBoxVideoPort,
                                                             ui.spinBoxControlPort,
                                                             ui.checkBoxUseHardwareAcceleration})
            field->setDisabled(disabled);
    }

    void RemoteVideoStreamController::updateUI()
    {
        // While an attempt runs the panel shows it, and its end sets the button and the fields: an enabled
        // button could start another attempt behind this one.
        if (m_connectThread.joinable())
            return;
        Ui::RemoteVideoStreamController& ui = *m_ui;
        ui.lineEditHost->setText(QString::fromStdString(m_stream->host()));
        // A port the stream holds beyond the boxes' range widens the box: a clamped one would be the port the
        // next start connects to.
        SettingBox::show(ui.spinBoxVideoPort, m_stream->videoPort());
        SettingBox::show(ui.spinBoxControlPort, m_stream->controlPort());
        QtHelpers::setSilent(ui.checkBoxUseHardwareAcceleration, m_stream->useHardwareAcceleration());
        ui.pushButtonStart->setEnabled(true);
        const bool live = connecting(*m_stream);
        setDisabledForms(live);
        ui.pushButtonStart->setText(live ? tr("Stop") : tr("Start"));
        const QString problem = QString::fromStdString(m_stream->linkProblem());
        showStatus(!problem.isEmpty() ? problem : live ? tr("Connected") : QString());
    }

    void RemoteVideoStreamController::onStartStop()
    {
        Ui::RemoteVideoStreamController& ui = *m_ui;
        ui.pushButtonStart->setEnabled(false);
        if (connecting(*m_stream))
        {
            ui.pushButtonStart->setText(tr("aborting ..."));
            QTimer::singleShot(stepDelayMs, this, &RemoteVideoStreamController::disconnect);
            return;
        }
        setDisabledForms(true);
        ui.pushButtonStart->setText(tr("Connecting ..."));
        showStatus(tr("Connecting ..."));
        checkConnection();
    }

    void RemoteVideoStreamController::checkConnection()
    {
        Ui::RemoteVideoStreamController& ui = *m_ui;
        m_stream->setUseHardwareAcceleration(ui.checkBoxUseHardwareAcceleration->isChecked());
        const std::string host = ui.lineEditHost->text().toStdString();
        const int videoPort = ui.spinBoxVideoPort->value();
        const int controlPort = ui.spinBoxControlPort->value();
        // One attempt at a time; the running one reports its end to the panel.
        if (m_connectThread.joinable())
            return;
        RemoteVideoStream* stream = m_stream;
        // Each channel may take its whole time-out towards a host that does not answer: not on the GUI thread.
        m_connectThread = std::thread([this, stream, host, videoPort, controlPort] {
            LogOwner::Scope scope(stream->logOwner());
            const bool connected = stream->tryConnect(host, videoPort, controlPort);
            QMetaObject::invokeMethod(
                this, [this, connected] { onConnectionAttemptEnded(connected); }, Qt::QueuedConnection);
        });
    }

    void RemoteVideoStreamController::onConnectionAttemptEnded(bool connected)
    {
        // The thread's last step was to post this call, so the join does not wait; a joinable thread means an
        // attempt runs.
        joinWorker();
        Ui::RemoteVideoStreamController& ui = *m_ui;
        const QString problem = QString::fromStdString(m_stream->linkProblem());
        if (connected)
            ui.pushButtonStart->setText(tr("Stop"));
        else
        {
            setDisabledForms(false);
            ui.pushButtonStart->setText(tr("Start"));
        }
        showStatus(!problem.isEmpty() ? problem : connected ? tr("Connected") : tr("Not connected"));
        ui.pushButtonStart->setEnabled(true);
    }

    void RemoteVideoStreamController::disconnect()
    {
        if (m_connectThread.joinable())
            return;
        m_ui->pushButtonStart->setEnabled(false);
        showStatus(tr("Closing ..."));
        RemoteVideoStream* stream = m_stream;
        // A server that stalls holds the close for its closing limit: not on the GUI thread.
        m_connectThread = std::thread([this, stream] {
            LogOwner::Scope scope(stream->logOwner());
            // The start that tryConnect began may still run: a close requested meanwhile is refused, and the
            // stream would go on to run while the panel reads "Start". The start's own future ends it first.
            if (stream->currentState() == Stream::Starting)
                stream->startAsync().wait_for(std::chrono::seconds(10));
            stream->closeAsync().wait();
            QMetaObject::invokeMethod(this, [this] { onCloseEnded(); }, Qt::QueuedConnection);
        });
    }

    void RemoteVideoStreamController::onCloseEnded()
    {
        joinWorker();
        setDisabledForms(false);
        m_ui->pushButtonStart->setEnabled(true);
        m_ui->pushButtonStart->setText(tr("Start"));
        showStatus(QString());
    }

    QString RemoteVideoStreamController::fpsText(double fps)
    {
        const auto whole = static_cast<long long>(fps);
        return whole == 0 ? QStringLiteral("---") : QString::number(whole);
    }

    QString RemoteVideoStreamController::bytesText(uint64_t bytesPerSecond)
    {
        if (bytesPerSecond == 0)
            return QStringLiteral("---");
        return QString::fromStdString(ByteSize::toString(bytesPerSecond)) + QStringLiteral("/s");
    }

    QString RemoteVideoStreamController::droppedText(uint64_t droppedPackets)
    {
        return droppedPackets == 0 ? QStringLiteral("---") : QString::number(droppedPackets);
    }

    void RemoteVideoStreamController::updateStats()
    {
        m_ui->labelDroppedPackets->setText(droppedText(m_stream->droppedPackets()));
        m_ui->labelFPS->setText(fpsText(m_stream->estimatedFPS()));
        m_ui->labelBytesPerSecond->setText(bytesText(m_stream->estimatedBytesPerSeconds()));
        // A channel the server closed shows here (and is logged once); an attempt or close shows its own text.
        if (m_connectThread.joinable())
            return;
        const QString problem = QString::fromStdString(m_stream->linkProblem());
        if (!problem.isEmpty())
            showStatus(problem);
    }
} // namespace Veltrano
