/*
 * Runs the control panel of a simulated tracking stream: start and stop, frame rate, adding and
 * removing instruments, and an editor for the selected one. The constructor makes the rate box and
 * a first editor from the algorithm alone; init() then fetches the stream, lays out the panel and
 * selects an instrument. Selection drives the editor: the table's signal replaces it with one of
 * the instrument's kind, and its edits go back to the stream as partial records. Changes made by
 * the stream return through its signals, which are brought to the panel's thread before a widget
 * is touched. Handlers ask for the stream anew at every call and do nothing without one.
 */
#include "Stream/sources/FakeTrackingStreamController.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Stream/gui/TrackingInstrumentTable.h"
#include "Stream/sources/ConstantDeviceWidget.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/sources/OscillatingDeviceWidget.h"
#include "Stream/sources/SweepDeviceWidget.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace Veltrano
{
    namespace
    {
        // Looks the rate up by its key because the stream has no getter for it; 0 means that no
        // parameter of that name and type was found.
        double fpsOf(const FakeTrackingStream& stream)
        {
            if (auto* rate = dynamic_cast<const Parameter<double>*>(stream.parameter("fps")))
                return rate->value();
            return 0.0;
        }
    }

    FakeTrackingStreamController::FakeTrackingStreamController(
        CreateStreamIoAlgorithm<FakeTrackingStream, true, true>* algorithm, bool addDefaultDevice)
        : StreamControllerBase(static_cast<StreamIoAlgorithm*>(algorithm), false), m_addDefaultDevice(addDefaultDevice)
    {
        // Made here, placed once the panel has its stream: the job language finds the setting it edits before.
        m_frequencyBox = new QDoubleSpinBox(this);
        m_frequencyBox->setObjectName("frequencyBox");
        m_frequencyBox->setSingleStep(1.0);
        m_frequencyBox->setDecimals(1);
        m_frequencyBox->hide();
        Properties schema;
        if (algorithm)
            algorithm->declaration(&schema);
        // Without an algorithm the schema is still empty here; setupGUI() declares the box again
        // from the stream's own record.
        SettingBox::bind(m_frequencyBox, schema, "fps");
        // The editor of the device init() will select, made here for the same reason: the last device the
        // record the stream is made with gives (kinds in the order the stream makes them), else the one the
        // panel adds to a stream without instruments. init() puts the editor of the selected instrument in its
        // place.
        if (m_addDefaultDevice)
        {
            Properties given;
            if (algorithm)
                algorithm->configuration(&given);
            // Stays the choice when the record has no device blocks, matching the device init()
            // adds to an empty stream.
            std::string kind = "OscillatingDevice";
            const Properties* last = nullptr;
            if (const Properties* devices = given.subProperties("Devices"))
                for (const char* each : {"OscillatingDevice", "SweepDevice", "ConstantDevice"})
                    for (const Properties* block : devices->subPropertiesAll(each))
                    {
                        // Later blocks overwrite earlier ones: with one constant and two sweep
                        // blocks, in whatever order they were written, the sweeps are visited
                        // first and the constant block wins.
                        kind = each;
                        last = block;
                    }
            // No stream exists yet, so the editor gets null. The kind is one of the three known
            // names, so the result is not null.
            m_deviceWidget = makeDeviceWidget(kind, nullptr);
            // The block lies inside the local record, so it has to be read before this scope ends.
            if (last)
                m_deviceWidget->configure(last);
            m_deviceWidget->hide();
        }
    }

    // Makes the editor for a kind, as a child of the panel. Any other name gives null, including
    // the empty one of a record that no instrument filled in.
    DeviceWidget* FakeTrackingStreamController::makeDeviceWidget(const std::string& kind, FakeTrackingStream* stream)
    {
        if (kind == "OscillatingDevice")
            return new OscillatingDeviceWidget(stream, this);
        if (kind == "SweepDevice")
            return new SweepDeviceWidget(stream, this);
        if (kind == "ConstantDevice")
            return new ConstantDeviceWidget(stream, this);
        return nullptr;
    }

    FakeTrackingStreamController::~FakeTrackingStreamController()
    {
        // Signals are cut off first, so that none calls into a panel that is being taken down.
        disconnectAll();
        // The base deletes the stream next; the table follows the stream and goes before it.
        delete m_instrumentTable;
        m_instrumentTable = nullptr;
    }

    // The cached pointer is not cleared when the stream goes, so the base's stream() decides
    // whether it may be used. Handlers should come through here and not read the member directly.
    FakeTrackingStream* FakeTrackingStreamController::fakeStream() const
    {
        return stream() ? m_stream : nullptr;
    }

    void FakeTrackingStreamController::init()
    {
        // Deleted at once: a job's --ui finds controls by name, and must not find this one's.
        delete m_deviceWidget;
        m_deviceWidget = nullptr;
        StreamControllerBase::init();
        // Has to precede setupGUI() and the selection, which get the stream through fakeStream().
        m_stream = dynamic_cast<FakeTrackingStream*>(stream());
        if (!m_stream)
        {
            VELTRANO_LOG(4, "FakeTrackingStreamController", "Input stream must be a FakeTrackingStream");
            return;
        }
        // Builds the table and its selection connection before a device is added, so that the
        // selection below opens an editor.
        setupGUI();
        if (m_addDefaultDevice && m_stream->numInstruments(false) == 0)
        {
            // Of the kind whose editor the constructor made.
            m_stream->addDevice(std::make_unique<FakeTrackingStream::OscillatingDevice>(
                Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 1.0));
        }
        // The last instrument's editor, whether the panel added it or the stream's record made it.
        selectLastInstrument();
        // Queued, so the button is changed on the panel's thread whichever thread changed the
        // state. The call goes by name, so updateGUI has to stay invokable through Qt's
        // meta-object system.
        m_stream->signalStateChanged.connect(static_cast<const SignalReceiver*>(this), [this](Stream::StateChange) {
            QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
        });
        // The signal reports changes alone, so the present state is shown once by hand.
        updateGUI();
    }

    void FakeTrackingStreamController::setupGUI()
    {
        FakeTrackingStream* s = fakeStream();
        // An existing table means the panel is already built, and a second call leaves it alone.
        if (!s || m_instrumentTable)
            return;
        auto* layout = new QVBoxLayout(this);

        m_generalGroupBox = new QGroupBox(tr("General"), this);
        auto* grid = new QGridLayout(m_generalGroupBox);
        m_initButton = new QPushButton(tr("Init"), m_generalGroupBox);
        m_initButton->setObjectName("initButton");
        m_startButton = new QPushButton(tr("Start"), m_generalGroupBox);
        m_startButton->setObjectName("startButton");
        grid->addWidget(m_initButton, 0, 0);
        grid->addWidget(m_startButton, 0, 1);
        layout->addWidget(m_generalGroupBox);
        connect(m_initButton, &QPushButton::clicked, this, &FakeTrackingStreamController::onInitClicked);
        connect(m_startButton, &QPushButton::clicked, this, &FakeTrackingStreamController::onStartClicked);

        auto* frequencyRow = new QHBoxLayout();
        frequencyRow->addWidget(new QLabel(tr("Frequency [Hz]:"), this));
        // The rate before the box can write anything back: at first a whole number (truncated), as the panel
        // has always shown it; the stream keeps its own until the box is changed.
        Properties record;
        s->configuration(&record);
        SettingBox::declare(m_frequencyBox, record, "fps");
        // Comes before valueChanged is connected: a stream at 59.94 shows 59 here and still runs
        // at 59.94.
        SettingBox::show(m_frequencyBox, std::trunc(fpsOf(*s)));
        frequencyRow->addWidget(m_frequencyBox);
        m_frequencyBox->show();
        layout->addLayout(frequencyRow);
        connect(m_frequencyBox, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double value) {
            if (FakeTrackingStream* fs = fakeStream())
                if (auto* rate = dynamic_cast<Parameter<double>*>(fs->parameter("fps")))
                    rate->setValue(value);
        });
        s->signalParametersChanged.connect(static_cast<const SignalReceiver*>(this), [this] { showFrequency(); });

        auto* buttonRow = new QHBoxLayout();
        m_addButton = new QToolButton(this);
        m_addButton->setObjectName("addButton");
        m_addButton->setText("Add");
        m_addButton->setPopupMode(QToolButton::InstantPopup);
        m_addButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        auto* menu = new QMenu(m_addButton);
        m_addButton->setMenu(menu);
        // Each kind with its starting values.
        QAction* oscillating = menu->addAction("Oscillating");
        QAction* sweep = menu->addAction("Sweep");
        QAction* constant = menu->addAction("Constant");
        // Takes the device over; without a stream it is destroyed on return. Selecting the last
        // instrument relies on the stream listing a new one at the end.
        auto addAndSelect = [this](std::unique_ptr<FakeTrackingStream::Device> device) {
            FakeTrackingStream* fs = fakeStream();
            if (!fs)
                return;
            fs->addDevice(std::move(device));
            selectLastInstrument();
        };
        // The helper is captured by value, since the local one is gone when the menu is used.
        connect(oscillating, &QAction::triggered, this, [addAndSelect] {
            addAndSelect(std::make_unique<FakeTrackingStream::OscillatingDevice>(Eigen::Vector3d::Zero(),
                                                                                 Eigen::Vector3d::UnitX(), 1.0));
        });
        connect(sweep, &QAction::triggered, this, [addAndSelect] {
            // Swings 2 mm to either side along y and 22.5 degrees to either side about x; at 0.1
            // radians per second a full swing takes about 63 s.
            addAndSelect(std::make_unique<FakeTrackingStream::SweepDevice>(
                Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 2.0, 22.5, 0.0, 0.1));
        });
        connect(constant, &QAction::triggered, this, [addAndSelect] {
            addAndSelect(std::make_unique<FakeTrackingStream::ConstantDevice>(Eigen::Vector3d::Zero()));
        });
        m_removeButton = new QPushButton("Remove", this);
        m_removeButton->setObjectName("removeButton");
        // Nothing is selected yet; onSelectedInstrumentChanged() enables the button once an id is.
        m_removeButton->setEnabled(false);
        connect(m_removeButton, &QPushButton::clicked, this, &FakeTrackingStreamController::onRemoveClicked);
        buttonRow->addWidget(m_addButton);
        buttonRow->addWidget(m_removeButton);
        layout->addLayout(buttonRow);

        m_instrumentTable = new TrackingInstrumentTable(*s, InstrumentTableConfiguration(0xffff), this);
        layout->addWidget(m_instrumentTable);
        m_instrumentTable->signalInstrumentSelected.connect(
            static_cast<const SignalReceiver*>(this), [this](const std::string& id) { onSelectedInstrumentChanged(id); });

        // An empty slot below the table, filled by onSelectedInstrumentChanged() with the current
        // editor.
        m_deviceLayout = new QVBoxLayout();
        layout->addLayout(m_deviceLayout);
    }

    void FakeTrackingStreamController::onStreamRemoved()
    {
        // Deleted now, not later: the table's queued refreshes would read the stream once it is gone.
        delete m_instrumentTable;
        m_instrumentTable = nullptr;
        // The editor was given the stream's pointer, so it goes at once too.
        delete m_deviceWidget;
        m_deviceWidget = nullptr;
        if (m_removeButton)
            m_removeButton->setEnabled(false);
    }

    void FakeTrackingStreamController::showFrequency()
    {
        // The rate can be set from any thread, so the signal may arrive on another one. The call
        // then posts itself to the panel's thread and reads the rate there, showing the value
        // current at that time.
        if (QThread::currentThread() != thread())
        {
            QMetaObject::invokeMethod(this, [this] { showFrequency(); }, Qt::QueuedConnection);
            return;
        }
        FakeTrackingStream* s = fakeStream();
        if (!s || !m_frequencyBox)
            return;
        // Passed on untruncated, unlike the first display: 59.94 reaches the box as 59.94.
        SettingBox::show(m_frequencyBox, fpsOf(*s));
    }

    void FakeTrackingStreamController::updateGUI()
    {
        FakeTrackingStream* s = fakeStream();
        if (!s || !m_startButton)
            return;
        // Every state but Running reads as Start, the same test onStartClicked() uses to choose
        // its action.
        m_startButton->setText(s->currentState() == Stream::Running ? tr("Stop") : tr("Start"));
    }

    void FakeTrackingStreamController::onInitClicked() {}

    void FakeTrackingStreamController::onStartClicked()
    {
        FakeTrackingStream* s = fakeStream();
        if (!s)
            return;
        // Neither call is waited for, and the label is left alone here: it follows when the stream
        // reports its new state.
        if (s->currentState() == Stream::Running)
            (void)s->stopAsync();
        else
            (void)s->startAsync();
    }

    void FakeTrackingStreamController::onRemoveClicked()
    {
        FakeTrackingStream* s = fakeStream();
        if (!s || !m_instrumentTable)
            return;
        // Falls back to the main instrument after a removal; when the id was unknown the selection
        // stays as it was.
        if (s->removeDevice(m_instrumentTable->selectedInstrument()))
            m_instrumentTable->selectInstrument(s->mainInstrumentId());
    }

    // Used after a device is added and at the end of init(). An empty stream leaves the selection
    // alone.
    void FakeTrackingStreamController::selectLastInstrument()
    {
        FakeTrackingStream* s = fakeStream();
        if (!s || !m_instrumentTable)
            return;
        const std::vector<TrackingInstrument> instruments = s->instruments();
        if (instruments.empty())
            return;
        // The editor follows through the table's selection signal.
        if (!m_instrumentTable->selectInstrument(instruments.back().id.ID()))
            VELTRANO_LOG(4, "FakeTrackingStreamController", "Failed to select last instrument");
    }

    void FakeTrackingStreamController::onSelectedInstrumentChanged(const std::string& id)
    {
        if (m_deviceWidget)
        {
            m_deviceLayout->removeWidget(m_deviceWidget);
            // Hidden now because deleteLater() keeps the widget alive until the event loop gets to
            // it, and it would show beside its successor.
            m_deviceWidget->hide();
            m_deviceWidget->deleteLater();
            m_deviceWidget = nullptr;
        }
        FakeTrackingStream* s = fakeStream();
        if (!s)
            return;
        Properties record;
        // The record's name comes back as the kind, such as "SweepDevice". An unknown or empty id
        // leaves it unnamed, so no editor is made and the slot stays empty.
        s->configurationDevice(id, record);
        const std::string& kind = record.name();
        DeviceWidget* editor = makeDeviceWidget(kind, s);
        if (editor)
        {
            editor->setId(id);
            // Filled before deviceChanged is connected, so loading the values cannot be written
            // back to the stream as a user's edit.
            editor->configure(&record);
            m_deviceLayout->addWidget(editor);
            connect(editor, &DeviceWidget::deviceChanged, this, &FakeTrackingStreamController::onDeviceChanged);
            m_deviceWidget = editor;
        }
        if (m_removeButton)
            m_removeButton->setEnabled(!id.empty());
    }

    void FakeTrackingStreamController::onDeviceChanged(const QString& id)
    {
        FakeTrackingStream* s = fakeStream();
        if (!s || !m_deviceWidget)
            return;
        // Only the value its user changed: the others show the device's, which a change elsewhere must not
        // overwrite.
        Properties record;
        m_deviceWidget->changes(&record);
        // Uses the id sent with the signal, not the table's selection. If that instrument has been
        // removed meanwhile, the call does nothing.
        s->configureDevice(id.toStdString(), record);
    }
}
