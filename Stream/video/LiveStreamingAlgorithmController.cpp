#include "Stream/video/LiveStreamingAlgorithmController.h"

#include "ui_LiveStreamingAlgorithmController.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Stream/video/LiveStreamingAlgorithm.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSignalBlocker>

namespace Veltrano
{
    namespace
    {
        const char* const category = "Stream.LiveStreamingAlgorithmController";
    }

    LiveStreamingAlgorithmController::LiveStreamingAlgorithmController(LiveStreamingAlgorithm* algorithm)
        : AlgorithmController(algorithm)
        , m_ui(std::make_unique<Ui::LiveStreamingAlgorithmController>())
        , m_algorithm(algorithm)
    {
        m_ui->setupUi(this);
        // The preset box shows labels of what the record holds as numbers, and the encoder is no setting. The host
        // chooser offers the machine's addresses and takes any other host typed into it.
        Properties schema;
        m_algorithm->declaration(&schema);
        SettingBox::bind(m_ui->spinBoxVideoPort, schema, "VideoPort");
        SettingBox::bind(m_ui->spinBoxControlPort, schema, "ControlPort");
        m_ui->comboBoxHost->setEditable(true);
        m_ui->comboBoxHost->setInsertPolicy(QComboBox::NoInsert);
        SettingBox::bind(m_ui->comboBoxHost, schema, "Host");
    }

    LiveStreamingAlgorithmController::~LiveStreamingAlgorithmController()
    {
        if (m_algorithm)
            m_algorithm->stopServers();
        m_ui.reset();
    }

    void LiveStreamingAlgorithmController::init()
    {
        Ui::LiveStreamingAlgorithmController& ui = *m_ui;
        // The form shows the algorithm's values before any of its signals is connected: nothing is written back
        // that its user did not change. A port the algorithm takes beyond the boxes' range widens the box.
        SettingBox::show(ui.spinBoxVideoPort, m_algorithm->videoTransferPort());
        SettingBox::show(ui.spinBoxControlPort, m_algorithm->controlTransferPort());

        {
            const QSignalBlocker blocker(ui.comboBoxHost);
            for (const QHostAddress& address : QNetworkInterface::allAddresses())
                if (address.protocol() == QAbstractSocket::IPv4Protocol)
                    ui.comboBoxHost->addItem(address.toString(), address.toString());
        }
        // The host the algorithm holds (its default, a stored one or one a job gave) is shown and kept, added to
        // the machine's addresses when it is none of them (a wildcard, a name): the panel never replaces it.
        SettingBox::show(ui.comboBoxHost, m_algorithm->host());

        for (VideoEncoder::Codec codec : VideoEncoder::availableCodecs())
        {
            ui.comboBoxEncoder->addItem(tr(VideoEncoder::codecName(codec).c_str()));
            m_codecIds.push_back(codec);
        }
        if (!m_codecIds.empty())
            m_algorithm->setEncoderId(m_codecIds.front());
        else
        {
            VELTRANO_LOG(4, category, "could not find Encoder to use for video compression");
            ui.pushButtonStart->setEnabled(false);
        }

        ui.comboBoxPreset->addItem(tr("Low Latency"));
        ui.comboBoxPreset->addItem(tr("Balanced"));
        ui.comboBoxPreset->addItem(tr("High Quality"));
        const VideoEncoder::Preset preset = m_algorithm->preset();
        QtHelpers::setSilent(ui.comboBoxPreset, static_cast<int>(preset));
        m_algorithm->setPreset(preset);

        connect(ui.pushButtonStart, &QPushButton::clicked, this, [this] { onStartStop(); });
        connect(ui.spinBoxVideoPort, QOverload<int>::of(&QSpinBox::valueChanged), this,
                [this](int port) { m_algorithm->setVideoTransferPort(port); });
        connect(ui.spinBoxControlPort, QOverload<int>::of(&QSpinBox::valueChanged), this,
                [this](int port) { m_algorithm->setControlTransferPort(port); });
        connect(ui.comboBoxHost, &QComboBox::currentTextChanged, this,
                &LiveStreamingAlgorithmController::onHostChanged);
        connect(ui.comboBoxPreset, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &LiveStreamingAlgorithmController::onPresetChanged);
        connect(ui.comboBoxEncoder, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &LiveStreamingAlgorithmController::onEncoderIdChanged);
    }

    void LiveStreamingAlgorithmController::onHostChanged(const QString& host)
    {
        // A host being typed is written as it stands; the host parameter refuses an empty text and keeps its own.
        m_algorithm->setHost(host.toStdString());
    }

    void LiveStreamingAlgorithmController::onPresetChanged(int index)
    {
        if (index < 0)
            return;
        m_algorithm->setPreset(static_cast<VideoEncoder::Preset>(index));
    }

    void LiveStreamingAlgorithmController::onEncoderIdChanged(int index)
    {
        if (index < 0 || index >= static_cast<int>(m_codecIds.size()))
            return;
        m_algorithm->setEncoderId(m_codecIds[static_cast<size_t>(index)]);
    }

    void LiveStreamingAlgorithmController::onStartStop()
    {
        Ui::LiveStreamingAlgorithmController& ui = *m_ui;
        // The button follows the last press, not the servers: a press that created nothing still reads
        // "Stop", and the next press asks the algorithm again.
        const bool running = m_algorithm->isServerRunning();
        for (QWidget* input : std::initializer_list<QWidget*>{ui.spinBoxVideoPort, ui.spinBoxControlPort,
                                                             ui.comboBoxHost, ui.comboBoxPreset, ui.comboBoxEncoder})
            input->setEnabled(running);
        if (running)
        {
            ui.pushButtonStart->setText(tr("Start"));
            m_algorithm->stopServers();
        }
        else
        {
            ui.pushButtonStart->setText(tr("Stop"));
            m_algorithm->compute();
        }
    }
} // namespace Veltrano
