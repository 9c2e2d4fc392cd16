// DisplayWidgetMulti: the main window's display: one 2D view and one 3D view sharing the display's context.
// Hiding a view (show2DView(false), say) keeps it and what it holds; it just takes no room. GUI thread only.
#pragma once

#include "Host/gui/widget/DisplayWidget.h"

namespace Veltrano
{
    namespace GUI
    {
        class ImageView2D;
        class ImageView3D;
    }

    class DisplayWidgetMulti : public DisplayWidget
    {
    public:
        explicit DisplayWidgetMulti(QWidget* parent = nullptr);
        ~DisplayWidgetMulti() override;

        // The i-th 2D or 3D view; null when there is none.
        GUI::ImageView2D* view2D(int i = 0) const;
        GUI::ImageView3D* view3D(int i = 0) const;

        void show2DView(bool show);
        void show3DView(bool show);
        bool is2DViewShown() const { return m_show2D; }
        bool is3DViewShown() const { return m_show3D; }

    private:
        bool m_show2D = true;
        bool m_show3D = true;
    };
}
