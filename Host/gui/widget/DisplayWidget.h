// DisplayWidget: a widget holding views side by side, all rendering in the one OpenGL context the display
// owns (made with GL::ContextManager::createContext). update() requests a redraw of every view; it hides
// QWidget::update on purpose, since a display's repaint means its views' renders. GUI thread only.
#pragma once

#include "Host/gui/view/DisplayBase.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace Veltrano
{
    namespace GL
    {
        class Context;
    }
    namespace GUI
    {
        class View;
    }

    class DisplayWidget : public QWidget, public GUI::DisplayBase
    {
    public:
        // Which views views() returns.
        enum ViewFilter : int
        {
            ALL_VIEWS = 0,
            VIEWS_2D = 1,
            VIEWS_3D = 2,
        };

        explicit DisplayWidget(QWidget* parent = nullptr);
        ~DisplayWidget() override;

        void update() override;

        // Takes the view as a child and lays it out after the others; returns it.
        GUI::View* addView(std::unique_ptr<GUI::View> view);
        std::vector<GUI::View*> views(int filter = ALL_VIEWS) const;

        // The context the views render in; null without OpenGL.
        const std::shared_ptr<GL::Context>& context() const { return m_context; }

    private:
        std::shared_ptr<GL::Context> m_context;
        std::vector<GUI::View*> m_views;
    };
}
