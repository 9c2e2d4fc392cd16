// PlaybackController: form connections and the two directions of update.
#include "Stream/sources/PlaybackController.h"

#include "ui_PlaybackController.h"

#include "Host/gui/QtHelpers.h"
#include "Stream/sources/PlaybackAlgorithmBase.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/sources/PlaybackTrackingStream.h"

#include <cmath>
#include <optional>

namespace Veltrano
{
    namespace
    {
        // Slider positions are tenths; halves round up.
        int tenths(double value)
        {
            return static_cast<int>(std::floor(value * 10.0 + 0.5));
        }

        template <typename S>
        void applyToStream(S& stream, const Ui_PlaybackController& ui)
        {
            stream.timer().setLooped(ui.checkBox_loop->isChecked());
            stream.timer().setSkipDelayedFrames(ui.checkBox_skipDelayedFrames->isChecked());
            if (ui.radioButton_framesPerSecond->isChecked())
                stream.setFps(ui.doubleSpinBox_framesPerSecond->value());
            else
                stream.setSpeedFactor(ui.doubleSpinBox_speedFactor->value());
        }

        template <typename S>
        void readStream(const S& stream, double& fps, double& speedFactor, std::optional<double>& initial)
        {
            if (const std::optional<double> value = stream.fps())
                fps = *value;
            if (const std::optional<double> value = stream.speedFactor())
                speedFactor = *value;
            if (const std::optional<double> value = stream.calculatedInitialFps())
                initial = *value;
        }
    }

    PlaybackController::PlaybackController(PlaybackAlgorithmBase* algorithm)
        : StreamControllerBase(algorithm, false), m_algorithm(algorithm), m_ui(std::make_shared<Ui_PlaybackController>())
    {
        Ui_PlaybackController& ui = *m_ui;
        ui.setupUi(this);

        connect(ui.radioButton_framesPerSecond, &QRadioButton::toggled, ui.horizontalSlider_framesPerSecond,
                &QWidget::setEnabled);
        connect(ui.radioButton_framesPerSecond, &QRadioButton::toggled, ui.doubleSpinBox_framesPerSecond,
                &QWidget::setEnabled);
        connect(ui.radioButton_speedFactor, &QRadioButton::toggled, ui.horizontalSlider_speedFactor, &QWidget::setEnabled);
        connect(ui.radioButton_speedFactor, &QRadioButton::toggled, ui.doubleSpinBox_speedFactor, &QWidget::setEnabled);

        // Slider and spin box of one rate follow each other silently, before updateAlgorithm reads the spin box.
        connect(ui.horizontalSlider_framesPerSecond, &QSlider::valueChanged, this, [&ui](int v) {
            QtHelpers::setSilent(ui.doubleSpinBox_framesPerSecond, &QDoubleSpinBox::setValue, v / 10.0);
        });
        connect(ui.doubleSpinBox_framesPerSecond, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [&ui](double d) {
            QtHelpers::setSilent(ui.horizontalSlider_framesPerSecond, &QSlider::setValue, tenths(d));
        });
        connect(ui.horizontalSlider_speedFactor, &QSlider::valueChanged, this, [&ui](int v) {
            QtHelpers::setSilent(ui.doubleSpinBox_speedFactor, &QDoubleSpinBox::setValue, v / 10.0);
        });
        connect(ui.doubleSpinBox_speedFactor, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [&ui](double d) {
            QtHelpers::setSilent(ui.horizontalSlider_speedFactor, &QSlider::setValue, tenths(d));
        });

        ui.radioButton_framesPerSecond->setChecked(true);
        ui.radioButton_speedFactor->setChecked(false);
        ui.horizontalSlider_speedFactor->setEnabled(false);
        ui.doubleSpinBox_speedFactor->setEnabled(false);

        connect(ui.radioButton_framesPerSecond, &QRadioButton::toggled, this, &PlaybackController::updateAlgorithm);
        connect(ui.checkBox_loop, &QCheckBox::stateChanged, this, &PlaybackController::updateAlgorithm);
        connect(ui.horizontalSlider_framesPerSecond, &QSlider::valueChanged, this, &PlaybackController::updateAlgorithm);
        connect(ui.horizontalSlider_speedFactor, &QSlider::valueChanged, this, &PlaybackController::updateAlgorithm);
        connect(ui.doubleSpinBox_framesPerSecond, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                &PlaybackController::updateAlgorithm);
        connect(ui.doubleSpinBox_speedFactor, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                &PlaybackController::updateAlgorithm);
        connect(ui.checkBox_skipDelayedFrames, &QCheckBox::stateChanged, this, &PlaybackController::updateAlgorithm);
    }

