// LinkWindowing: ties the intensity windowing of several data items together. The stand-in only records the
// list it was built over; the items keep their own options. Plain value, GUI thread.
#pragma once

#include "Host/data/DataList.h"

namespace Veltrano
{
    class LinkWindowing
    {
    public:
        explicit LinkWindowing(DataList data = {}) : m_data(std::move(data)) {}

        const DataList& data() const { return m_data; }

    private:
        DataList m_data;
    };
}
