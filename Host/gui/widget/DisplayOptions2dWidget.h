// DisplayOptions2dWidget: the panel editing the window and level of one image item's 2D display options, as
// shown in one view. The options must outlive the panel or be replaced first. GUI thread only.
#pragma once

#include "Host/gui/widget/WindowLevelWidget.h"

namespace Veltrano
{
    class DisplayOptions2d;

    class DisplayOptions2dWidget : public WindowLevelWidget
    {
    public:
        DisplayOptions2dWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent = nullptr);

        // The options to edit and the image set they are shown with (either may be null: nothing to edit).
        void setDisplayOptions(DisplayOptions2d* options, SharedImageSet* images);
        DisplayOptions2d* displayOptions() const { return m_options; }

    private:
        DisplayOptions2d* m_options = nullptr;
    };
}
