/*
 * Builds a form whose rows each tie a setting key to a number box or a vector widget, and moves
 * values between those rows and a record. The constructor prepares the declaration and the layout,
 * and the add functions bind each new row to them and append it to m_rows. An edit notes its row's
 * index and then emits deviceChanged, so that a listener can fetch just that value through
 * changes().
 */
#include "Stream/sources/DeviceWidget.h"

#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/widget/Vec3Widget.h"
#include "Stream/sources/FakeTrackingStream.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include <Eigen/Core>

namespace Veltrano
{
    // The declaration and the form layout must exist before the first addNumberRow() call, which
    // uses both. Derived constructors run later, so speed is always row 0.
    DeviceWidget::DeviceWidget(FakeTrackingStream* stream, const QString& title, QWidget* parent)
        : QWidget(parent), m_kind(title.toStdString()), m_stream(stream),
          m_declaration(std::make_unique<Properties>())
    {
        // The kind's block where the stream's record holds it, so that each box is bound by its setting's path.
        m_declaration->addSubProperties("Devices")->addSubProperties(FakeTrackingStream::deviceDeclaration(m_kind));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* group = new QGroupBox(title, this);
        layout->addWidget(group);
        m_formLayout = new QFormLayout(group);
        m_formLayout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_speedBox = addNumberRow("Speed", "speed");
        m_speedBox->setDecimals(3);
    }

    DeviceWidget::~DeviceWidget() = default;

    Vec3Widget* DeviceWidget::addVectorRow(const QString& label, const std::string& key)
    {
        auto* widget = new Vec3Widget(Qt::Horizontal, this);
        widget->setObjectName(QString::fromStdString(key));
        for (int i = 0; i < 3; ++i)
            SettingBox::bind(widget->component(i), *m_declaration, path(key), i);
        m_formLayout->addRow(label, widget);
        // The index is captured rather than a pointer to the row, because m_rows may move its
        // elements as it grows. It is read before the push, when the size equals the new row's
        // index.
        const size_t row = m_rows.size();
        connect(widget, &Vec3Widget::valueChanged, this, [this, row] {
            m_changed = row;
            onDeviceChanged();
        });
        m_rows.push_back({key, widget});
        return widget;
    }

    QDoubleSpinBox* DeviceWidget::addNumberRow(const QString& label, const std::string& key)
    {
        auto* box = new QDoubleSpinBox(this);
        box->setObjectName(QString::fromStdString(key));
        SettingBox::bind(box, *m_declaration, path(key));
        m_formLayout->addRow(label, box);
        const size_t row = m_rows.size();
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, row] {
            // Set before the signal goes out, so that a slot calling changes() directly gets this
            // row and not the one edited before.
            m_changed = row;
            onDeviceChanged();
        });
        m_rows.push_back({key, box});
        return box;
    }

    // For the quality row of a ConstantDevice this gives "Devices/ConstantDevice/quality".
    std::string DeviceWidget::path(const std::string& key) const
    {
        return "Devices/" + m_kind + "/" + key;
    }

    void DeviceWidget::onDeviceChanged()
    {
        emit deviceChanged(QString::fromStdString(m_id));
    }

    // A key the record lacks leaves its row as it was, so a partial record updates only part of
    // the form.
    void DeviceWidget::configure(const Properties* record)
    {
        if (!record)
            return;
        for (const Row& row : m_rows)
        {
            if (auto* const* box = std::get_if<QDoubleSpinBox*>(&row.widget))
            {
                double value = 0.0;
                if (record->param(row.key, value))
                    SettingBox::show(*box, value);
            }
            else
            {
                Eigen::Vector3d value;
                auto* widget = std::get<Vec3Widget*>(row.widget);
                if (!record->param(row.key, value))
                    continue;
                // Each box is made to hold its element before the whole vector is set, since a
                // spin box clamps a value outside its range.
                for (int i = 0; i < 3; ++i)
                    SettingBox::hold(widget->component(i), value[i]);
                QtHelpers::setSilent(widget, value);
            }
        }
    }

    void DeviceWidget::configuration(Properties* record) const
    {
        if (!record)
            return;
        for (const Row& row : m_rows)
            write(row, *record);
    }

    // A vector row is written whole, even if only one of its three boxes was edited.
    void DeviceWidget::changes(Properties* record) const
    {
        if (record && m_changed && *m_changed < m_rows.size())
            write(m_rows[*m_changed], *record);
    }

    void DeviceWidget::write(const Row& row, Properties& record)
    {
        if (auto* const* box = std::get_if<QDoubleSpinBox*>(&row.widget))
            record.setParam(row.key, (*box)->value());
        else
            record.setParam(row.key, std::get<Vec3Widget*>(row.widget)->value());
    }
}
