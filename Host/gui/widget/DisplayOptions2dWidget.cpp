/*
 * Hands the inherited window and level editor the addresses of the options' own two fields, or two
 * nulls when there are no options, along with the images.
 */
#include "Host/gui/widget/DisplayOptions2dWidget.h"

#include "Host/data/DisplayOptions2d.h"

namespace Veltrano
{
    DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent)
        : WindowLevelWidget(display, view, parent)
    {
    }

    void DisplayOptions2dWidget::setDisplayOptions(DisplayOptions2d* options, SharedImageSet* images)
    {
        m_options = options;
        if (options)
            bind(&options->window, &options->level, images);
        else
            bind(nullptr, nullptr, images);
    }
}
