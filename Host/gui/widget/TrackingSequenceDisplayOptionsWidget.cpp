// TrackingSequenceDisplayOptionsWidget: one row per option.
#include "Host/gui/widget/TrackingSequenceDisplayOptionsWidget.h"

#include "Host/config/Properties.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/view/DisplayBase.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>

namespace Veltrano
{
    namespace
    {
        // A chooser bound to the option `key`, offering the choices the option declares, showing its value.
        template <typename Enum>
        QComboBox* enumBox(QWidget* parent, const Properties& schema, const char* key, Parameter<Enum>& parameter)
        {
            // Binding comes first because the lookup below needs the items in place. Item data
            // holds the enumerator's number as text, so a parameter value of 2 is looked up as
            // "2", not as position 2. If no item carries that text, findData returns -1 and the
            // chooser shows no selection.
            auto* box = new QComboBox(parent);
            box->setObjectName(key);
            SettingBox::bind(box, schema, key);
            box->setCurrentIndex(box->findData(QString::number(static_cast<int>(parameter.value()))));
            return box;
        }

        // The option's value the chooser's item `index` stands for.
        template <typename Enum> Enum chosen(const QComboBox* box, int index)
        {
            // The enumerator comes from the item's data, not its position, so the choices may be
            // listed in any order: data "2" at index 0 still gives the enumerator numbered 2.
            return static_cast<Enum>(box->itemData(index).toInt());
        }

        // A box bound to the option `key` (for a colour, its element `component`), with the range the option
        // holds, showing `value`.
        QDoubleSpinBox* doubleBox(QWidget* parent, const QString& name, const Properties& schema, const char* key,
                                  double value, int component = -1)
        {
            // The object name is separate from the key because the three colour boxes share one
            // key but need distinct names. The default component of -1 stands for an option that
            // is a single number.
            auto* box = new QDoubleSpinBox(parent);
            box->setObjectName(name);
            // The range has to be in place before the value is shown: a QDoubleSpinBox clamps to
            // the range it has at that moment, which is 0 to 99.99 on a new box.
            SettingBox::bind(box, schema, key, component);
            box->setSingleStep(0.1);
            SettingBox::show(box, value);
            return box;
        }
    }

    // Builds each row in the same order: create the control, show the option's current value, and
    // only then connect the handler. Connecting earlier would make the initial values count as
    // edits, writing them back and requesting redraws. Each handler writes the option first and
    // then calls edited(), so the redraw finds the new value.
    TrackingSequenceDisplayOptionsWidget::TrackingSequenceDisplayOptionsWidget(
        GlTrackingSequence::DisplayOptions* options, GUI::DisplayBase* display, QWidget* parent)
        : QWidget(parent), m_options(options), m_display(display)
    {
        auto* layout = new QFormLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // Without options the widget stays an empty form. The handlers below use m_options
        // unchecked, which holds because none is connected when this returns.
        if (!m_options)
            return;
        GlTrackingSequence::DisplayOptions& o = *m_options;
        // The options describe themselves into this local record, from which the controls are
        // bound. It lives only as long as the constructor, so the handlers capture the widget and
        // not the record.
        Properties schema;
        o.declaration(&schema);

        auto* showZero = new QCheckBox(this);
        showZero->setObjectName("showZeroQuality");
        showZero->setChecked(o.showZeroQuality.value());
        SettingBox::bind(showZero, schema, "showZeroQuality");
        // toggled fires on a change of state only, so setting the box to the state it already has
        // writes nothing. The widget is the connection's context object, which ends the connection
        // when the widget is destroyed.
        connect(showZero, &QCheckBox::toggled, this, [this](bool v) {
            m_options->showZeroQuality.setValue(v);
            edited();
        });
        layout->addRow(tr("Show zero quality:"), showZero);

        auto* median = new QCheckBox(this);
        median->setObjectName("medianSkip");
        median->setChecked(o.medianSkip.value());
        SettingBox::bind(median, schema, "medianSkip");
        connect(median, &QCheckBox::toggled, this, [this](bool v) {
            m_options->medianSkip.setValue(v);
            edited();
        });
        layout->addRow(tr("Median skip:"), median);

        auto* type = enumBox(this, schema, "indicatorType", o.indicatorType);
        // The signal carries just the item's index, so the handler also captures the chooser to
        // read that item's data. qOverload picks the int version, since Qt 5 also has a QString
        // signal of this name.
        connect(type, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, type](int i) {
            m_options->indicatorType.setValue(chosen<GlTrackingSequence::IndicatorType>(type, i));
            edited();
        });
        layout->addRow(tr("Indicator:"), type);

        auto* visibility = enumBox(this, schema, "indicatorVisibility", o.indicatorVisibility);
        connect(visibility, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, visibility](int i) {
            m_options->indicatorVisibility.setValue(chosen<GlTrackingSequence::IndicatorVisibility>(visibility, i));
            edited();
        });
        layout->addRow(tr("Indicator visibility:"), visibility);

        // The helper has already set range and value when it returns, so showing the initial scale
        // does not reach the handler connected next.
        auto* scale = doubleBox(this, "indicatorScale", schema, "indicatorScale", o.indicatorScale.value());
        connect(scale, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) {
            m_options->indicatorScale.setValue(v);
            edited();
        });
        layout->addRow(tr("Indicator scale:"), scale);

        // The container carries the option's key as its object name, and the boxes inside add
        // their element's number: "indicatorColor0" to "indicatorColor2".
        auto* colorRow = new QWidget(this);
        colorRow->setObjectName("indicatorColor");
        auto* colorLayout = new QHBoxLayout(colorRow);
        colorLayout->setContentsMargins(0, 0, 0, 0);
        const Eigen::Vector3d color = o.indicatorColor.value();
        for (int c = 0; c < 3; ++c)
        {
            auto* box = doubleBox(colorRow, QString("indicatorColor%1").arg(c), schema, "indicatorColor", color[c], c);
            connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, c](double v) {
                // The vector is read afresh at each edit, so the other two elements keep whatever
                // the option holds now, even if it was changed elsewhere since construction. With
                // (1, 0.5, 0), entering 0.8 in box 1 stores (1, 0.8, 0).
                Eigen::Vector3d value = m_options->indicatorColor.value();
                value[c] = v;
                m_options->indicatorColor.setValue(value);
                edited();
            });
            colorLayout->addWidget(box);
        }
        layout->addRow(tr("Indicator colour:"), colorRow);

        auto* width = doubleBox(this, "lineWidth", schema, "lineWidth", o.lineWidth.value());
        connect(width, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) {
            m_options->lineWidth.setValue(v);
            edited();
        });
        layout->addRow(tr("Line width:"), width);

        auto* style = enumBox(this, schema, "lineStyle", o.lineStyle);
        connect(style, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, style](int i) {
            m_options->lineStyle.setValue(chosen<GlTrackingSequence::LineStyle>(style, i));
            edited();
        });
        layout->addRow(tr("Line style:"), style);

        auto* colorOption = enumBox(this, schema, "colorOption", o.colorOption);
        connect(colorOption, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, colorOption](int i) {
            m_options->colorOption.setValue(chosen<GlTrackingSequence::ColorOptions>(colorOption, i));
            edited();
        });
        layout->addRow(tr("Colouring:"), colorOption);
    }

    TrackingSequenceDisplayOptionsWidget::~TrackingSequenceDisplayOptionsWidget() = default;

    // Called by the handlers after the option is written. A null display skips the redraw; the
    // edit itself is already stored.
    void TrackingSequenceDisplayOptionsWidget::edited()
    {
        if (m_display)
            m_display->update();
    }
}
