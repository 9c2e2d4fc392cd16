// GUI::View: a widget that shows one GL view. It renders with Mesa OpenGL on the GUI thread, into a
// framebuffer of the widget's size in its own (or its display's) context, reads the result back into an image
// and paints that in paintEvent; subclasses of later views paint overlays over it. This works offscreen, and
// grab() returns what the view shows.
// Redraws are requested with requestUpdate() or by emitting signalUpdate, and coalesced: at most 60 renders a
// second, each counted (renderCount()). GUI thread only; a request from another thread is logged (level 4) and
// forwarded to the GUI thread.
#pragma once

#include "Host/data/DataList.h"
#include "Stream/core/Signal.h"

#include <QImage>
#include <QWidget>

#include <memory>
#include <vector>

namespace Veltrano
{
    class GlView;
    class InteractiveObject;
    namespace GL
    {
        class Context;
    }
}

namespace Veltrano::GUI
{
    class ViewOverlay;

    class View : public QWidget
    {
        Q_OBJECT

    public:
        // context: the context to render in, shared with the display's other views; null makes one for this
        // view. Without OpenGL the view paints its background only (logged once by the context manager).
        View(std::unique_ptr<GlView> glView, std::shared_ptr<GL::Context> context = nullptr,
             QWidget* parent = nullptr);
        ~View() override;

        GlView* glView() const;

        // Asks for a render; several requests before it happens give one.
        void requestUpdate();
        // Renders now, bypassing the rate limit (counts like any render).
        void renderNow();
        // Renders completed so far.
        int renderCount() const;
        // The last rendered picture (empty before the first render).
        QImage renderedImage() const;

        // Overlays painted over the rendered picture; the view owns them. Returns the overlay added.
        ViewOverlay* addOverlay(std::unique_ptr<ViewOverlay> overlay, int anchor = 0, int order = 0);
        // In painting order.
        std::vector<ViewOverlay*> overlays() const;
        // Removes and deletes the overlay; false when the view does not hold it.
        bool removeOverlay(ViewOverlay* overlay);

        // The data items the view draws, in drawing order; empty by default. A 2D view gives its image sets.
        virtual DataList visibleData() const;
        // Makes the view draw exactly the items of the list it can show (a 2D view: the image sets, each with
        // its display options of this view); nothing by default. Requests a redraw.
        virtual void setVisibleData(const DataList& data);

        // Objects the user may move in the view, drawn after the images like any GL object; held, not owned
        // (an object destroyed while held leaves the view with a level-4 line, as every GL object does).
        // Adding one already held does nothing. Both request a redraw.
        void addInteractiveObject(InteractiveObject* object);
        void removeInteractiveObject(InteractiveObject* object);
        std::vector<InteractiveObject*> interactiveObjects() const;

        // The parameterless update signal: emitting it requests a redraw of this view.
        SignalImpl<false> signalUpdate;

    signals:
        // Emitted after each render, on the GUI thread.
        void rendered();

    protected:
        void paintEvent(QPaintEvent* event) override;
        void resizeEvent(QResizeEvent* event) override;
        // Called before each render with the context current; ImageView3D and ImageView2D adjust cameras here.
        virtual void prepareRender() {}

    private:
        void render();

        struct Impl;
        std::unique_ptr<Impl> m_impl;
    };
}
