// GlVitalsOverlay: draws a vital-sign signal (the ECG series of a VitalsDataComponent) over the last seconds as
// a line along the bottom of a view. updateSignal may come from the producing thread: the overlay copies the
// series under its own lock and asks its repaint targets to repaint on the GUI thread. Painting and the other
// operations belong to the GUI thread.
#pragma once

#include "Host/data/VitalsDataComponent.h"
#include "Host/gui/view/ViewOverlay.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class GlVitalsOverlay
    {
    public:
        GlVitalsOverlay();
        ~GlVitalsOverlay();
        GlVitalsOverlay(const GlVitalsOverlay&) = delete;
        GlVitalsOverlay& operator=(const GlVitalsOverlay&) = delete;

        // The drawing's width and height in the view's pixels (the width is capped by the view's).
        void setSize(int width, int height);
        // Whether there is a signal source at all; without one nothing is drawn.
        void setEnabled(bool enabled);
        bool isEnabled() const;
        void clearSignal();
        // Any thread: copies the component's first ECG series and keeps the window (seconds).
        void updateSignal(const VitalsDataComponent& component, double windowSeconds);
        // The samples drawn now.
        VitalsDataComponent::TimeSeries signal() const;

        // Widgets repainted (on the GUI thread) after each change; they may go away meanwhile.
        void addRepaintTarget(QWidget* widget);

        void paint(QPainter& painter, const QRect& area) const;

    private:
        void requestRepaint();

        struct Shared;
        std::shared_ptr<Shared> m_shared;
        int m_width = 2000;
        int m_height = 100;
    };

    namespace GUI
    {
        // A view overlay showing another overlay; the wrapped one is not owned and must outlive the wrapper.
        class InteractiveOverlay : public ViewOverlay
        {
        public:
            explicit InteractiveOverlay(GlVitalsOverlay* overlay) : m_overlay(overlay) {}
            GlVitalsOverlay* overlay() const { return m_overlay; }
            void paint(QPainter& painter, const QRect& area) override
            {
                if (m_overlay)
                    m_overlay->paint(painter, area);
            }

        private:
            GlVitalsOverlay* m_overlay;
        };
    }
} // namespace Veltrano
