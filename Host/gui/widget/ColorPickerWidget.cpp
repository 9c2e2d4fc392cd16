// ColorPickerWidget: the swatch button, the dialog and the opacity slider.
#include "Host/gui/widget/ColorPickerWidget.h"

#include <QColorDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSlider>

namespace Veltrano
{
    ColorPickerWidget::ColorPickerWidget(QWidget* parent)
        : QWidget(parent), m_button(new QPushButton(this)), m_opacity(new QSlider(Qt::Horizontal, this))
    {
        m_button->setObjectName("colorButton");
        m_opacity->setObjectName("opacitySlider");
        m_opacity->setRange(0, 255);
        m_opacity->setValue(255);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_button);
        layout->addWidget(m_opacity);
        connect(m_button, &QPushButton::clicked, this, [this] {
            const QColor picked = QColorDialog::getColor(m_color.isValid() ? m_color : Qt::white, this);
            // Cancelling the dialog returns an invalid colour, which leaves the current one alone
            // and emits nothing.
            if (picked.isValid())
                pickColor(picked);
        });
        // sliderMoved comes only from dragging, so the setValue() in refresh() cannot loop back
        // into pickColor().
        connect(m_opacity, &QSlider::sliderMoved, this, [this](int alpha) {
            // An unset colour has no alpha to change, so dragging does not turn it into a set one.
            if (!m_color.isValid())
                return;
            QColor c = m_color;
            c.setAlpha(alpha);
            pickColor(c);
        });
        refresh();
    }

    ColorPickerWidget::~ColorPickerWidget() = default;

    // Emits nothing, so code can set the colour without triggering its own colorChanged slot.
    void ColorPickerWidget::setColor(const QColor& color)
    {
        m_color = color;
        refresh();
    }

    void ColorPickerWidget::pickColor(const QColor& color)
    {
        setColor(color);
        emit colorChanged(m_color);
    }

    void ColorPickerWidget::setOpacitySliderVisible(bool visible)
    {
        m_opacity->setVisible(visible);
    }

    bool ColorPickerWidget::isOpacitySliderVisible() const
    {
        // isVisible() would be false until the parent window is shown; isHidden() reflects only
        // the explicit setting.
        return !m_opacity->isHidden();
    }

    // name() leaves out alpha, so red at alpha 128 shows as #ff0000 on an opaque swatch with the
    // slider at 128. An unset colour leaves the slider where it was.
    void ColorPickerWidget::refresh()
    {
        if (m_color.isValid())
        {
            m_button->setText(m_color.name());
            m_button->setStyleSheet(QString("background-color: %1").arg(m_color.name()));
            m_opacity->setValue(m_color.alpha());
        }
        else
        {
            m_button->setText(tr("(unset)"));
            m_button->setStyleSheet(QString());
        }
    }
}
