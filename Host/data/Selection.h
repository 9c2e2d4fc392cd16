// The selected elements of a selectable container (frames of a set or a stream): a sorted set of indices,
// and optionally the element to focus, which Selectable::setSelection applies. Plain value type.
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
        // The element a container focuses when it takes this selection; negative (the default) keeps the
        // container's focus.
        void setFocus(int index) { m_focus = index < 0 ? -1 : index; }
        int focus() const { return m_focus; }

        bool isSelected(int index) const;
        int count() const { return static_cast<int>(m_indices.size()); }
        bool isEmpty() const { return m_indices.empty(); }
        const std::vector<int>& indices() const { return m_indices; }
        // The first and last selected index; -1 when nothing is selected.
        int first() const { return m_indices.empty() ? -1 : m_indices.front(); }
        int last() const { return m_indices.empty() ? -1 : m_indices.back(); }

        bool operator==(const Selection& o) const { return m_indices == o.m_indices && m_focus == o.m_focus; }
        bool operator!=(const Selection& o) const { return !(*this == o); }

    private:
        std::vector<int> m_indices;
        int m_focus = -1;
    };
}
