// PolyDataStreamDisplayOptionsWidget: the two sections, their handlers and the row checks.
#include "Stream/gui/PolyDataStreamDisplayOptionsWidget.h"

#include "Stream/core/PolyDataStream.h"
#include "Stream/gui/PolyDataStreamDisplayOptions.h"

#include "Host/data/LazyInstantiatedDataComponent.h"
#include "Host/gui/view/DisplayBase.h"
#include "Host/gui/widget/ColorPickerWidget.h"
#include "Host/config/Properties.h"
#include "Host/gui/SettingBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace Veltrano
{
    namespace
    {
        // A colour of 0..255 components; one outside that range shows as unset.
        QColor toQColor(const Eigen::Vector3d& c)
        {
            // The test is written as a negated range so that NaN, for which every comparison is
            // false, is rejected as well. A component of 300 gives an invalid colour, while 127.9
            // passes and is cut to 127.
            for (int i = 0; i < 3; ++i)
                if (!(c[i] >= 0.0 && c[i] <= 255.0))
                    return QColor();
            return QColor(static_cast<int>(c.x()), static_cast<int>(c.y()), static_cast<int>(c.z()));
        }

        // T is deduced from both arguments, so the value must have exactly the parameter's type.
        // That is why the callers cast to the enum or build an Eigen::Vector3d first.
        template <typename T>
        void setAndUpdate(Parameter<T>& parameter, const T& value)
        {
            parameter.setValue(value);  // announces only a real change
        }

        // Bounds-checked lookup that ties a list row to its option. The rows are fixed once the
        // panel is built while the option list may shrink, and Qt reports row -1 when nothing is
        // current; both cases give null. The pointer is good only until the vector is next
        // resized, so callers fetch it anew for each event.
        template <typename Options>
        Options* at(std::vector<Options>& list, int row)
        {
            return row >= 0 && row < static_cast<int>(list.size()) ? &list[static_cast<size_t>(row)] : nullptr;
        }
    }

    PolyDataStreamDisplayOptionsWidget::PolyDataStreamDisplayOptionsWidget(
        PolyDataStream* stream, const PolyDataStreamDisplayHandler::Records* records, GUI::DisplayBase* display,
        GUI::View*)
        : m_options(&LazyInstantiatedDataComponent::get<PolyDataStreamDisplayOptions>(*stream)),
          m_records(records), m_display(display)
    {
        // The order matters: the controls are created and filled before any signal is connected,
        // so the initial values are not written back into the options. setupConnections() also
        // needs to know which sections exist.
        setupGui(stream);
        setupConnections();
        updateDisplay();
    }

    PolyDataStreamDisplayOptionsWidget::~PolyDataStreamDisplayOptionsWidget() = default;

    // Builds a section only for a kind of shape that has at least one option entry. The widget
    // pointers of a section left out stay null, and setupConnections(), currentMesh() and
    // currentPointCloud() rely on that.
    void PolyDataStreamDisplayOptionsWidget::setupGui(PolyDataStream* stream)
    {
        auto* layout = new QVBoxLayout(this);
        std::vector<std::string> meshNames, cloudNames;
        // The names are optional. Without a record map, or without a record for this stream, both
        // name lists stay empty and the rows get numbered labels.
        if (m_records)
            if (auto found = m_records->find(stream); found != m_records->end())
            {
                meshNames = found->second->meshFileNames();
                cloudNames = found->second->cloudFileNames();
            }

        if (!m_options->meshOptions.empty())
        {
            auto* form = new QFormLayout();
            form->addRow(new QLabel(tr("Meshes:"), this));
            m_meshList = new QListWidget(this);
            m_meshList->setObjectName("meshList");
            form->addRow(m_meshList);
            for (size_t i = 0; i < m_options->meshOptions.size(); ++i)
            {
                // There may be fewer names than options, and a name may be empty. Three options
                // with the names "a" and "" give the rows "a", "Mesh 1" and "Mesh 2"; the number
                // is the zero-based position in the options.
                const bool named = i < meshNames.size() && !meshNames[i].empty();
                // Passing the list as parent appends the item and hands its ownership to the list.
                // Row i therefore stands for option i, which the handlers depend on.
                auto* item = new QListWidgetItem(
                    named ? QString::fromStdString(meshNames[i]) : QString("Mesh %1").arg(i), m_meshList);
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(m_options->meshOptions[i].visible.value() ? Qt::Checked : Qt::Unchecked);
            }
            m_lighting = new QCheckBox(this);
            m_lighting->setObjectName("applyLighting");
            form->addRow("Apply lighting", m_lighting);
            // The controls edit the selected mesh's options: bound to their declaration, which every mesh shares.
            Properties schema;
            // Entry 0 is certain to exist here, since the section is built only for a non-empty
            // list.
            m_options->meshOptions[0].declaration(&schema);
            SettingBox::bind(m_lighting, schema, "applyLighting");
            m_renderMode = new QComboBox(this);
            m_renderMode->setObjectName("renderMode");
            SettingBox::bind(m_renderMode, schema, "renderMode");
            form->addRow("Render mode", m_renderMode);
            layout->addLayout(form);
            auto* colorBox = new QVBoxLayout();
            colorBox->addWidget(new QLabel(tr("Mesh color"), this));
            m_meshColor = new ColorPickerWidget(this);
            m_meshColor->setObjectName("meshColor");
            m_meshColor->setMaximumWidth(200);
            // The mesh colour has just red, green and blue, so there is no opacity to edit.
            m_meshColor->setOpacitySliderVisible(false);
            colorBox->addWidget(m_meshColor);
            layout->addLayout(colorBox);

            // No handler is connected yet, so selecting the row does not load the controls; the
            // lines below do it by hand for entry 0.
            m_meshList->setCurrentRow(0);
            const PolyDataStreamMeshDisplayOptions& first = m_options->meshOptions[0];
            m_lighting->setChecked(first.applyLighting.value());
            SettingBox::show(m_renderMode, std::to_string(static_cast<int>(first.renderMode.value())));
            m_meshColor->setColor(toQColor(first.color.value()));
            // Called after the rows have been added, because the height is worked out from their
            // number.
            adjustListSize(m_meshList);
        }

        // The same scheme as for the meshes, with its own list, names and controls. A stream may
        // have either section, both or neither.
        if (!m_options->pointCloudOptions.empty())
        {
            auto* form = new QFormLayout();
            form->addRow(new QLabel(tr("Point clouds:"), this));
            m_cloudList = new QListWidget(this);
            m_cloudList->setObjectName("pointCloudList");
            form->addRow(m_cloudList);
            for (size_t i = 0; i < m_options->pointCloudOptions.size(); ++i)
            {
                const bool named = i < cloudNames.size() && !cloudNames[i].empty();
                auto* item = new QListWidgetItem(
                    named ? QString::fromStdString(cloudNames[i]) : QString("Point Cloud %1").arg(i), m_cloudList);
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(m_options->pointCloudOptions[i].visible.value() ? Qt::Checked : Qt::Unchecked);
            }
            Properties schema;
            m_options->pointCloudOptions[0].declaration(&schema);
            m_pointSize = new QDoubleSpinBox(this);
            m_pointSize->setObjectName("pointSize");
            SettingBox::bind(m_pointSize, schema, "pointSize");
            // One step of the arrows moves the size by a tenth, for example from the default 1.0
            // to 1.1.
            m_pointSize->setSingleStep(0.1);
            form->addRow("Point size", m_pointSize);
            layout->addLayout(form);
            auto* colorBox = new QVBoxLayout();
            colorBox->addWidget(new QLabel(tr("Point cloud color"), this));
            m_cloudColor = new ColorPickerWidget(this);
            m_cloudColor->setObjectName("pointCloudColor");
            m_cloudColor->setMaximumWidth(200);
            colorBox->addWidget(m_cloudColor);
            layout->addLayout(colorBox);

            m_cloudList->setCurrentRow(0);
            const PolyDataStreamPointCloudDisplayOptions& first = m_options->pointCloudOptions[0];
            SettingBox::show(m_pointSize, first.pointSize.value());
            m_cloudColor->setColor(toQColor(first.color.value()));
            adjustListSize(m_cloudList);
        }
        setMaximumWidth(240);
    }

    // Fixes the height so that every row fits without scrolling, taking the first row's height for
    // all of them. With a frame width of 1, no margins, rows of 18 pixels and 4 rows, the height
    // is 2 + 0 + 72 = 74. The list must already hold a row, as Qt gives a height hint of -1 for a
    // missing one; both callers see to that.
    void PolyDataStreamDisplayOptionsWidget::adjustListSize(QListWidget* list)
    {
        const int frame = list->frameWidth() * 2;
        const QMargins margins = list->contentsMargins();
        const int rows = std::max(1, list->count());
        const int rowHeight = list->sizeHintForRow(0);
        list->setFixedHeight(frame + margins.top() + margins.bottom() + rowHeight * rows);
    }

    void PolyDataStreamDisplayOptionsWidget::setupConnections()
    {
        // The list pointer stands for its whole section: when it is set, the section's other
        // controls exist too.
        if (m_meshList)
        {
            // Two separate events: a change of the current row reloads the controls, while a
            // change to an item, such as its check box, updates that item's visibility whether or
            // not it is the current row.
            connect(m_meshList, &QListWidget::currentItemChanged, this, [this] { onMeshChanged(); });
            connect(m_meshList, &QListWidget::itemChanged, this,
                    [this](QListWidgetItem* item) { onMeshToggled(item); });
            connect(m_lighting, &QCheckBox::toggled, this, [this](bool on) {
                if (auto* o = currentMesh())
                    setAndUpdate(o->applyLighting, on);
                updateDisplay();
            });
            // QOverload picks the int version of the signal, which is overloaded in Qt 5. The
            // direct connection runs the handler inside the emitting call, so the option is
            // already written when the setter returns.
            connect(
                m_renderMode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this](int index) {
                    // The index is -1 when no entry is chosen, and nothing is written then. The
                    // mode comes from the item's data and not from its index, so the order of the
                    // entries in the box need not follow the enum.
                    if (auto* o = currentMesh(); o && index >= 0)
                        setAndUpdate(o->renderMode,
                                     static_cast<GlMesh::RenderMode3d>(m_renderMode->itemData(index).toInt()));
                    updateDisplay();
                },
                Qt::DirectConnection);
            connect(
                m_meshColor, &ColorPickerWidget::colorChanged, this,
                [this](const QColor& c) {
                    // An invalid colour is what toQColor() yields for stored components out of
                    // range. Skipping it keeps the stored value instead of replacing it with
                    // black.
                    if (auto* o = currentMesh(); o && c.isValid())
                        setAndUpdate(o->color, Eigen::Vector3d(c.red(), c.green(), c.blue()));
                    updateDisplay();
                },
                Qt::DirectConnection);
        }
        if (m_cloudList)
        {
            connect(m_cloudList, &QListWidget::currentItemChanged, this, [this] { onPointCloudChanged(); });
            connect(m_cloudList, &QListWidget::itemChanged, this,
                    [this](QListWidgetItem* item) { onPointCloudToggled(item); });
            connect(m_pointSize, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double size) {
                // The edit goes to the cloud that is current at this moment; a row that has no
                // option any more is passed over.
                if (auto* o = currentPointCloud())
                    setAndUpdate(o->pointSize, size);
                updateDisplay();
            });
            connect(
                m_cloudColor, &ColorPickerWidget::colorChanged, this,
                [this](const QColor& c) {
                    if (auto* o = currentPointCloud(); o && c.isValid())
                        setAndUpdate(o->color, Eigen::Vector3d(c.red(), c.green(), c.blue()));
                    updateDisplay();
                },
                Qt::DirectConnection);
        }
    }

    // Null when there is no mesh section, no current row, or no option left at that row. Every
    // caller has to test for it.
    PolyDataStreamMeshDisplayOptions* PolyDataStreamDisplayOptionsWidget::currentMesh() const
    {
        return m_meshList ? at(m_options->meshOptions, m_meshList->currentRow()) : nullptr;
    }

    PolyDataStreamPointCloudDisplayOptions* PolyDataStreamDisplayOptionsWidget::currentPointCloud() const
    {
        return m_cloudList ? at(m_options->pointCloudOptions, m_cloudList->currentRow()) : nullptr;
    }

    // Loads the newly selected mesh into the controls. The list has already moved its current row
    // when this signal arrives, so values echoed by the controls land on the new entry and not on
    // the one just left.
    void PolyDataStreamDisplayOptionsWidget::onMeshChanged()
    {
        if (auto* o = currentMesh())
        {
            // A copy: setting the controls writes the same values back through their own handlers.
            const PolyDataStreamMeshDisplayOptions copy = *o;
            m_lighting->setChecked(copy.applyLighting.value());
            m_meshColor->setColor(toQColor(copy.color.value()));
            // The mode is looked up by its number as text. A mode that the box does not offer
            // gives -1, which clears the selection, and the index check in the render mode handler
            // then leaves the option alone.
            m_renderMode->setCurrentIndex(
                m_renderMode->findData(QString::number(static_cast<int>(copy.renderMode.value()))));
        }
        updateDisplay();
    }

    void PolyDataStreamDisplayOptionsWidget::onMeshToggled(QListWidgetItem* item)
    {
        // The row is taken from the item, because a check box can be clicked on a row that is not
        // the current one. The signal also fires for other changes to an item; the same state is
        // then set again, which announces nothing.
        if (auto* o = at(m_options->meshOptions, m_meshList->row(item)))
            setAndUpdate(o->visible, item->checkState() == Qt::Checked);
        updateDisplay();
    }

    // Counterpart of onMeshChanged(). It works from a copy for the same reason: setting the size
    // runs the size handler, which writes to the entry being read.
    void PolyDataStreamDisplayOptionsWidget::onPointCloudChanged()
    {
        if (auto* o = currentPointCloud())
        {
            const PolyDataStreamPointCloudDisplayOptions copy = *o;
            m_pointSize->setValue(copy.pointSize.value());
            m_cloudColor->setColor(toQColor(copy.color.value()));
        }
        updateDisplay();
    }

    void PolyDataStreamDisplayOptionsWidget::onPointCloudToggled(QListWidgetItem* item)
    {
        // As for the meshes, the toggled item decides which entry changes, and a row beyond the
        // end of the options is ignored.
        if (auto* o = at(m_options->pointCloudOptions, m_cloudList->row(item)))
            setAndUpdate(o->visible, item->checkState() == Qt::Checked);
        updateDisplay();
    }

    // Requests a redraw after each event, even one that changed no option. The display may be
    // null; edits are then stored all the same, without a redraw.
    void PolyDataStreamDisplayOptionsWidget::updateDisplay()
    {
        if (m_display)
            m_display->update();
    }
}
