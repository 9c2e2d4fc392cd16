// Selection: the indices stay sorted and unique.
#include "Host/data/Selection.h"

#include <algorithm>

namespace Veltrano
{
    Selection::Selection(std::vector<int> indices)
    {
        indices.erase(std::remove_if(indices.begin(), indices.end(), [](int i) { return i < 0; }), indices.end());
        std::sort(indices.begin(), indices.end());
        indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
        m_indices = std::move(indices);
    }

    void Selection::setAll(int n)
    {
        m_indices.clear();
        for (int i = 0; i < n; ++i)
            m_indices.push_back(i);
    }

    void Selection::setSelected(int index, bool selected)
    {
        if (index < 0)
            return;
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
