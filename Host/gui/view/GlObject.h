// GlObject: base of everything a GlView draws besides its images (meshes, point clouds, tracking sequences).
// A view holds objects by raw pointer and never owns them; an object knows the views that hold it, and when
// it is destroyed while still held, each such view logs a level-4 line and drops it. An invisible object is
// neither drawn nor asked for its bounds. GUI thread only: use from another thread is logged (level 4).
#pragma once

#include "Host/data/AlignedBox.h"

#include <vector>

namespace Veltrano
{
    class GlView;
    struct GlDrawContext;

    class GlObject
    {
    public:
        GlObject();
        GlObject(const GlObject&) = delete;
        GlObject& operator=(const GlObject&) = delete;
        virtual ~GlObject();

        bool isVisible() const { return m_visible; }
        void setVisible(bool visible);

        // The bounds of what the object draws, in world coordinates (millimetres); empty when it draws nothing.
        virtual Geometry::AlignedBox bounds() const = 0;

        // Draws into the current framebuffer with the view's camera. Called by GlView on the GUI thread with
        // the view's context current; only for visible objects.
        virtual void draw(GlDrawContext& context) const = 0;

        // The views that currently hold this object.
        const std::vector<GlView*>& views() const { return m_views; }

    protected:
        // Logs a level-4 line naming `operation` when called off the GUI thread; true on the GUI thread.
        bool checkGuiThread(const char* operation) const;

    private:
        friend class GlView;
        std::vector<GlView*> m_views;
        bool m_visible = true;
    };
}
