// One DataComponentList per element of a container (an image of a frame or set, a sample of a sequence); the
// list at index i belongs to element i. Copies are deep; a move hands the lists over without copying.
// Not synchronised: the container's owner uses it from one thread at a time (each inner list has its lock).
#pragma once

#include "Host/data/DataComponentList.h"

#include <memory>
#include <vector>

namespace Veltrano
{
    class ElementwiseDataComponentList
    {
    public:
        ElementwiseDataComponentList() = default;
        ElementwiseDataComponentList(const ElementwiseDataComponentList& other);
        ElementwiseDataComponentList(ElementwiseDataComponentList&& other) noexcept = default;
        ElementwiseDataComponentList& operator=(const ElementwiseDataComponentList& other);
        ElementwiseDataComponentList& operator=(ElementwiseDataComponentList&& other) noexcept = default;
        ~ElementwiseDataComponentList();

        size_t size() const { return m_lists.size(); }
        bool empty() const { return m_lists.empty(); }
        // The list of element i; i must be below size().
        DataComponentList& operator[](size_t i) { return *m_lists.at(i); }
        const DataComponentList& operator[](size_t i) const { return *m_lists.at(i); }

        // Appends a copy of a list as the list of the next element.
        void add(const DataComponentList& list);
        // Grows with empty lists or drops lists from the back.
        void resize(size_t n);
        // Drops the lists [first, first + count), clamped to the size.
        void remove(size_t first, size_t count);
        void clear() { m_lists.clear(); }

    private:
        std::vector<std::unique_ptr<DataComponentList>> m_lists;
    };
}
