#include "Stream/sources/FakeImageStreamController.h"

#include "ui_FakeImageStreamController.h"

#include "Host/core/Log.h"
#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/image/ImageDescriptor.h"
#include "Stream/core/StreamData.h"
#include "Stream/sources/FakeImageStream.h"

#include <QCoreApplication>
#include <QSpinBox>

#include <string>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // The whole-number key of the chooser's choice; `otherwise` when it holds none.
        int chosen(const QComboBox& box, int otherwise)
        {
            bool ok = false;
            const int key = QString::fromStdString(SettingBox::choice(box)).toInt(&ok);
            return ok ? key : otherwise;
        }
    }

    FakeImageStreamController::FakeImageStreamController(CreateStreamIoAlgorithm<FakeImageStream, true, true>* algorithm)
        : StreamControllerBase(static_cast<StreamIoAlgorithm*>(algorithm), false),
          m_ui(std::make_unique<Ui_FakeImageStreamController>())
    {
        m_ui->setupUi(this);
        // Each control bound to its key in the algorithm's record: the boxes take their declared ranges, the type
        // choosers the declared choices.
        Properties schema;
        if (algorithm)
            algorithm->declaration(&schema);
        const std::pair<QWidget*, const char*> settings[] = {
            {m_ui->spinWidth, "descriptor/width"},
            {m_ui->spinHeight, "descriptor/height"},
            {m_ui->spinSlices, "descriptor/slices"},
            {m_ui->spinChannels, "descriptor/channels"},
            {m_ui->spinNumImages, "numImages"},
            {m_ui->spinFramerate, "fps"},
            {m_ui->checkBoxAddVitals, "emitVitalsData"},
            {m_ui->comboBoxPixelType, "descriptor/pixelType"},
            {m_ui->comboBoxImageType, "emittedImageRepresentation"},
        };
        for (const auto& [control, key] : settings)
            SettingBox::bind(control, schema, key);

        connect(m_ui->buttonStartStop, &QPushButton::clicked, this, &FakeImageStreamController::onStartStop);
        connect(m_ui->buttonApply, &QPushButton::clicked, this, &FakeImageStreamController::onDescriptorApply);
        // A new pixel type applies at once, with the shape's boxes the user changed but did not yet apply.
        connect(m_ui->comboBoxPixelType, &QComboBox::currentTextChanged, this, [this] { onDescriptorApply(false); });
        connect(m_ui->comboBoxImageType, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                &FakeImageStreamController::onImageTypeChanged);
        connect(m_ui->checkBoxAddVitals, &QCheckBox::toggled, this, &FakeImageStreamController::onAddVitalsToggled);
        connect(m_ui->spinFramerate, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                &FakeImageStreamController::onFramerateChanged);
    }

    FakeImageStreamController::~FakeImageStreamController()
    {
        // The stream's threads must be out of this controller's slots before anything of it goes.
        disconnectAll();
    }

    FakeImageStream* FakeImageStreamController::fakeStream() const
    {
        // The base forgets the stream when the host removes it; so does this panel.
        return stream() ? m_stream : nullptr;
    }

    void FakeImageStreamController::init()
    {
        StreamControllerBase::init();
        m_stream = dynamic_cast<FakeImageStream*>(stream());
        if (!m_stream)
        {
            VELTRANO_LOG(4, "FakeImageStreamController", "Input stream must be a FakeImageStream");
            updateGUI();
            return;
        }
        m_stream->signalStateChanged.connect(static_cast<const SignalReceiver*>(this), [this](Stream::StateChange) {
            QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
        });
        // A rate set elsewhere (a record, or one the stream set back to what it can give) shows in the box.
        m_stream->signalParametersChanged.connect(static_cast<const SignalReceiver*>(this), [this] {
            QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
        });
        updateGUI();
        // The kind slot only notes the kind: connecting to the data signal from inside the kind signal could
        // wait for a frame's emission that itself waits for the kind signal.
        m_stream->signalKindChanged.connect(static_cast<const SignalReceiver*>(this), [this](Data::Kind kind) {
            m_pendingKind.store(static_cast<int>(kind));
        });
        m_stream->signalStreamData.connect(static_cast<const SignalReceiver*>(this),
                                           [this](const std::shared_ptr<const StreamData>& frame) { onStreamData(frame); });
    }

    void FakeImageStreamController::onStreamData(const std::shared_ptr<const StreamData>&)
    {
        const int kind = m_pendingKind.exchange(-1);
        if (kind < 0)
            return;
        QMetaObject::invokeMethod(
            this, [this, kind] { redisplay(static_cast<Data::Kind>(kind)); }, Qt::QueuedConnection);
    }

    void FakeImageStreamController::redisplay(Data::Kind kind)
    {
        FakeImageStream* s = fakeStream();
        DisplayWidgetMulti* d = display();
        if (!s || !d)
            return;
        d->hideData(s, 0);
        QCoreApplication::processEvents();
        // The events may have removed the stream (or the display's window).
        s = fakeStream();
        d = display();
        if (!s || !d)
            return;
        d->showData(s);
        if (kind == Data::KIND_VOLUME)
        {
            d->showMPRViews(true);
            d->show3DView(true);
        }
        else
            d->show2DView(true);
    }

    void FakeImageStreamController::updateGUI()
    {
        FakeImageStream* s = fakeStream();
        if (!s)
        {
            setEnabled(false);
            return;
        }
        setEnabled(true);
        const Stream::State state = s->currentState();
        m_ui->buttonStartStop->setText(state == Stream::Running || state == Stream::Starting ? tr("Stop") : tr("Start"));

        const ImageDescriptor descriptor = s->descriptor();
        const int count = s->numImages();
        // A box or chooser the user changed and did not yet apply keeps what was typed into it.
        if (!SettingBox::edited(*m_ui->comboBoxImageType))
            SettingBox::show(m_ui->comboBoxImageType, std::to_string(static_cast<int>(s->emittedImageRepresentation())));
        if (!SettingBox::edited(*m_ui->comboBoxPixelType))
            SettingBox::show(m_ui->comboBoxPixelType, std::to_string(static_cast<int>(descriptor.pixelType)));
        // The boxes take their ranges from the stream's declaration, and grow to show what the stream holds.
        Properties record;
        s->configuration(&record);
        const std::pair<QSpinBox*, int> counts[] = {{m_ui->spinWidth, descriptor.width},
                                                    {m_ui->spinHeight, descriptor.height},
                                                    {m_ui->spinSlices, descriptor.slices},
                                                    {m_ui->spinChannels, descriptor.channels},
                                                    {m_ui->spinNumImages, count}};
        for (const auto& [box, value] : counts)
        {
            SettingBox::declare(box, record, SettingBox::key(*box));
            if (!SettingBox::edited(*box))
                SettingBox::show(box, value);
        }
        m_ui->labelCurrentSize->setText(QString("Current size: %1x%2x%3, %4 channels, %5 images")
                                            .arg(descriptor.width)
                                            .arg(descriptor.height)
                                            .arg(descriptor.slices)
                                            .arg(descriptor.channels)
                                            .arg(count));
        // Silently, and with as many decimals as the rate needs: a rate shown rounded would be written back so.
        double fps = 0.0;
        if (auto* rate = dynamic_cast<const Parameter<double>*>(s->parameter("fps")))
            fps = rate->value();
        SettingBox::declare(m_ui->spinFramerate, record, "fps");
        SettingBox::show(m_ui->spinFramerate, fps);
        QtHelpers::setSilent(m_ui->checkBoxAddVitals, s->getEmitVitalsData());
    }

    void FakeImageStreamController::onStartStop()
    {
        FakeImageStream* s = fakeStream();
        if (!s)
            return;
        if (s->currentState() == Stream::Running)
            (void)s->stopAsync();
        else
            (void)s->startAsync();
        updateGUI();
    }

    void FakeImageStreamController::onDescriptorApply(bool)
    {
        FakeImageStream* s = fakeStream();
        if (!s)
            return;
        // Only what the user changed: the rest of the descriptor (spacing, intensity shift and scale, and any
        // value given elsewhere) stays the stream's.
        ImageDescriptor descriptor = s->descriptor();
        Ui_FakeImageStreamController& ui = *m_ui;
        if (SettingBox::edited(*ui.comboBoxPixelType))
            descriptor.pixelType = static_cast<PixelType>(chosen(*ui.comboBoxPixelType, int(descriptor.pixelType)));
        const std::pair<QSpinBox*, int*> extents[] = {{ui.spinWidth, &descriptor.width},
                                                      {ui.spinHeight, &descriptor.height},
                                                      {ui.spinSlices, &descriptor.slices},
                                                      {ui.spinChannels, &descriptor.channels}};
        for (const auto& [box, extent] : extents)
            if (SettingBox::edited(*box))
                *extent = box->value();
        s->setDescriptor(descriptor);
        if (SettingBox::edited(*ui.spinNumImages))
            s->setNumImages(ui.spinNumImages->value());
        for (QObject* applied : std::initializer_list<QObject*>{ui.comboBoxPixelType, ui.spinWidth, ui.spinHeight,
                                                                ui.spinSlices, ui.spinChannels, ui.spinNumImages})
            SettingBox::taken(applied);
        updateGUI();
    }

    void FakeImageStreamController::onImageTypeChanged(int)
    {
        FakeImageStream* s = fakeStream();
        if (!s)
            return;
        s->setEmittedImageRepresentation(static_cast<FakeImageStream::EmittedImageRepresentation>(
            chosen(*m_ui->comboBoxImageType, int(s->emittedImageRepresentation()))));
        SettingBox::taken(m_ui->comboBoxImageType);
        updateGUI();
    }

    void FakeImageStreamController::onFramerateChanged(double)
    {
        FakeImageStream* s = fakeStream();
        if (!s)
            return;
        if (auto* rate = dynamic_cast<Parameter<double>*>(s->parameter("fps")))
            rate->setValue(m_ui->spinFramerate->value());
        updateGUI();
    }

    void FakeImageStreamController::onAddVitalsToggled(bool checked)
    {
        FakeImageStream* s = fakeStream();
        if (!s)
            return;
        s->setEmitVitalsData(checked);
    }
}
