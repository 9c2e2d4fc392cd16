// DisplayOptions3dWidget: the panel editing the window and level of one image item's 3D display options, as
// shown in one view. The options must outlive the panel or be replaced first. GUI thread only.
#pragma once

#include "Host/gui/widget/WindowLevelWidget.h"

namespace Veltrano
{
    class DisplayOptions3d;

    class DisplayOptions3dWidget : public WindowLevelWidget
    {
    public:
        DisplayOptions3dWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent = nullptr);

        // The options to edit and the image set they are shown with (either may be null: nothing to edit).
        void setDataOptions(DisplayOptions3d* options, SharedImageSet* images);
        DisplayOptions3d* dataOptions() const { return m_options; }

    private:
        DisplayOptions3d* m_options = nullptr;
    };
}
