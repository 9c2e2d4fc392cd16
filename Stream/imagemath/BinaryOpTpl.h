// A binary node: an operator tag over two operands, element by element in double (comparisons give 1 or 0).
// Its descriptor combines the operands' (constants stretch, one channel broadcasts) with its value type.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/imagemath/BinaryOpGl.h"
#include "Host/imagemath/CombineImageDescriptors.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>

namespace Veltrano::ImageMath::internal
{
    // Nodes nest by value, so copying one copies its whole subtree, down to the image operands,
    // which still only point at their images.
    template <typename Op, typename L, typename R>
    class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>, public BinaryOpBase, public BinaryOpGl
    {
    public:
        static constexpr int fixedChannels = combinedFixedChannels(FixedChannels<L>::value, FixedChannels<R>::value);

        // The value type is fixed here from the operator alone: UByte for a comparison, double
        // otherwise, whatever the operands hold.
        BinaryOpTpl(const L& lhs, const R& rhs, const Op& op)
            : BinaryOpBase(Op::isComparison ? PixelType::UByte : Utils::pixelTypeId<double>())
            , m_lhs(lhs)
            , m_rhs(rhs)
            , m_op(op)
        {
        }
        // Built by the main constructor, so that the copy records its value type anew.
        BinaryOpTpl(const BinaryOpTpl& other) : BinaryOpTpl(other.m_lhs, other.m_rhs, other.m_op) {}

        GlExprInterface& lhs() override { return m_lhs; }
        const GlExprInterface& lhs() const override { return m_lhs; }
        GlExprInterface& rhs() override { return m_rhs; }
        const GlExprInterface& rhs() const override { return m_rhs; }
        const ImgOps::BinaryImgOpGl& op() const override { return m_op; }
        const L& lhsExpr() const { return m_lhs; }
        const R& rhsExpr() const { return m_rhs; }

        // The pixel type is replaced after combining: comparing two float images describes a UByte
        // result of the combined size.
        ImageDescriptor imgDesc() const override
        {
            ImageDescriptor d = combineImageDescriptors({m_lhs.imgDesc(), m_rhs.imgDesc()}, false, std::nullopt);
            d.pixelType = valueType();
            return d;
        }
        // The larger count, not the sum: two single images give 1. The 0 keeps a negative count
        // from getting through.
        int32_t numImgs() const override { return std::max({m_lhs.numImgs(), m_rhs.numImgs(), 0}); }
        // The weaker operand decides: strategies 2 and 0 give 0.
        int32_t deviceStrategy() const override { return std::min(m_lhs.deviceStrategy(), m_rhs.deviceStrategy()); }

        // Converts both subtrees first, since their new types make up the new node's type; the
        // operator is carried over unchanged.
        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto lhs = m_lhs.template convertToMemImgExpr<T>();
            auto rhs = m_rhs.template convertToMemImgExpr<T>();
            return BinaryOpTpl<Op, decltype(lhs), decltype(rhs)>(lhs, rhs, m_op);
        }

        // Both operands are evaluated at the same position, with no short cut, and widened before
        // the operator sees them: 200 and 100 from 8-bit elements add up to 300, and narrowing
        // waits for the store.
        VELTRANO_IMAGEMATH_INLINE auto value(const Position& p) const
        {
            return Op::apply(static_cast<double>(m_lhs.value(p)), static_cast<double>(m_rhs.value(p)));
        }

    private:
        L m_lhs;
        R m_rhs;
        Op m_op;
    };
}
