// PlaybackController: form connections and the two directions of update.
#include "Stream/sources/PlaybackController.h"

#include "ui_PlaybackController.h"

#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Stream/sources/PlaybackAlgorithmBase.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "Stream/sources/PlaybackTrackingStream.h"

#include <QSignalBlocker>

#include <algorithm>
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
        void applyToStream(S& stream, const Ui_PlaybackController& ui, PlaybackController::Change change)
        {
            using Change = PlaybackController::Change;
            if (change == Change::All || change == Change::Loop)
                stream.timer().setLooped(ui.checkBox_loop->isChecked());
            if (change == Change::All || change == Change::SkipDelayedFrames)
                stream.timer().setSkipDelayedFrames(ui.checkBox_skipDelayedFrames->isChecked());
            if (change != Change::All && change != Change::Rate)
                return;
            if (ui.radioButton_framesPerSecond->isChecked())
                stream.setFps(ui.doubleSpinBox_framesPerSecond->value());
            else
                stream.setSpeedFactor(ui.doubleSpinBox_speedFactor->value());
        }

        // Widens the box and its slider (tenths) so that they hold `value` as it is, rather than clamp it.
        void holdValue(QDoubleSpinBox* box, QSlider* slider, double value)
        {
            if (!std::isfinite(value))
                return;
            SettingBox::hold(box, value);
            if (tenths(value) > slider->maximum())
                slider->setMaximum(tenths(value));
            if (tenths(value) < slider->minimum())
                slider->setMinimum(std::max(0, tenths(value)));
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

        // Each control bound to its key in the algorithm's record; the rate boxes take the declared ranges.
        Properties schema;
        if (m_algorithm)
            m_algorithm->declaration(&schema);
        SettingBox::bind(ui.doubleSpinBox_framesPerSecond, schema, "Fps");
        SettingBox::bind(ui.doubleSpinBox_speedFactor, schema, "Speed Factor");
        SettingBox::bind(ui.checkBox_loop, schema, "Loop");
        SettingBox::bind(ui.checkBox_skipDelayedFrames, schema, "Skip Delayed Frames");
        // Each mode button chooses the rate it names as the one played (the rate given last).
        SettingBox::bind(ui.radioButton_framesPerSecond, schema, "Fps");
        SettingBox::bind(ui.radioButton_speedFactor, schema, "Speed Factor");

        ui.radioButton_framesPerSecond->setChecked(true);
        ui.radioButton_speedFactor->setChecked(false);
        ui.horizontalSlider_speedFactor->setEnabled(false);
        ui.doubleSpinBox_speedFactor->setEnabled(false);

        // Each control writes back only its own value: the others show the algorithm's, which a change
        // elsewhere must not overwrite.
        const auto rate = [this] { write(Change::Rate); };
        connect(ui.radioButton_framesPerSecond, &QRadioButton::toggled, this, rate);
        connect(ui.checkBox_loop, &QCheckBox::stateChanged, this, [this] { write(Change::Loop); });
        connect(ui.horizontalSlider_framesPerSecond, &QSlider::valueChanged, this, rate);
        connect(ui.horizontalSlider_speedFactor, &QSlider::valueChanged, this, rate);
        connect(ui.doubleSpinBox_framesPerSecond, qOverload<double>(&QDoubleSpinBox::valueChanged), this, rate);
        connect(ui.doubleSpinBox_speedFactor, qOverload<double>(&QDoubleSpinBox::valueChanged), this, rate);
        connect(ui.checkBox_skipDelayedFrames, &QCheckBox::stateChanged, this,
                [this] { write(Change::SkipDelayedFrames); });
    }

    PlaybackController::~PlaybackController()
    {
        disconnect();
    }

    void PlaybackController::init()
    {
        StreamControllerBase::init();
        // The form shows the algorithm's values before anything can change it.
        updateGUI();
    }

    void PlaybackController::updateAlgorithm()
    {
        write(Change::All);
    }

    void PlaybackController::write(Change change)
    {
        if (!m_algorithm)
            return;
        const Ui_PlaybackController& ui = *m_ui;
        if (change == Change::All || change == Change::Loop)
            m_algorithm->setLoop(ui.checkBox_loop->isChecked());
        if (change == Change::All || change == Change::SkipDelayedFrames)
            m_algorithm->setSkipDelayedFrames(ui.checkBox_skipDelayedFrames->isChecked());
        if (change == Change::All || change == Change::Rate)
        {
            if (ui.radioButton_framesPerSecond->isChecked())
                m_algorithm->setFps(ui.doubleSpinBox_framesPerSecond->value());
            else
                m_algorithm->setSpeedFactor(ui.doubleSpinBox_speedFactor->value());
        }
        if (auto* image = dynamic_cast<PlaybackImageStream*>(stream()))
            applyToStream(*image, ui, change);
        else if (auto* tracking = dynamic_cast<PlaybackTrackingStream*>(stream()))
            applyToStream(*tracking, ui, change);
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
        // Ranges and values the panel sets are no user's change: nothing of it is written back.
        const QSignalBlocker blockFpsBox(ui.doubleSpinBox_framesPerSecond);
        const QSignalBlocker blockFpsSlider(ui.horizontalSlider_framesPerSecond);
        const QSignalBlocker blockSpeedBox(ui.doubleSpinBox_speedFactor);
        const QSignalBlocker blockSpeedSlider(ui.horizontalSlider_speedFactor);
        if (m_algorithm->timestampValidAndEquidistant() && initial && !m_initialised)
        {
            const double c = *initial;
            ui.horizontalSlider_framesPerSecond->setMaximum(static_cast<int>(std::lround(c * 100.0)));
            ui.doubleSpinBox_framesPerSecond->setMaximum(c * 10.0);
            ui.horizontalSlider_framesPerSecond->setValue(tenths(c));
            ui.doubleSpinBox_framesPerSecond->setValue(c);
            ui.label_calculatedInitialFps->setText(tr("Intial FPS: %1").arg(c, 0, 'f', 1));
        }
        // A rate the algorithm plays at that lies beyond the box is shown as it is, not clamped. Both rates
        // are shown before the form adapts its mode: a mode it switches to writes the rate it shows.
        holdValue(ui.doubleSpinBox_framesPerSecond, ui.horizontalSlider_framesPerSecond, fps);
        holdValue(ui.doubleSpinBox_speedFactor, ui.horizontalSlider_speedFactor, speedFactor);
        ui.doubleSpinBox_framesPerSecond->setValue(fps);
        ui.horizontalSlider_framesPerSecond->setValue(tenths(fps));
        ui.doubleSpinBox_speedFactor->setValue(speedFactor);
        ui.horizontalSlider_speedFactor->setValue(tenths(speedFactor));
        if (!m_algorithm->timestampValidAndEquidistant())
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
        m_initialised = true;
    }
}
