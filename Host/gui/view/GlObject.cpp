// GlObject: visibility and the back references to the views that hold the object.
#include "Host/gui/view/GlObject.h"

#include "Host/gui/view/GlView.h"
#include "Host/gui/view/GuiThread_p.h"

#include <typeinfo>

namespace Veltrano
{
    GlObject::GlObject() = default;

    GlObject::~GlObject()
    {
        // A copy: each view erases itself from m_views.
        const std::vector<GlView*> views = m_views;
        for (GlView* view : views)
            view->objectDestroyed(this);
    }

    void GlObject::setVisible(bool visible)
    {
        checkGuiThread("GlObject::setVisible");
        m_visible = visible;
    }

    bool GlObject::checkGuiThread(const char* operation) const
    {
        return detail::checkGuiThread(operation);
    }
}
