// DataDisplayHandler: the host's interface of objects that show one family of data items in the views. The
// display-handler factory creates one per registered id and asks each whether it handles a data item.
// Handlers are created, used and destroyed on the GUI thread.
#pragma once

namespace Veltrano
{
    class Data;

    class DataDisplayHandler
    {
    public:
        DataDisplayHandler() = default;
        DataDisplayHandler(const DataDisplayHandler&) = delete;
        DataDisplayHandler& operator=(const DataDisplayHandler&) = delete;
        virtual ~DataDisplayHandler();

        // Whether this handler shows items of the data's type; false for null.
        virtual bool handlesType(const Data* data) const = 0;
    };
} // namespace Veltrano
