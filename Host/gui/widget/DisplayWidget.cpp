// DisplayWidget: the shared context and the row of views.
#include "Host/gui/widget/DisplayWidget.h"

#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"

#include <QHBoxLayout>

namespace Veltrano
{
    DisplayWidget::DisplayWidget(QWidget* parent) : QWidget(parent)
    {
        m_context = std::shared_ptr<GL::Context>(GL::ContextManager::get().createContext());
        // createContext leaves it current; each render makes it current only for itself.
        if (m_context)
            m_context->doneCurrent();
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
    }

    DisplayWidget::~DisplayWidget()
    {
        // The views go first (they release their framebuffers in the context), then the context.
        for (GUI::View* view : m_views)
            delete view;
        m_views.clear();
    }

    void DisplayWidget::update()
    {
        for (GUI::View* view : m_views)
            view->requestUpdate();
    }

    GUI::View* DisplayWidget::addView(std::unique_ptr<GUI::View> view)
    {
        if (!view)
            return nullptr;
        GUI::View* raw = view.release();
        raw->setParent(this);
        layout()->addWidget(raw);
        m_views.push_back(raw);
        return raw;
    }

    std::vector<GUI::View*> DisplayWidget::views(int filter) const
    {
        std::vector<GUI::View*> out;
        for (GUI::View* view : m_views)
        {
            const bool is2d = dynamic_cast<GUI::ImageView2D*>(view) != nullptr;
            const bool is3d = dynamic_cast<GUI::ImageView3D*>(view) != nullptr;
            if (filter == ALL_VIEWS || (filter == VIEWS_2D && is2d) || (filter == VIEWS_3D && is3d))
                out.push_back(view);
        }
        return out;
    }
}
