/*
 * Edits the settings of a SpacingAttachedImageStream through a form. The constructor binds the
 * controls to the stream's declared parameters, and init must follow to fill them and connect
 * their signals. From then on each change goes through write, which alters a copy of the stream's
 * current settings and stores it back. Two number boxes serve both the spacing and the dimensions,
 * so the checked radio button decides which pair they show and change.
 */
#include "Stream/processing/SpacingAttachedImageStreamDataController.h"

#include "ui_SpacingAttachedImageStreamDataController.h"

#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Stream/processing/SpacingAttachedImageStream.h"

namespace Veltrano
{
    SpacingAttachedImageStreamDataController::SpacingAttachedImageStreamDataController(
        SpacingAttachedImageStream* stream, QWidget* parent)
        : DataController(DataList{stream}, parent)
        , m_ui(std::make_unique<Ui::SpacingAttachedImageStreamDataController>())
        , m_stream(stream)
    {
        // setupUi creates the child widgets, so it has to run before any of them is bound.
        m_ui->setupUi(this);
        setContentsMargins(9, 9, 9, 9);
        // Each control bound to its key in the attacher's record. The two number boxes edit one element each of
        // "spacing" or of "dimensions", as the radio buttons choose (showPair binds them to the one shown).
        Properties schema;
        m_stream->declaration(&schema);
        SettingBox::bind(m_ui->checkBox_metric, schema, "isMetric");
        SettingBox::bind(m_ui->checkBox_flipX, schema, "flipX");
        SettingBox::bind(m_ui->checkBox_flipY, schema, "flipY");
        SettingBox::bind(m_ui->doubleSpinBox_x, schema, "spacing", 0);
        SettingBox::bind(m_ui->doubleSpinBox_y, schema, "spacing", 1);
    }

    SpacingAttachedImageStreamDataController::~SpacingAttachedImageStreamDataController() = default;

