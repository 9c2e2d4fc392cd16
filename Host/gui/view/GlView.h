// GlView: what a GUI::View draws, as the host's handlers see it: a type code (0 slice view; 1 and 2 volume
// views) and a list of GL objects held by raw pointer, not owned. Handlers add and remove objects and then ask
// the GUI::View to redraw. GUI thread only (use from another thread is logged at level 4).
#pragma once

#include "Host/data/AlignedBox.h"

#include <functional>
#include <vector>

namespace Veltrano
{
    class GlObject;
    struct GlDrawContext;

    class GlView
    {
    public:
        enum Type : int
        {
            SLICE = 0,
            VOLUME = 1,
            VOLUME_ORTHOGONAL = 2,
        };

        explicit GlView(int type);
        GlView(const GlView&) = delete;
        GlView& operator=(const GlView&) = delete;
        virtual ~GlView();

        int type() const { return m_type; }

        // Adds an object to draw; an object already held (or null) is ignored, so handlers may offer all their
        // objects again.
        void addObject(GlObject* object);
        // Removes an object; one not held is ignored.
        void removeObject(GlObject* object);
        bool hasObject(const GlObject* object) const;
        const std::vector<GlObject*>& objects() const { return m_objects; }

        // The union of the bounds of the visible objects.
        Geometry::AlignedBox visibleObjectBounds() const;

        // Draws everything into the current framebuffer of width x height pixels. Called by GUI::View with its
        // context current.
        virtual void render(GlDrawContext& context) = 0;

        // Called when the view's content changed in a way that needs a redraw (a display option of a shown
        // image, say); GUI::View sets it.
        void setRedrawRequest(std::function<void()> request) { m_redrawRequest = std::move(request); }

    protected:
        void requestRedraw() const;
        void drawObjects(GlDrawContext& context) const;

    private:
        friend class GlObject;
        // The object is being destroyed while this view holds it.
        void objectDestroyed(GlObject* object);

        int m_type;
        std::vector<GlObject*> m_objects;
        std::function<void()> m_redrawRequest;
    };
}
