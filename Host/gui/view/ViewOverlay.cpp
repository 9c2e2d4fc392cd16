/*
 * Repaints the holding view when an overlay's visibility really changes, reusing the last rendered
 * picture instead of requesting a GL render.
 */
#include "Host/gui/view/ViewOverlay.h"

#include "Host/gui/view/View.h"

namespace Veltrano::GUI
{
    ViewOverlay::~ViewOverlay() = default;

    void ViewOverlay::setVisible(bool visible)
    {
        if (m_visible == visible)
            return;
        m_visible = visible;
        requestRepaint();
    }

    void ViewOverlay::requestRepaint()
    {
        if (m_view)
            m_view->update();
    }
} // namespace Veltrano::GUI