    bool SpacingAttachedImageStreamDataController::createCompatible(const DataList& data, DataController** out)
    {
        if (data.size() != 1)
            return false;
        // The cast also yields null for a null pointer, so a selection without an image and one
        // with another kind of image stream are refused by the same test.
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
        // The form shows the stream's values before any of its signals is connected, and each control writes
        // back only its own value: the others show the stream's, which a change elsewhere must not overwrite.
        const SpacingAttachedImageStream::Settings s = m_stream->settings();
        QtHelpers::setSilent(ui.checkBox_metric, s.isMetric);
        QtHelpers::setSilent(ui.checkBox_flipX, s.flipX);
        QtHelpers::setSilent(ui.checkBox_flipY, s.flipY);
        QtHelpers::setSilent(s.useDepth ? ui.radioButton_depth : ui.radioButton_spacing, true);
        // Runs before the boxes are connected, so filling them here cannot write to the stream.
        showPair(s.useDepth);

        // Both handlers ignore the toggled state, so they run on unchecking too. Between mutually
        // exclusive buttons Qt unchecks the old one first, so the newly checked button's handler
        // runs last and its mode stays.
        connect(ui.radioButton_spacing, &QRadioButton::toggled, this, [this](bool) { onSwitchSpacing(); });
        connect(ui.radioButton_depth, &QRadioButton::toggled, this, [this](bool) { onSwitchDimension(); });
        connect(ui.checkBox_metric, &QCheckBox::toggled, this,
                [this](bool checked) { write([checked](SpacingAttachedImageStream::Settings& s) { s.isMetric = checked; }); });
        connect(ui.checkBox_flipX, &QCheckBox::toggled, this,
                [this](bool checked) { write([checked](SpacingAttachedImageStream::Settings& s) { s.flipX = checked; }); });
        connect(ui.checkBox_flipY, &QCheckBox::toggled, this,
                [this](bool checked) { write([checked](SpacingAttachedImageStream::Settings& s) { s.flipY = checked; }); });
        for (int axis : {0, 1})
        {
            QDoubleSpinBox* box = axis == 0 ? ui.doubleSpinBox_x : ui.doubleSpinBox_y;
            connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, axis](double value) {
                // The mode is read at each change, not captured when connecting, because the same
                // box edits either pair. With the depth button checked, entering 40 in the x box
                // sets dimensions[0] to 40 and leaves spacing alone.
                const bool depth = m_ui->radioButton_depth->isChecked();
                write([depth, axis, value](SpacingAttachedImageStream::Settings& s) {
                    (depth ? s.dimensions : s.spacing)[axis] = value;
                });
            });
        }
    }

    void SpacingAttachedImageStreamDataController::onSwitchSpacing()
    {
        switchMode(false);
    }

    void SpacingAttachedImageStreamDataController::onSwitchDimension()
    {
        switchMode(true);
    }

    void SpacingAttachedImageStreamDataController::showPair(bool dimensions)
    {
        Ui::SpacingAttachedImageStreamDataController& ui = *m_ui;
        ui.label_x->setText(dimensions ? tr("Width:") : tr("X:"));
        ui.label_y->setText(dimensions ? tr("Height:") : tr("Y:"));
        const SpacingAttachedImageStream::Settings s = m_stream->settings();
        // The pair comes from the stream, not from the boxes, which may still hold the numbers of
        // the other mode.
        const Eigen::Vector2d pair = dimensions ? s.dimensions : s.spacing;
        const double step = dimensions ? 5.0 : 0.2;
        // Each box takes the range of the pair it now edits; a value needing more decimals than it shows widens it
        // rather than being rounded.
        Properties schema;
        m_stream->declaration(&schema);
        const char* const key = dimensions ? "dimensions" : "spacing";
        SettingBox::name(ui.doubleSpinBox_x, key, 1.0, 0);
        SettingBox::name(ui.doubleSpinBox_y, key, 1.0, 1);
        // The range has to be in place before the value is shown, since a spin box clamps to its
        // current range: at Qt's default maximum of 99.99, a width of 250 would become 99.99.
        SettingBox::declare(ui.doubleSpinBox_x, schema, key);
        SettingBox::declare(ui.doubleSpinBox_y, schema, key);
        SettingBox::show(ui.doubleSpinBox_x, pair.x());
        SettingBox::show(ui.doubleSpinBox_y, pair.y());
        ui.doubleSpinBox_x->setSingleStep(step);
        ui.doubleSpinBox_y->setSingleStep(step);
    }

    void SpacingAttachedImageStreamDataController::switchMode(bool dimensions)
    {
        showPair(dimensions);
        // Only the mode flag is written, so both pairs survive a switch. With spacing 0.5 and
        // dimensions 50, changing to dimensions shows 50 and changing back shows 0.5 again.
        write([dimensions](SpacingAttachedImageStream::Settings& s) { s.useDepth = dimensions; });
    }

    // Writes the whole form in one step, unlike the single-value handlers set up in init. The pair
    // of the mode not selected keeps the stream's values.
    void SpacingAttachedImageStreamDataController::onUpdate()
    {
        Ui::SpacingAttachedImageStreamDataController& ui = *m_ui;
        const bool depth = ui.radioButton_depth->isChecked();
        const Eigen::Vector2d pair(ui.doubleSpinBox_x->value(), ui.doubleSpinBox_y->value());
        const bool metric = ui.checkBox_metric->isChecked();
        const bool flipX = ui.checkBox_flipX->isChecked();
        const bool flipY = ui.checkBox_flipY->isChecked();
        // Capturing by reference is sound because write calls the function before it returns and
        // does not keep it.
        write([&](SpacingAttachedImageStream::Settings& s) {
            s.isMetric = metric;
            (depth ? s.dimensions : s.spacing) = pair;
            s.useDepth = depth;
            s.flipX = flipX;
            s.flipY = flipY;
        });
    }

    void SpacingAttachedImageStreamDataController::write(
        const std::function<void(SpacingAttachedImageStream::Settings&)>& change)
    {
        // Starting from the stream's present settings keeps every field that the change does not
        // touch. The single setSettings call then replaces the record as a whole, so a frame sees
        // either the old or the new one.
        SpacingAttachedImageStream::Settings s = m_stream->settings();
        change(s);
        m_stream->setSettings(s);
    }
}
