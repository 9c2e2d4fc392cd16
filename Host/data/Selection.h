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

        // first, first + skip + 1, first + 2 (skip + 1), ... up to and including last: every (skip + 1)-th
        // element of a range, as a frame extraction asks for it. Negative first counts as 0; an empty selection
        // when last < first or skip < 0 (a step that would not move forward).
        static Selection fromFirstLastSkip(int first, int last, int skip);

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
        int firstSelected() const { return first(); }
        int lastSelected() const { return last(); }
        // One past the last selected index: the number of elements a container needs to hold the selection
        // (0 when nothing is selected).
        int range() const { return m_indices.empty() ? 0 : m_indices.back() + 1; }
        // The number of elements left out between the first two selected ones, which is the skip of a selection
        // made by fromFirstLastSkip; 0 with fewer than two selected.
        int skip() const { return m_indices.size() < 2 ? 0 : m_indices[1] - m_indices[0] - 1; }

        bool operator==(const Selection& o) const { return m_indices == o.m_indices && m_focus == o.m_focus; }
        bool operator!=(const Selection& o) const { return !(*this == o); }

    private:
        std::vector<int> m_indices;
        int m_focus = -1;
    };
}
