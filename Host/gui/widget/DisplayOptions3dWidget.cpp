/*
 * Keeps the given 3D options and passes the inherited editor pointers to their window and level,
 * so those fields must stay alive while they are bound.
 */
#include "Host/gui/widget/DisplayOptions3dWidget.h"

#include "Host/data/DisplayOptions3d.h"

namespace Veltrano
{
    DisplayOptions3dWidget::DisplayOptions3dWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent)
        : WindowLevelWidget(display, view, parent)
    {
    }

    void DisplayOptions3dWidget::setDataOptions(DisplayOptions3d* options, SharedImageSet* images)
    {
        m_options = options;
        if (options)
            bind(&options->window, &options->level, images);
        else
            bind(nullptr, nullptr, images);
    }
}
