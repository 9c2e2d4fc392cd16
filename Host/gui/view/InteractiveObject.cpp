// InteractiveObject: ownership and delegation to the wrapped object.
#include "Host/gui/view/InteractiveObject.h"

namespace Veltrano
{
    Manipulator::~Manipulator() = default;

    InteractiveObject::InteractiveObject(GlObject* object, Manipulator* manipulator, bool owns)
        : m_object(object), m_manipulator(manipulator), m_owns(owns)
    {
    }

    InteractiveObject::~InteractiveObject()
    {
        // Without ownership the caller must keep both objects alive as long as the wrapper, which
        // uses the raw pointers. A null manipulator is fine to delete.
        if (m_owns)
        {
            delete m_object;
            delete m_manipulator;
        }
    }

    // A missing or hidden object gives an empty box, matching draw(), which skips it too.
    Geometry::AlignedBox InteractiveObject::bounds() const
    {
        return m_object && m_object->isVisible() ? m_object->bounds() : Geometry::AlignedBox();
    }

    void InteractiveObject::draw(GlDrawContext& context) const
    {
        if (m_object && m_object->isVisible())
            m_object->draw(context);
    }
}
