// Mixin for containers whose elements carry components of their own (image frames, image sets, sequences).
// A class that also derives from Data inherits two `components` names; it brings both into scope with using
// declarations. Not synchronised, like the list it holds.
#pragma once

#include "Host/data/ElementwiseDataComponentList.h"

namespace Veltrano
{
    class ElementwiseDataComponentData
    {
    public:
        ElementwiseDataComponentData() = default;
        ElementwiseDataComponentData(const ElementwiseDataComponentData&) = default;
        ElementwiseDataComponentData(ElementwiseDataComponentData&&) noexcept = default;
        ElementwiseDataComponentData& operator=(const ElementwiseDataComponentData&) = default;
        ElementwiseDataComponentData& operator=(ElementwiseDataComponentData&&) noexcept = default;
        virtual ~ElementwiseDataComponentData();

        ElementwiseDataComponentList& elementwiseComponents() { return m_elementwiseComponents; }
        const ElementwiseDataComponentList& elementwiseComponents() const { return m_elementwiseComponents; }

        // The list of element i; empty lists are added up to i when the list is shorter. i must be >= 0.
        DataComponentList& components(int i);

    private:
        ElementwiseDataComponentList m_elementwiseComponents;
    };
}
