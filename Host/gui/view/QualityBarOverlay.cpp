/*
 * Passes a new render mode to the bar, then requests a repaint.
 */
#include "Host/gui/view/QualityBarOverlay.h"

namespace Veltrano::GUI
{
    void QualityBarOverlay::setRenderMode(GlScalarBarOverlay::RenderMode mode)
    {
        m_bar.setRenderMode(mode);
        requestRepaint();
    }
} // namespace Veltrano::GUI
