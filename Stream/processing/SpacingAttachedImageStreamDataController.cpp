#include "Stream/processing/SpacingAttachedImageStreamDataController.h"

#include "ui_SpacingAttachedImageStreamDataController.h"

#include "Host/gui/QtHelpers.h"
#include "Stream/processing/SpacingAttachedImageStream.h"

namespace Veltrano
{
    SpacingAttachedImageStreamDataController::SpacingAttachedImageStreamDataController(
        SpacingAttachedImageStream* stream, QWidget* parent)
        : DataController(DataList{stream}, parent)
        , m_ui(std::make_unique<Ui::SpacingAttachedImageStreamDataController>())
        , m_stream(stream)
    {
        m_ui->setupUi(this);
        setContentsMargins(9, 9, 9, 9);
    }

    SpacingAttachedImageStreamDataController::~SpacingAttachedImageStreamDataController() = default;

    bool SpacingAttachedImageStreamDataController::createCompatible(const DataList& data, DataController** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<SpacingAttachedImageStream*>(data.getFirst(Data::KIND_IMAGE));
        if (!stream)
            return false;
        if (out)
            *out = new SpacingAttachedImageStreamDataController(stream);
        return true;
    }

    void SpacingAttachedImageStreamDataController::init()
    {
        Ui::SpacingAttachedImageStreamDataController& ui = *m_ui;
        connect(ui.radioButton_spacing, &QRadioButton::toggled, this, [this](bool) { onSwitchSpacing(); });
        connect(ui.radioButton_depth, &QRadioButton::toggled, this, [this](bool) { onSwitchDimension(); });
        for (QCheckBox* box : {ui.checkBox_metric, ui.checkBox_flipX, ui.checkBox_flipY})
            connect(box, &QCheckBox::toggled, this, [this](bool) { onUpdate(); });
        for (QDoubleSpinBox* box : {ui.doubleSpinBox_x, ui.doubleSpinBox_y})
            connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double) { onUpdate(); });

        const SpacingAttachedImageStream::Settings s = m_stream->settings();
        QtHelpers::setSilent(ui.checkBox_metric, s.isMetric);
        QtHelpers::setSilent(ui.checkBox_flipX, s.flipX);
        QtHelpers::setSilent(ui.checkBox_flipY, s.flipY);

        const bool spacingBlocked = ui.radioButton_spacing->blockSignals(true);
        const bool depthBlocked = ui.radioButton_depth->blockSignals(true);
        if (s.useDepth)
        {
            ui.radioButton_depth->setChecked(true);
            onSwitchDimension();
        }
        else
        {
            ui.radioButton_spacing->setChecked(true);
            onSwitchSpacing();
        }
        ui.radioButton_spacing->blockSignals(spacingBlocked);
        ui.radioButton_depth->blockSignals(depthBlocked);
    }

    void SpacingAttachedImageStreamDataController::onSwitchSpacing()
    {
        switchMode(false);
    }

    void SpacingAttachedImageStreamDataController::onSwitchDimension()
    {
        switchMode(true);
    }

    void SpacingAttachedImageStreamDataController::switchMode(bool dimensions)
    {
        Ui::SpacingAttachedImageStreamDataController& ui = *m_ui;
        ui.label_x->setText(dimensions ? tr("Width:") : tr("X:"));
        ui.label_y->setText(dimensions ? tr("Height:") : tr("Y:"));

        SpacingAttachedImageStream::Settings s = m_stream->settings();
        const Eigen::Vector2d pair = dimensions ? s.dimensions : s.spacing;
        const double step = dimensions ? 5.0 : 0.2;
        const bool xBlocked = ui.doubleSpinBox_x->blockSignals(true);
        const bool yBlocked = ui.doubleSpinBox_y->blockSignals(true);
        ui.doubleSpinBox_x->setValue(pair.x());
        ui.doubleSpinBox_y->setValue(pair.y());
        ui.doubleSpinBox_x->setSingleStep(step);
        ui.doubleSpinBox_y->setSingleStep(step);
        ui.doubleSpinBox_x->blockSignals(xBlocked);
        ui.doubleSpinBox_y->blockSignals(yBlocked);

        s.isMetric = ui.checkBox_metric->isChecked();
        (dimensions ? s.dimensions : s.spacing) =
            Eigen::Vector2d(ui.doubleSpinBox_x->value(), ui.doubleSpinBox_y->value());
        s.useDepth = dimensions;
        s.flipX = ui.checkBox_flipX->isChecked();
        s.flipY = ui.checkBox_flipY->isChecked();
        m_stream->setSettings(s);
    }

    void SpacingAttachedImageStreamDataController::onUpdate()
    {
        Ui::SpacingAttachedImageStreamDataController& ui = *m_ui;
        SpacingAttachedImageStream::Settings s = m_stream->settings();
        s.isMetric = ui.checkBox_metric->isChecked();
        const bool spacingMode = ui.radioButton_spacing->isChecked();
        (spacingMode ? s.spacing : s.dimensions) =
            Eigen::Vector2d(ui.doubleSpinBox_x->value(), ui.doubleSpinBox_y->value());
        s.useDepth = !spacingMode;
        s.flipX = ui.checkBox_flipX->isChecked();
        s.flipY = ui.checkBox_flipY->isChecked();
        m_stream->setSettings(s);
    }
}
