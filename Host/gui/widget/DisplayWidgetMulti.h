// DisplayWidgetMulti: the main window's display: one 2D view and one 3D view sharing the display's context.
// Hiding a view (show2DView(false), say) keeps it and what it holds; it just takes no room. The 2D views are
// the stand-in's MPR views. Showing and hiding data goes through the hooks the application sets (its display
// handlers); without hooks the calls are only recorded. Every call of the data and view operations is
// recorded, in order. GUI thread only.
#pragma once

#include "Host/gui/widget/DisplayWidget.h"

#include <functional>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;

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
        void showMPRViews(bool show);
        bool is2DViewShown() const { return m_show2D; }
        bool is3DViewShown() const { return m_show3D; }

        // Shows the data in the views that take it; hides it from the views the filter (ViewFilter) selects.
        void showData(Data* data);
        void hideData(Data* data, int viewFilter = ALL_VIEWS);
        // What showData and hideData do: set by the application.
        void setDataHooks(std::function<void(Data*)> show, std::function<void(Data*, int)> hide);

        struct Call
        {
            std::string operation;  // "showData", "hideData", "show2DView", "show3DView", "showMPRViews"
            Data* data = nullptr;
            int argument = 0;  // the view filter, or the flag
        };
        const std::vector<Call>& calls() const { return m_calls; }
        void clearCalls() { m_calls.clear(); }

    private:
        bool m_show2D = true;
        bool m_show3D = true;
        std::function<void(Data*)> m_showHook;
        std::function<void(Data*, int)> m_hideHook;
        std::vector<Call> m_calls;
    };
}
