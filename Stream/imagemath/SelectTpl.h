// A selection: per element the first alternative where the condition holds (is not 0), else the second. Only
// the chosen alternative is evaluated. The descriptor is computed once, when the node is built: the condition's
// descriptor, stretched to the first alternative's channel count (1 when that has fewer than 2), combined with
// both alternatives'.
#pragma once

#include "Host/imagemath/CombineImageDescriptors.h"
#include "Host/imagemath/ExprBases.h"
#include "Host/imagemath/SelectGl.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>

namespace Veltrano::ImageMath::internal
{
    // Holds its own copies of the condition and both alternatives, so it does not depend on the
    // lifetime of the arguments it was built from. The concrete types are template parameters,
    // which lets value() call the operands directly, while the SelectGl side reaches the same
    // members through the virtual accessors.
    template <typename C, typename A, typename B>
    class SelectTpl : public ExprBaseTpl<SelectTpl<C, A, B>>, public SelectBase, public SelectGl
    {
    public:
        // The condition's descriptor is read from the member m_condition, which is ready by then
        // because it is declared before m_conditionDescriptor.
        SelectTpl(const C& condition, const A& lhs, const B& rhs)
            : m_condition(condition), m_lhs(lhs), m_rhs(rhs), m_conditionDescriptor(m_condition.imgDesc())
        {
            const ImageDescriptor first = m_lhs.imgDesc();
            ImageDescriptor stretched = m_conditionDescriptor;
            // With a 3-channel first alternative a 1-channel condition enters the combination as 3
            // channels; a count of 0 or 1 gives 1. Only this local copy is stretched:
            // conditionDescriptor() still reports the condition's own channel count.
            stretched.channels = first.channels < 2 ? 1 : first.channels;
            m_descriptor = combineImageDescriptors({first, m_rhs.imgDesc(), stretched}, false, std::nullopt);
        }
        // Copies the stored descriptors along with the operands, so copying a node does not
        // combine them again.
        SelectTpl(const SelectTpl&) = default;

        GlExprInterface& lhs() override { return m_lhs; }
        const GlExprInterface& lhs() const override { return m_lhs; }
        GlExprInterface& rhs() override { return m_rhs; }
        const GlExprInterface& rhs() const override { return m_rhs; }
        GlExprInterface& condition() override { return m_condition; }
        const GlExprInterface& condition() const override { return m_condition; }
        const C& conditionExpr() const { return m_condition; }
        const A& lhsExpr() const { return m_lhs; }
        const B& rhsExpr() const { return m_rhs; }
        const ImageDescriptor& conditionDescriptor() const { return m_conditionDescriptor; }

        ImageDescriptor imgDesc() const override { return m_descriptor; }
        // The 0 in the list is a floor: operands that all report negative counts still give 0.
        int32_t numImgs() const override { return std::max({m_condition.numImgs(), m_lhs.numImgs(), m_rhs.numImgs(), 0}); }
        int32_t deviceStrategy() const override
        {
            // The lowest strategy of the three decides: operands reporting 2, 1 and 2 give 1. A
            // Scalar reports 2, so it does not lower the result below that of an operand reporting
            // 2 or less.
            return std::min({m_condition.deviceStrategy(), m_lhs.deviceStrategy(), m_rhs.deviceStrategy()});
        }

        // Converts all three operands and builds a new node from the results. Their types may
        // differ from C, A and B, hence the deduced return type, and the constructor computes the
        // descriptors afresh from the converted operands.
        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto condition = m_condition.template convertToMemImgExpr<T>();
            auto lhs = m_lhs.template convertToMemImgExpr<T>();
            auto rhs = m_rhs.template convertToMemImgExpr<T>();
            return SelectTpl<decltype(condition), decltype(lhs), decltype(rhs)>(condition, lhs, rhs);
        }

        VELTRANO_IMAGEMATH_INLINE double value(const Position& p) const
        {
            // A floating-point NaN compares unequal to 0, so a NaN condition picks the first
            // alternative.
            if (m_condition.value(p) != 0)
                return static_cast<double>(m_lhs.value(p));
            return static_cast<double>(m_rhs.value(p));
        }

    private:
        C m_condition;
        A m_lhs;
        B m_rhs;
        ImageDescriptor m_conditionDescriptor;
        ImageDescriptor m_descriptor;
    };
}
