#include "Stream/sources/DeviceWidget.h"

#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/widget/Vec3Widget.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include <Eigen/Core>

namespace Veltrano
{
    DeviceWidget::DeviceWidget(FakeTrackingStream* stream, const QString& title, QWidget* parent)
        : QWidget(parent), m_stream(stream)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* group = new QGroupBox(title, this);
        layout->addWidget(group);
        m_formLayout = new QFormLayout(group);
        m_formLayout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_speedBox = addNumberRow("Speed", "speed");
        // Wide enough that a configured speed shows, and is written back, unclamped.
        m_speedBox->setRange(-10000.0, 10000.0);
        m_speedBox->setDecimals(3);
    }

    DeviceWidget::~DeviceWidget() = default;

    Vec3Widget* DeviceWidget::addVectorRow(const QString& label, const std::string& key)
    {
        auto* widget = new Vec3Widget(Qt::Horizontal, this);
        widget->setObjectName(QString::fromStdString(key));
        m_formLayout->addRow(label, widget);
        connect(widget, &Vec3Widget::valueChanged, this, &DeviceWidget::onDeviceChanged);
        m_rows.push_back({key, widget});
        return widget;
    }

    QDoubleSpinBox* DeviceWidget::addNumberRow(const QString& label, const std::string& key)
    {
        auto* box = new QDoubleSpinBox(this);
        box->setObjectName(QString::fromStdString(key));
        m_formLayout->addRow(label, box);
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, &DeviceWidget::onDeviceChanged);
        m_rows.push_back({key, box});
        return box;
    }

    void DeviceWidget::onDeviceChanged()
    {
        emit deviceChanged(QString::fromStdString(m_id));
    }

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
                    QtHelpers::setSilent(*box, value);
            }
            else
            {
                Eigen::Vector3d value;
                if (record->param(row.key, value))
                    QtHelpers::setSilent(std::get<Vec3Widget*>(row.widget), value);
            }
        }
    }

    void DeviceWidget::configuration(Properties* record) const
    {
        if (!record)
            return;
        for (const Row& row : m_rows)
        {
            if (auto* const* box = std::get_if<QDoubleSpinBox*>(&row.widget))
                record->setParam(row.key, (*box)->value());
            else
                record->setParam(row.key, std::get<Vec3Widget*>(row.widget)->value());
        }
    }
}
