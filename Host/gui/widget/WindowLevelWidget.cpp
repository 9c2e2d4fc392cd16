/*
 * Keeps a window and a level spin box in step with a pair of parameters that can be exchanged at
 * run time. The constructor wires the boxes once, and bind() then swaps the parameters and loads
 * their values without triggering those handlers. Until both parameters are bound, the panel is
 * disabled.
 */
#include "Host/gui/widget/WindowLevelWidget.h"

#include "Host/config/Parameter.h"
#include "Host/gui/view/DisplayBase.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSignalBlocker>

#include <limits>

namespace Veltrano
{
    WindowLevelWidget::WindowLevelWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent)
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
        // The bound parameter is read at each edit, so rebinding needs no reconnection.
        const auto edit = [this](Parameter<double>** bound) {
            // Captures the address of the member pointer, not the pointer's current value, which
            // is still null here. Each edit therefore reaches the parameter bound at that time.
            return [this, bound](double v) {
                if (*bound)
                    (*bound)->setValue(v);
                m_display.update();
            };
        };
        connect(m_window, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, edit(&m_windowParameter));
        connect(m_level, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, edit(&m_levelParameter));
    }

    WindowLevelWidget::~WindowLevelWidget() = default;

    void WindowLevelWidget::bind(Parameter<double>* window, Parameter<double>* level, SharedImageSet* images)
    {
        m_windowParameter = window;
        m_levelParameter = level;
        m_images = images;
        // Both are needed: with only one of them the panel is disabled and the boxes keep their
        // previous numbers.
        const bool bound = window && level;
        setEnabled(bound);
        if (!bound)
            return;
        // Without the blockers, loading would run the edit handlers and write the box's rounded
        // number back: a window of 0.126 would become 0.13 at the default two decimals.
        const QSignalBlocker a(m_window), b(m_level);
        m_window->setValue(window->value());
        m_level->setValue(level->value());
    }
}
