// DisplayWidgetMulti: its two views.
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"

namespace Veltrano
{
    DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent) : DisplayWidget(parent)
    {
        // Added first, so the 2D view stands left of the 3D one. Both take the context that the
        // base constructor has already made.
        addView(std::make_unique<GUI::ImageView2D>(context()));
        addView(std::make_unique<GUI::ImageView3D>(context()));
        for (GUI::View* view : views())
            view->setMinimumSize(160, 120);
        resize(660, 260);
    }

    DisplayWidgetMulti::~DisplayWidgetMulti() = default;

    GUI::ImageView2D* DisplayWidgetMulti::view2D(int i) const
    {
        const auto list = views(VIEWS_2D);
        // The cast needs no check, since views(VIEWS_2D) returns only what passed a dynamic_cast
        // to ImageView2D. With the one view made here, 0 yields it, while 1 and -1 yield null.
        return i >= 0 && i < static_cast<int>(list.size()) ? static_cast<GUI::ImageView2D*>(list[static_cast<size_t>(i)])
                                                           : nullptr;
    }

    GUI::ImageView3D* DisplayWidgetMulti::view3D(int i) const
    {
        const auto list = views(VIEWS_3D);
        return i >= 0 && i < static_cast<int>(list.size()) ? static_cast<GUI::ImageView3D*>(list[static_cast<size_t>(i)])
                                                           : nullptr;
    }

    void DisplayWidgetMulti::show2DView(bool show)
    {
        // The flag is stored in the int argument, so true is recorded as 1 and false as 0.
        m_calls.push_back({"show2DView", nullptr, show});
        m_show2D = show;
        for (GUI::View* view : views(VIEWS_2D))
            view->setVisible(show);
    }

    void DisplayWidgetMulti::show3DView(bool show)
    {
        m_calls.push_back({"show3DView", nullptr, show});
        m_show3D = show;
        for (GUI::View* view : views(VIEWS_3D))
            view->setVisible(show);
    }

    void DisplayWidgetMulti::showMPRViews(bool show)
    {
        m_calls.push_back({"showMPRViews", nullptr, show});
        // Shares m_show2D with show2DView, so the later call of the two decides what is2DViewShown
        // returns.
        m_show2D = show;
        for (GUI::View* view : views(VIEWS_2D))
            view->setVisible(show);
    }

    void DisplayWidgetMulti::showData(Data* data)
    {
        m_calls.push_back({"showData", data, 0});
        // A null item is recorded above but does not reach the hook.
        if (data && m_showHook)
            m_showHook(data);
    }

    void DisplayWidgetMulti::hideData(Data* data, int viewFilter)
    {
        m_calls.push_back({"hideData", data, viewFilter});
        // The filter goes to the hook as it came; nothing here applies it.
        if (data && m_hideHook)
            m_hideHook(data, viewFilter);
    }

    void DisplayWidgetMulti::setDataHooks(std::function<void(Data*)> show, std::function<void(Data*, int)> hide)
    {
        // Replaces both hooks together; an empty function leaves that operation recording only.
        m_showHook = std::move(show);
        m_hideHook = std::move(hide);
    }
}
