// GlView: the object list, its back references and the safety net.
#include "Host/gui/view/GlView.h"

#include "Host/core/Log.h"
#include "Host/gui/view/GlObject.h"
#include "Host/gui/view/GuiThread_p.h"

#include <algorithm>

namespace Veltrano
{
    GlView::GlView(int type) : m_type(type) {}

    // Objects are not owned and may outlive the view, so each one drops its pointer to this view
    // here. Otherwise its m_views would keep a dangling pointer.
    GlView::~GlView()
    {
        for (GlObject* object : m_objects)
        {
            auto& views = object->m_views;
            views.erase(std::remove(views.begin(), views.end(), this), views.end());
        }
    }

    void GlView::addObject(GlObject* object)
    {
        detail::checkGuiThread("GlView::addObject");
        if (!object || hasObject(object))
            return;
        // The two lists change together: an object is in m_objects exactly when this view is in
        // its m_views. The destructor and removeObject rely on that pairing.
        m_objects.push_back(object);
        object->m_views.push_back(this);
    }

    void GlView::removeObject(GlObject* object)
    {
        detail::checkGuiThread("GlView::removeObject");
        auto it = std::find(m_objects.begin(), m_objects.end(), object);
        if (it == m_objects.end())
            return;
        m_objects.erase(it);
        auto& views = object->m_views;
        views.erase(std::remove(views.begin(), views.end(), this), views.end());
    }

    bool GlView::hasObject(const GlObject* object) const
    {
        return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
    }

    Geometry::AlignedBox GlView::visibleObjectBounds() const
    {
        Geometry::AlignedBox box;
        // Hidden objects add nothing. With no visible object the result is the default-constructed
        // box.
        for (const GlObject* object : m_objects)
            if (object->isVisible())
                box.extend(object->bounds());
        return box;
    }

    void GlView::requestRedraw() const
    {
        if (m_redrawRequest)
            m_redrawRequest();
    }

    void GlView::drawObjects(GlDrawContext& context) const
    {
        // Objects are drawn in the order in which they were added.
        for (const GlObject* object : m_objects)
            if (object->isVisible())
                object->draw(context);
    }

    // Unlike removeObject, this changes the view's own list alone and leaves the dying object's
    // m_views as it is. After it, neither drawing nor the destructor can reach the object.
    void GlView::objectDestroyed(GlObject* object)
    {
        VELTRANO_LOG(4, "GUI", "GlView: a GL object was destroyed while the view still held it; it is dropped.");
        auto it = std::find(m_objects.begin(), m_objects.end(), object);
        if (it != m_objects.end())
            m_objects.erase(it);
    }
}
