// DisplayOptions2dWidget: two spin boxes over the options' parameters.
#include "Host/gui/widget/DisplayOptions2dWidget.h"

#include "Host/data/DisplayOptions2d.h"
#include "Host/gui/view/DisplayBase.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSignalBlocker>

#include <limits>

namespace Veltrano
{
    DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent)
        : QWidget(parent), m_display(display), m_view(&view), m_window(new QDoubleSpinBox(this)),
          m_level(new QDoubleSpinBox(this))
    {
        constexpr double big = std::numeric_limits<float>::max();
        m_window->setObjectName("window");
        m_level->setObjectName("level");
        m_window->setRange(0.0, big);
        m_level->setRange(-big, big);
        auto* layout = new QFormLayout(this);
        layout->addRow(tr("Window"), m_window);
        layout->addRow(tr("Level"), m_level);
        setEnabled(false);
        connect(m_window, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double v) {
            if (m_options)
                m_options->window.setValue(v);
            m_display.update();
        });
        connect(m_level, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double v) {
            if (m_options)
                m_options->level.setValue(v);
            m_display.update();
        });
    }

    DisplayOptions2dWidget::~DisplayOptions2dWidget() = default;

    void DisplayOptions2dWidget::setDisplayOptions(DisplayOptions2d* options, SharedImageSet* images)
    {
        m_options = options;
        m_images = images;
        setEnabled(options != nullptr);
        if (!options)
            return;
        const QSignalBlocker a(m_window), b(m_level);
        m_window->setValue(options->window.value());
        m_level->setValue(options->level.value());
    }
}
