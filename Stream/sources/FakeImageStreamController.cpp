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

#include <map>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // Item data of the combo boxes, by item text.
        const std::map<QString, int>& pixelTypeCodes()
        {
            static const std::map<QString, int> codes = {
                {"UByte", 5121}, {"Byte", 5120}, {"UShort", 5123}, {"Short", 5122},
                {"UInt", 5125},  {"Int", 5124},  {"Float", 5126},
            };
            return codes;
        }

        const std::map<QString, int>& imageTypeCodes()
        {
            static const std::map<QString, int> codes = {{"MemImage", 0}, {"GlImage", 1}, {"MemImage + GlImage", 2}};
            return codes;
        }

        void storeItemData(QComboBox* box, const std::map<QString, int>& codes, const char* what)
        {
            for (int i = 0; i < box->count(); ++i)
            {
                auto found = codes.find(box->itemText(i));
                if (found != codes.end())
                    box->setItemData(i, found->second, Qt::UserRole);
                else
                    VELTRANO_LOG(4, "FakeImageStreamController",
                                 "Unhandled " << what << " type in combobox: " << box->itemText(i).toStdString());
            }
        }

        int itemValue(const QComboBox* box, int index)
        {
            const QVariant data = box->itemData(index, Qt::UserRole);
            return data.isValid() ? data.toInt() : 0;
        }

        // Selects the first item whose data equals the value, silently; no match keeps the selection.
        void setComboBoxToEnumValue(QComboBox* box, int value)
        {
            for (int i = 0; i < box->count(); ++i)
            {
                if (itemValue(box, i) == value)
                {
                    QtHelpers::setSilent(box, i);
                    return;
                }
            }
        }
    }

    FakeImageStreamController::FakeImageStreamController(CreateStreamIoAlgorithm<FakeImageStream, true, true>* algorithm)
        : StreamControllerBase(static_cast<StreamIoAlgorithm*>(algorithm), false),
          m_ui(std::make_unique<Ui_FakeImageStreamController>())
    {
        m_ui->setupUi(this);
        // The settings the boxes edit, by their keys in the algorithm's record. The type combo boxes show labels
        // of choices the record holds as numbers: they name none.
        SettingBox::name(m_ui->spinWidth, "descriptor/width");
        SettingBox::name(m_ui->spinHeight, "descriptor/height");
        SettingBox::name(m_ui->spinSlices, "descriptor/slices");
        SettingBox::name(m_ui->spinChannels, "descriptor/channels");
        SettingBox::name(m_ui->spinNumImages, "numImages");
        SettingBox::name(m_ui->spinFramerate, "fps");
        SettingBox::name(m_ui->checkBoxAddVitals, "emitVitalsData");
        storeItemData(m_ui->comboBoxPixelType, pixelTypeCodes(), "pixel");
        storeItemData(m_ui->comboBoxImageType, imageTypeCodes(), "image");

        connect(m_ui->buttonStartStop, &QPushButton::clicked, this, &FakeImageStreamController::onStartStop);
        connect(m_ui->buttonApply, &QPushButton::clicked, this, &FakeImageStreamController::onDescriptorApply);
        // A new pixel type applies the whole shape at once, with spin values typed but not yet applied.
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
        setComboBoxToEnumValue(m_ui->comboBoxImageType, static_cast<int>(s->emittedImageRepresentation()));
        setComboBoxToEnumValue(m_ui->comboBoxPixelType, static_cast<int>(descriptor.pixelType));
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
        ImageDescriptor descriptor(static_cast<PixelType>(itemValue(m_ui->comboBoxPixelType,
                                                                    m_ui->comboBoxPixelType->currentIndex())),
                                   m_ui->spinWidth->value(), m_ui->spinHeight->value(), m_ui->spinSlices->value(),
                                   m_ui->spinChannels->value());
        descriptor.spacing = Eigen::Vector3d::Ones();
        descriptor.shift = 0.0;
        descriptor.scale = 1.0;
        s->setDescriptor(descriptor);
        s->setNumImages(m_ui->spinNumImages->value());
        updateGUI();
    }

    void FakeImageStreamController::onImageTypeChanged(int index)
    {
        FakeImageStream* s = fakeStream();
        if (!s)
            return;
        s->setEmittedImageRepresentation(
            static_cast<FakeImageStream::EmittedImageRepresentation>(itemValue(m_ui->comboBoxImageType, index)));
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
