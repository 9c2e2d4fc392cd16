// Interface of data components that need to know the data item whose component list holds them (a component
// that reads its item's geometry, for example). DataComponentList::add hands the list's owner to such a
// component right before appending it; the owner may be null for a list that belongs to no item.
#pragma once

namespace Veltrano
{
    class Data;

    class DataComponentWithParentInterface
    {
    public:
        virtual ~DataComponentWithParentInterface();

        // Called on the thread that adds the component, before the list announces the addition.
        virtual void setParent(Data* parent) = 0;
    };
}
