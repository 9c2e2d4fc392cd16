// DisplayOptions2dWidget: the panel editing the window and level of one image item's 2D display options, as
// shown in one view. Edits go straight into the options and ask the display to redraw. The options must
// outlive the panel or be replaced first. GUI thread only.
#pragma once

#include <QWidget>

class QDoubleSpinBox;

namespace Veltrano
{
    class DisplayOptions2d;
    class SharedImageSet;
    namespace GUI
    {
        class DisplayBase;
        class View;
    }

    class DisplayOptions2dWidget : public QWidget
    {
    public:
        DisplayOptions2dWidget(GUI::DisplayBase& display, GUI::View& view, QWidget* parent = nullptr);
        ~DisplayOptions2dWidget() override;

        // The options to edit and the image set they are shown with (either may be null: nothing to edit).
        void setDisplayOptions(DisplayOptions2d* options, SharedImageSet* images);
        DisplayOptions2d* displayOptions() const { return m_options; }
        SharedImageSet* images() const { return m_images; }
        GUI::View* view() const { return m_view; }

    private:
        GUI::DisplayBase& m_display;
        GUI::View* m_view;
        DisplayOptions2d* m_options = nullptr;
        SharedImageSet* m_images = nullptr;
        QDoubleSpinBox* m_window;
        QDoubleSpinBox* m_level;
    };
}
