// GUI::QualityBarOverlay: a view overlay owning a scalar bar of tracking qualities.
#pragma once

#include "Host/gui/view/GlScalarBarOverlay.h"
#include "Host/gui/view/ViewOverlay.h"

namespace Veltrano::GUI
{
    class QualityBarOverlay : public ViewOverlay
    {
    public:
        GlScalarBarOverlay& scalarBar() { return m_bar; }
        const GlScalarBarOverlay& scalarBar() const { return m_bar; }
        void setRenderMode(GlScalarBarOverlay::RenderMode mode);

        void paint(QPainter& painter, const QRect& area) override { m_bar.paint(painter, area); }

    private:
        GlScalarBarOverlay m_bar;
    };
} // namespace Veltrano::GUI
