/*
 * Lets the user run one executor: the controls write straight into its parameters, while the
 * chosen algorithm is handed over only when the start button is pressed. The executor then makes
 * the algorithm on a following frame and announces it from the processing thread; onOutputChanged,
 * back on the GUI thread, hides the chooser and has the algorithm's own panel placed in the main
 * window. Parameter changes made elsewhere come back through updateGUI. The executor is held as a
 * plain pointer and must stay alive while the panel uses it.
 */
#include "Stream/processing/StreamAlgorithmExecutorController.h"

#include "ui_StreamAlgorithmExecutorController.h"

#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/DefaultControllerDecorator.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/processing/StreamAlgorithmExecutor.h"

#include <QMetaObject>
#include <QPointer>

namespace Veltrano
{
    StreamAlgorithmExecutorController::StreamAlgorithmExecutorController(StreamAlgorithmExecutor* executor)
        : StreamControllerBase(executor, false)
        , m_ui(std::make_unique<Ui::StreamAlgorithmExecutorController>())
        , m_executor(executor)
    {
        m_ui->setupUi(this);
        // Each control bound to its key in the executor's record: the queue box takes the declared range. The
        // algorithm chooser offers what this panel can run, so it names its key without taking the choices.
        Properties schema;
        m_executor->declaration(&schema);
        SettingBox::bind(m_ui->spinBox_queueSize, schema, "queueSize");
        SettingBox::bind(m_ui->checkBox_gpu, schema, "processOnGpu");
        SettingBox::bind(m_ui->checkBox_blocking, schema, "forceBlocking");
        SettingBox::name(m_ui->comboBox_alg, "algorithmName");
        updateGUI();
        // Parameters change on any thread; the widgets follow on the GUI thread.
        m_executor->signalParametersChanged.connect(static_cast<const SignalReceiver*>(this), [this] {
            // AutoConnection runs the lambda at once on the GUI thread and queues it from any
            // other; Qt drops a queued call if the panel is destroyed first.
            QMetaObject::invokeMethod(this, [this] { updateGUI(); }, Qt::AutoConnection);
        });
    }

    StreamAlgorithmExecutorController::~StreamAlgorithmExecutorController()
    {
        // Cut first, so that no executor signal starts an update or a new panel while this one is
        // being taken down.
        disconnectAll();
        if (m_dependentController)
        {
            // The window has to let go of the panel before the reset below deletes it.
            if (MainWindowBase* window = mainWindow())
                window->removeController(m_dependentController.get());
            m_dependentController.reset();
        }
    }

    void StreamAlgorithmExecutorController::updateGUI()
    {
        SettingBox::show(m_ui->spinBox_queueSize, m_executor->queueSize.value());
        QtHelpers::setSilent(m_ui->checkBox_gpu, m_executor->processOnGpu.value());
        QtHelpers::setSilent(m_ui->checkBox_blocking, m_executor->forceBlocking.value());
        const QString name = QString::fromStdString(m_executor->streamAlgorithmName());
        if (name.isEmpty())
            return;
        // A configured name the chooser lacks is added, because a box that is not editable ignores
        // setCurrentText for unlisted text. The start button would then hand over a different
        // algorithm than the configured one.
        if (m_ui->comboBox_alg->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            m_ui->comboBox_alg->addItem(name);
        m_ui->comboBox_alg->setCurrentText(name);
    }

    void StreamAlgorithmExecutorController::init()
    {
        SettingBox::show(m_ui->spinBox_queueSize, m_executor->queueSize.value());
        QtHelpers::setSilent(m_ui->checkBox_gpu, m_executor->processOnGpu.value());
        QtHelpers::setSilent(m_ui->checkBox_blocking, m_executor->forceBlocking.value());
        connect(m_ui->spinBox_queueSize, QOverload<int>::of(&QSpinBox::valueChanged), this,
                &StreamAlgorithmExecutorController::onQueueSizeChanged);
        connect(m_ui->checkBox_gpu, &QCheckBox::toggled, this, &StreamAlgorithmExecutorController::onRunOnGPUChanged);
        connect(m_ui->checkBox_blocking, &QCheckBox::toggled, this,
                &StreamAlgorithmExecutorController::onBlockingChanged);
        connect(m_ui->pushButton_start, &QPushButton::clicked, this, &StreamAlgorithmExecutorController::onStart);

        // An executor that already has an algorithm and a taken output needs no choice, so the
        // chooser is skipped and the algorithm's panel appears at once. Otherwise the base init
        // waits for onStart or onOutputChanged.
        if (m_executor->isOutputTaken() && m_executor->streamAlgorithm())
        {
            m_ui->label_alg->hide();
            m_ui->comboBox_alg->hide();
            m_ui->pushButton_start->hide();
            createDependentController();
            StreamControllerBase::init();
        }

        // Announced from the processing thread: handled on the GUI thread.
        m_executor->signalOutputChanged.connect(static_cast<const SignalReceiver*>(this), [this] {
            // The slot is found by its name at run time, so renaming it without changing this
            // string still compiles, but the call fails.
            QMetaObject::invokeMethod(this, "onOutputChanged", Qt::AutoConnection);
        });
    }

    void StreamAlgorithmExecutorController::onQueueSizeChanged(int value)
    {
        // The executor's own value handler passes the number on to the running queue: changing 5
        // to 8 sets its capacity to 8 without a restart.
        m_executor->queueSize.setValue(value);
    }

    void StreamAlgorithmExecutorController::onRunOnGPUChanged(bool value)
    {
        m_executor->processOnGpu.setValue(value);
    }

    void StreamAlgorithmExecutorController::onBlockingChanged(bool value)
    {
        m_executor->forceBlocking.setValue(value);
    }

    void StreamAlgorithmExecutorController::onStart()
    {
        // Only the name is set here. The chooser stays visible until onOutputChanged, so after a
        // failed creation another name can be picked and started.
        m_executor->setStreamAlgorithmName(m_ui->comboBox_alg->currentText().toStdString());
        StreamControllerBase::init();
    }

    void StreamAlgorithmExecutorController::onOutputChanged()
    {
        m_ui->label_alg->hide();
        m_ui->comboBox_alg->hide();
        m_ui->pushButton_start->hide();
        createDependentController();
        StreamControllerBase::init();
    }

    void StreamAlgorithmExecutorController::createDependentController()
    {
        MainWindowBase* window = mainWindow();
        if (m_dependentController)
        {
            if (window)
                window->removeController(m_dependentController.get());
            m_dependentController.reset();
        }
        Algorithm* algorithm = m_executor->streamAlgorithm();
        if (!algorithm)
            return;
        m_dependentController = FactoryRegistry::get().createAlgorithmController(algorithm);
        if (!m_dependentController)
            return;
        if (window)
            window->placeController(m_dependentController.get());
        if (auto* decorator = dynamic_cast<DefaultControllerDecorator*>(m_dependentController->getDecorator()))
        {
            // This object owns the panel and removes it itself, so the panel must not be closed on
            // its own.
            decorator->setClosable(false);
            decorator->setTitleOverride(tr("Stream: ") + QString::fromStdString(algorithm->factoryInfo().name));
        }
    }
} // namespace Veltrano
