// ElementwiseDataComponentList: deep copies of the inner lists.
#include "Host/data/ElementwiseDataComponentList.h"

#include <algorithm>

namespace Veltrano
{
    ElementwiseDataComponentList::ElementwiseDataComponentList(const ElementwiseDataComponentList& other)
    {
        m_lists.reserve(other.m_lists.size());
        // Each inner list gets an allocation of its own, so changing a component list in the copy
        // leaves the source as it was.
        for (const auto& l : other.m_lists)
            m_lists.push_back(std::make_unique<DataComponentList>(*l));
    }

    ElementwiseDataComponentList& ElementwiseDataComponentList::operator=(const ElementwiseDataComponentList& other)
    {
        if (this != &other)
        {
            // The full copy is made before this object changes, so an exception while copying
            // leaves the old lists in place. The move then takes over the finished copy.
            ElementwiseDataComponentList copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    ElementwiseDataComponentList::~ElementwiseDataComponentList() = default;

    void ElementwiseDataComponentList::add(const DataComponentList& list)
    {
        m_lists.push_back(std::make_unique<DataComponentList>(list));
    }

    void ElementwiseDataComponentList::resize(size_t n)
    {
        if (n < m_lists.size())
        {
            // The vector's own resize serves only for shrinking; growing with it would add null
            // pointers, which operator[] dereferences.
            m_lists.resize(n);
            return;
        }
        while (m_lists.size() < n)
            m_lists.push_back(std::make_unique<DataComponentList>());
    }

    void ElementwiseDataComponentList::remove(size_t first, size_t count)
    {
        // This also keeps the subtraction below from wrapping around.
        if (first >= m_lists.size())
            return;
        // Clamping the count instead of the sum avoids overflow for a huge count. With 5 lists,
        // first 3 and count 10, last becomes 3 + 2 = 5.
        const size_t last = first + std::min(count, m_lists.size() - first);
        m_lists.erase(m_lists.begin() + static_cast<std::ptrdiff_t>(first),
                      m_lists.begin() + static_cast<std::ptrdiff_t>(last));
    }
}
