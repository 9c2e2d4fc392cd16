// Selection: the indices stay sorted and unique.
#include "Host/data/Selection.h"

#include <algorithm>
#include <cstdint>

namespace Veltrano
{
    Selection::Selection(std::vector<int> indices)
    {
        // std::unique removes only equal neighbours, so sorting has to come before it: {3, -1, 1,
        // 3} becomes {3, 1, 3}, then {1, 3, 3}, then {1, 3}.
        indices.erase(std::remove_if(indices.begin(), indices.end(), [](int i) { return i < 0; }), indices.end());
        std::sort(indices.begin(), indices.end());
        indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
        m_indices = std::move(indices);
    }

    Selection Selection::fromFirstLastSkip(int first, int last, int skip)
    {
        Selection selection;
        if (skip < 0)
            return selection;
        // 64-bit steps: first + skip + 1 may pass INT_MAX before it passes last.
        const int64_t step = int64_t(skip) + 1;
        // With first 2, last 9 and skip 2 the step is 3, which gives 2, 5, 8.
        for (int64_t i = std::max(first, 0); i <= last; i += step)
            selection.m_indices.push_back(static_cast<int>(i));
        return selection;
    }

    void Selection::setAll(int n)
    {
        // Only the indices are replaced; a focus set earlier stays.
        m_indices.clear();
        for (int i = 0; i < n; ++i)
            m_indices.push_back(i);
    }

    void Selection::setSelected(int index, bool selected)
    {
        if (index < 0)
            return;
        // Finds the index itself when present, else the place where inserting it keeps the order
        // that isSelected's binary search needs.
        auto it = std::lower_bound(m_indices.begin(), m_indices.end(), index);
        const bool present = it != m_indices.end() && *it == index;
        if (selected && !present)
            m_indices.insert(it, index);
        else if (!selected && present)
            m_indices.erase(it);
    }

    bool Selection::isSelected(int index) const
    {
        return std::binary_search(m_indices.begin(), m_indices.end(), index);
    }
}
