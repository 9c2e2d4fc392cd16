// InteractiveObject: a GL object that the user may pick and move in a view, wrapping the GL object that draws
// it and an optional manipulator. The wrapper is what a view holds; it draws the wrapped object when both are
// visible. The stand-in offers no interaction: the manipulator is only kept. Interactive<T, M> gives typed
// access to the wrapped object. GUI thread only.
#pragma once

#include "Host/gui/view/GlObject.h"

#include <memory>

namespace Veltrano
{
    // The handle a user drags to move an interactive object; the stand-in has no behaviour for it.
    class Manipulator
    {
    public:
        virtual ~Manipulator();
    };

    class InteractiveObject : public GlObject
    {
    public:
        // owns: whether the wrapper deletes the object and the manipulator when it goes.
        explicit InteractiveObject(GlObject* object, Manipulator* manipulator = nullptr, bool owns = true);
        ~InteractiveObject() override;

        GlObject* object() const { return m_object; }
        Manipulator* manipulator() const { return m_manipulator; }

        Geometry::AlignedBox bounds() const override;
        void draw(GlDrawContext& context) const override;

    private:
        GlObject* m_object;
        Manipulator* m_manipulator;
        bool m_owns;
    };

    template <typename T, typename M = Manipulator>
    class Interactive : public InteractiveObject
    {
    public:
        explicit Interactive(T* object, M* manipulator = nullptr, bool owns = true)
            : InteractiveObject(object, manipulator, owns)
        {
        }

        T* object() const { return static_cast<T*>(InteractiveObject::object()); }
    };
}
