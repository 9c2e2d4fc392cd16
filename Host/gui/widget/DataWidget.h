// DataWidget: the main window's list of the data model's items as the user sees it. Plug-ins ask it to
// repaint after a change of an item's look (cheap: it only counts, the list draws on its own) and to delete
// items as the user would. GUI thread only.
#pragma once

#include "Host/data/DataList.h"

#include <atomic>

namespace Veltrano
{
    class MainWindowBase;

    class DataWidget
    {
    public:
        explicit DataWidget(MainWindowBase& window) : m_window(window) {}
        DataWidget(const DataWidget&) = delete;
        DataWidget& operator=(const DataWidget&) = delete;

        void repaint() { m_repaints.fetch_add(1, std::memory_order_relaxed); }
        int repaintCount() const { return m_repaints.load(std::memory_order_relaxed); }

        // Removes each item the data model holds (announced as every removal is) and destroys it; items the
        // model does not hold, and null entries, are skipped. Returns how many were deleted.
        int deleteData(const DataList& data);
        // How often deleteData was called.
        int deleteCalls() const { return m_deleteCalls.load(std::memory_order_relaxed); }

    private:
        MainWindowBase& m_window;
        std::atomic<int> m_repaints{0};
        std::atomic<int> m_deleteCalls{0};
    };
} // namespace Veltrano
