// DataDisplayHandler: the host's interface of objects that show one family of data items in the views. The
// display-handler factory creates one per registered id. The host asks handlesType() of a data item, then,
// per view, canBeShownInView() and show(); hide() when the item leaves a view or the model; onViewDeleted()
// when a view goes. Every operation but handlesType does nothing by default. Handlers are created, used and
// destroyed on the GUI thread.
#pragma once

class QWidget;

namespace Veltrano
{
    class Data;
    namespace GUI
    {
        class DisplayBase;
        class View;
    }

    class DataDisplayHandler
    {
    public:
        DataDisplayHandler() = default;
        DataDisplayHandler(const DataDisplayHandler&) = delete;
        DataDisplayHandler& operator=(const DataDisplayHandler&) = delete;
        virtual ~DataDisplayHandler();

        // Whether this handler shows items of the data's type; false for null.
        virtual bool handlesType(const Data* data) const = 0;
        // Whether the item may go into that view; false by default.
        virtual bool canBeShownInView(const Data* data, const GUI::View& view) const;
        virtual void show(Data* data, GUI::View& view);
        virtual void hide(Data* data, GUI::View& view);
        // The view is being destroyed: forget it without touching it further.
        virtual void onViewDeleted(GUI::View& view);
        // A new panel of display options for the item in that view, owned by the caller; null by default.
        virtual QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view);
    };
} // namespace Veltrano
