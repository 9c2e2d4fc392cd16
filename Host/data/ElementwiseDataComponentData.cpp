// ElementwiseDataComponentData: element lists created on demand.
#include "Host/data/ElementwiseDataComponentData.h"

#include <cassert>

namespace Veltrano
{
    ElementwiseDataComponentData::~ElementwiseDataComponentData() = default;

    DataComponentList& ElementwiseDataComponentData::components(int i)
    {
        assert(i >= 0);
        // Where assert is compiled out, a negative index falls back to element 0.
        const size_t index = static_cast<size_t>(i < 0 ? 0 : i);
        // Resizing only when the list is too short matters, since resize() also drops lists. With
        // one list and i = 3 it grows to four.
        if (m_elementwiseComponents.size() <= index)
            m_elementwiseComponents.resize(index + 1);
        return m_elementwiseComponents[index];
    }
}
