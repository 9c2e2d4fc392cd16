// The device creation controller.
#include "Stream/igtl/CreateDeviceController.h"

#include "ui_IgtlCreateDeviceController.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/core/Log.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/core/Stream.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/CreateDeviceAlgorithm.h"
#include "Stream/processing/StreamForwarder.h"

#include <QMetaObject>

namespace Veltrano::IGTL
{
    namespace
    {
        // Text goes both ways as UTF-8: fromStdString decodes it here, and toStdString encodes it
        // again when the choosers are read back.
        QString qt(const std::string& text) { return QString::fromStdString(text); }

        QStringList qtList(const std::vector<std::string>& texts)
        {
            QStringList list;
            for (const std::string& text : texts)
                list.append(qt(text));
            return list;
        }
    }

    CreateDeviceController::CreateDeviceController(CreateDeviceAlgorithm* algorithm)
        : QWidget(nullptr),
          AlgorithmController(algorithm),
          m_ui(std::make_unique<Ui::IgtlCreateDeviceController>()),
          m_algorithm(algorithm)
    {
        // Creates the child widgets, so it has to run before m_ui's combo boxes are named below.
        m_ui->setupUi(this);
        // Each chooser edits its key of the algorithm's record; the items are what the connection offers.
        SettingBox::name(m_ui->deviceTypeComboBox, "streamType");
        SettingBox::name(m_ui->IgtlDataTypeComboBox, "Type");
        SettingBox::name(m_ui->deviceNameComboBox, "deviceName");
    }

    CreateDeviceController::~CreateDeviceController()
    {
        // The connected lambda captures this object, so the link is cut before the object goes
        // away. The pointer is still null when init() never ran.
        if (m_outputReadyConnection)
            m_outputReadyConnection->disconnect();
    }

    void CreateDeviceController::init()
    {
        initGui();
        if (m_algorithm->status() == CreateDeviceAlgorithm::WaitingForData)
            setVisible(false);
        // Always queued: the emission may come from another thread, and the slot removes the algorithm, which
        // must not happen while its signal is still emitting.
        m_outputReadyConnection = m_algorithm->signalOutputReady.connect(
            [this] { QMetaObject::invokeMethod(this, "updateData", Qt::QueuedConnection); });
    }