    PlaybackController::~PlaybackController()
    {
        disconnect();
    }

    void PlaybackController::init()
    {
        StreamControllerBase::init();
    }

    void PlaybackController::updateAlgorithm()
    {
        if (!m_algorithm)
            return;
        const Ui_PlaybackController& ui = *m_ui;
        m_algorithm->setLoop(ui.checkBox_loop->isChecked());
        m_algorithm->setSkipDelayedFrames(ui.checkBox_skipDelayedFrames->isChecked());
        if (ui.radioButton_framesPerSecond->isChecked())
            m_algorithm->setFps(ui.doubleSpinBox_framesPerSecond->value());
        else
            m_algorithm->setSpeedFactor(ui.doubleSpinBox_speedFactor->value());
        if (auto* image = dynamic_cast<PlaybackImageStream*>(stream()))
            applyToStream(*image, ui);
        else if (auto* tracking = dynamic_cast<PlaybackTrackingStream*>(stream()))
            applyToStream(*tracking, ui);
    }

    void PlaybackController::onAlgorithmParametersChanged()
    {
        QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection);
    }

    void PlaybackController::updateGUI()
    {
        if (!m_algorithm)
            return;
        Ui_PlaybackController& ui = *m_ui;
        QtHelpers::setSilent(ui.checkBox_loop, m_algorithm->loop());
        QtHelpers::setSilent(ui.checkBox_skipDelayedFrames, m_algorithm->skipDelayedFrames());

        double fps = m_algorithm->fps();
        double speedFactor = m_algorithm->speedFactor();
        std::optional<double> initial = m_algorithm->calculatedInitialFps();
        if (const auto* image = dynamic_cast<const PlaybackImageStream*>(stream()))
            readStream(*image, fps, speedFactor, initial);
        else if (const auto* tracking = dynamic_cast<const PlaybackTrackingStream*>(stream()))
            readStream(*tracking, fps, speedFactor, initial);

        const bool valid = m_algorithm->timestampValid();
        if (m_algorithm->timestampValidAndEquidistant() && initial && !m_initialised)
        {
            const double c = *initial;
            ui.horizontalSlider_framesPerSecond->setMaximum(static_cast<int>(std::lround(c * 100.0)));
            ui.doubleSpinBox_framesPerSecond->setMaximum(c * 10.0);
            QtHelpers::setSilent(ui.horizontalSlider_framesPerSecond, &QSlider::setValue, tenths(c));
            QtHelpers::setSilent(ui.doubleSpinBox_framesPerSecond, &QDoubleSpinBox::setValue, c);
            ui.label_calculatedInitialFps->setText(tr("Intial FPS: %1").arg(c, 0, 'f', 1));
        }
        else if (!m_algorithm->timestampValidAndEquidistant())
        {
            ui.label_calculatedInitialFps->clear();
            if (valid && !m_initialised)
                ui.radioButton_speedFactor->setChecked(true);
            if (!valid)
            {
                ui.radioButton_framesPerSecond->setChecked(true);
                ui.radioButton_speedFactor->setEnabled(false);
            }
        }

        if (ui.radioButton_framesPerSecond->isChecked() || !valid)
        {
            QtHelpers::setSilent(ui.doubleSpinBox_framesPerSecond, &QDoubleSpinBox::setValue, fps);
            QtHelpers::setSilent(ui.horizontalSlider_framesPerSecond, &QSlider::setValue, tenths(fps));
        }
        else
        {
            QtHelpers::setSilent(ui.doubleSpinBox_speedFactor, &QDoubleSpinBox::setValue, speedFactor);
            QtHelpers::setSilent(ui.horizontalSlider_speedFactor, &QSlider::setValue, tenths(speedFactor));
        }
        m_initialised = true;
    }
}
