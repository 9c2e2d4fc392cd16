// GUI::ViewOverlay: something painted with QPainter over a view's rendered picture (a quality bar, pixel
// information). The view owns its overlays, paints the visible ones in order of (anchor, order, insertion)
// and repaints when one is added, removed or changes visibility. GUI thread only.
#pragma once

#include <QRect>

class QPainter;

namespace Veltrano::GUI
{
    class View;

    class ViewOverlay
    {
    public:
        ViewOverlay() = default;
        ViewOverlay(const ViewOverlay&) = delete;
        ViewOverlay& operator=(const ViewOverlay&) = delete;
        virtual ~ViewOverlay();

        // Paints into the view's area.
        virtual void paint(QPainter& painter, const QRect& area) = 0;

        bool isVisible() const { return m_visible; }
        void setVisible(bool visible);

        int anchor() const { return m_anchor; }
        int order() const { return m_order; }

        // Asks the view holding the overlay to repaint; nothing before it was added.
        void requestRepaint();

    private:
        friend class View;
        bool m_visible = true;
        int m_anchor = 0;
        int m_order = 0;
        View* m_view = nullptr;
    };

    // Shows the value under the mouse; the stand-in paints nothing, only its visibility matters.
    class PixelInfoOverlay : public ViewOverlay
    {
    public:
        void paint(QPainter&, const QRect&) override {}
    };
} // namespace Veltrano::GUI