    void CreateDeviceController::initGui()
    {
        if (Connection* connection = m_algorithm->connection())
            m_ui->connectionNameLabel->setText(qt(connection->name()));
        // Editable, so the user can also type a name that the connection has not seen.
        m_ui->deviceNameComboBox->setEditable(true);
        // The kinds are added before the change handler is connected, so filling this list
        // triggers no reload.
        m_ui->deviceTypeComboBox->addItems(qtList(m_algorithm->getSupportedIgtlDevices()));
        connect(m_ui->deviceTypeComboBox, &QComboBox::currentTextChanged, this, [this] { reloadAvailableTypes(); });
        connect(m_ui->IgtlDataTypeComboBox, &QComboBox::currentTextChanged, this,
                [this] { reloadAvailableDeviceNames(); });
        // The choosers are restored from kind to type to name, because each reload clears the list
        // that depends on it; restoring the name first would lose it.
        m_ui->deviceTypeComboBox->setCurrentText(qt(m_algorithm->p_streamType.value()));
        // The handler runs only when the current text really changes, so the reload is also called
        // directly; otherwise the type list could stay empty for the kind already selected.
        reloadAvailableTypes();
        m_ui->IgtlDataTypeComboBox->setCurrentText(qt(m_algorithm->p_type.value()));
        reloadAvailableDeviceNames();
        const QString deviceName = qt(m_algorithm->p_deviceName.value());
        // A stored name that is not among those seen is added as an item. With "A" and "B" seen
        // and "C" stored, the list becomes A, B, C with C selected.
        if (m_ui->deviceNameComboBox->findText(deviceName, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            m_ui->deviceNameComboBox->addItem(deviceName);
        m_ui->deviceNameComboBox->setCurrentText(deviceName);
        connect(m_ui->computeButton, &QPushButton::clicked, this, [this] { onCompute(); });
    }

    void CreateDeviceController::reloadAvailableTypes() const
    {
        const std::string kind = m_ui->deviceTypeComboBox->currentText().toStdString();
        // Clearing and refilling changes the current type, which in turn runs
        // reloadAvailableDeviceNames() through the connected signal.
        m_ui->IgtlDataTypeComboBox->clear();
        m_ui->IgtlDataTypeComboBox->addItems(qtList(CreateDeviceAlgorithm::getSupportedIgtlTypes(kind)));
    }

    void CreateDeviceController::reloadAvailableDeviceNames() const
    {
        const std::string type = m_ui->IgtlDataTypeComboBox->currentText().toStdString();
        // This also empties the edit field, so a name the user typed is dropped when the message
        // type changes.
        m_ui->deviceNameComboBox->clear();
        m_ui->deviceNameComboBox->addItems(qtList(m_algorithm->getConnectedDevices(type)));
    }

    void CreateDeviceController::executeAlgorithm() const
    {
        // The parameters are written first because compute() works from them. It returns nothing;
        // the result is read later through status() and takeOutput().
        m_algorithm->p_streamType.setValue(m_ui->deviceTypeComboBox->currentText().toStdString());
        m_algorithm->p_type.setValue(m_ui->IgtlDataTypeComboBox->currentText().toStdString());
        m_algorithm->p_deviceName.setValue(m_ui->deviceNameComboBox->currentText().toStdString());
        m_algorithm->compute();
    }

    void CreateDeviceController::onCompute()
    {
        // Ignores a click that arrives between the close request and the actual removal of the
        // form.
        if (m_finished)
            return;
        executeAlgorithm();
        addDataToDataModel();
    }

    // Invoked by name through the meta-object system, so it must remain a slot with this exact
    // name.
    void CreateDeviceController::updateData()
    {
        VELTRANO_LOG(2, "", "data received even from slot");
        addDataToDataModel();
    }

    void CreateDeviceController::addDataToDataModel()
    {
        if (m_finished)
            return;
        OwningDataList output = m_algorithm->takeOutput();
        const int status = m_algorithm->status();
        // Not a failure: the device exists but has no data yet. The form hides and stays alive,
        // and updateData() comes back here once the algorithm signals its output.
        if (output.size() != 1 && status == CreateDeviceAlgorithm::WaitingForData)
        {
            setVisible(false);
            return;
        }
        MainWindowBase* window = mainWindow();
        Algorithm* algorithm = m_algorithm;
        if (status != Algorithm::Success)
        {
            VELTRANO_LOG(4, "", "Failed to compute algorithm: IGTLinkCreateDeviceAlgorithm");
            m_finished = true;
            if (window)
                window->closeAlgorithm(algorithm, true, true, true);
            return;
        }
        // Success without exactly one data object leaves nothing to show, so the algorithm is
        // closed without an error message.
        if (output.size() != 1)
        {
            m_finished = true;
            if (window)
                window->closeAlgorithm(algorithm, true, true, true);
            return;
        }
        // The pointer is taken before the list is moved away; the forwarder and its target rely on
        // the models keeping the data alive.
        Data* created = output[0];
        addToDataAndAnnotationModels(std::move(output));
        std::unique_ptr<StreamForwarder> forwarder;
        // The forwarder is built while m_algorithm may still be used, because the input data is
        // reached through it.
        if (Data* input = m_algorithm->inputData())
            forwarder = getStreamForwarder(input, created);
        // Fetched before the close request for the same reason: display() belongs to this
        // controller.
        DisplayWidgetMulti* view = display();
        // The window removes the algorithm and this controller on a later pass of the event loop; nothing of
        // this object is used after the request.
        m_finished = true;
        if (window)
            window->closeAlgorithm(algorithm, true, true, true);
        // Without a main window nobody can take the forwarder over, and it is destroyed on return.
        if (forwarder && window)
        {
            window->addAlgorithm(std::move(forwarder));
            if (view)
                view->update();
        }
    }

    std::unique_ptr<StreamForwarder> CreateDeviceController::getStreamForwarder(Data* source, Data* target)
    {
        // A cast that fails, or a null argument, puts a null entry in the list, so the factories
        // see two entries in the order source, target.
        const DataList data{dynamic_cast<Stream*>(source), dynamic_cast<Stream*>(target)};
        for (AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
        {
            // The factories are asked in their listed order and the first match ends the search,
            // so a later factory that also fits is not consulted.
            std::unique_ptr<StreamForwarder> forwarder = factory->instantiateAlgorithm<StreamForwarder>(data);
            if (forwarder)
            {
                forwarder->compute();
                return forwarder;
            }
        }
        return nullptr;
    }
}
