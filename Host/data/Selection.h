// The selected elements of a selectable container (frames of a set or a stream): a sorted set of indices.
// Plain value type.
#pragma once

#include <vector>

namespace Veltrano
{
    class Selection
    {
    public:
        Selection() = default;
        // Keeps the non-negative indices, sorted, without duplicates.
        explicit Selection(std::vector<int> indices);

        // Selects 0 .. n-1 (nothing for n <= 0).
        void setAll(int n);
        void clear() { m_indices.clear(); }
        void setSelected(int index, bool selected = true);

        bool isSelected(int index) const;
        int count() const { return static_cast<int>(m_indices.size()); }
        bool isEmpty() const { return m_indices.empty(); }
        const std::vector<int>& indices() const { return m_indices; }
        // The first and last selected index; -1 when nothing is selected.
        int first() const { return m_indices.empty() ? -1 : m_indices.front(); }
        int last() const { return m_indices.empty() ? -1 : m_indices.back(); }

        bool operator==(const Selection& o) const { return m_indices == o.m_indices; }
        bool operator!=(const Selection& o) const { return !(*this == o); }

    private:
        std::vector<int> m_indices;
    };
}
