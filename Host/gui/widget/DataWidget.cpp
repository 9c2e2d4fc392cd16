#include "Host/gui/widget/DataWidget.h"

#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"

namespace Veltrano
{
    int DataWidget::deleteData(const DataList& data)
    {
        m_deleteCalls.fetch_add(1, std::memory_order_relaxed);
        int deleted = 0;
        for (Data* item : data)
        {
            if (!item)
                continue;
            // Looked up again per item: removing one may remove others (a group with its members).
            std::unique_ptr<Data> removed = m_window.dataModel().remove(item);
            if (!removed)
                continue;
            removed.reset();
            ++deleted;
        }
        return deleted;
    }
} // namespace Veltrano
