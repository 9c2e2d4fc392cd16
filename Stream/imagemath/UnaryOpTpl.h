// A unary operator node (squaring): the tag applied to the operand's value in double.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"
#include "Stream/imagemath/UnaryOpGl.h"

#include <algorithm>

namespace Veltrano::ImageMath::internal
{
    // Applies Op to the value of an operand held by copy. The CPU path goes through value() with
    // the concrete types; the GLSL path goes through the virtual op() and operand(), which return
    // references to the same two members, valid as long as the node.
    template <typename Op, typename E>
    class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, E>>, public UnaryOpBase, public UnaryOpGl
    {
    public:
        static constexpr int fixedChannels = FixedChannels<E>::value;

        // The value type handed to the base is double whatever the operand's element type,
        // matching what value() returns.
        UnaryOpTpl(const E& operand, const Op& op)
            : UnaryOpBase(Utils::pixelTypeId<double>()), m_operand(operand), m_op(op)
        {
        }
        // Delegates to the main constructor, so the bases are built anew from the operand and the
        // tag instead of being copied from the other node.
        UnaryOpTpl(const UnaryOpTpl& other) : UnaryOpTpl(other.m_operand, other.m_op) {}

        const GlExprInterface& operand() const override { return m_operand; }
        GlExprInterface& operand() override { return m_operand; }
        const ImgOps::UnaryImgOpGl& op() const override { return m_op; }
        const E& operandExpr() const { return m_operand; }

        ImageDescriptor imgDesc() const override
        {
            ImageDescriptor d = m_operand.imgDesc();
            // Only the pixel type changes: squaring a 3-channel byte image describes a 3-channel
            // image of doubles of the same size.
            d.pixelType = valueType();
            return d;
        }
        int32_t numImgs() const override { return std::max(m_operand.numImgs(), 0); }
        int32_t deviceStrategy() const override { return m_operand.deviceStrategy(); }

        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto operand = m_operand.template convertToMemImgExpr<T>();
            // The same operator is wrapped around the converted operand, whose type may differ
            // from E.
            return UnaryOpTpl<Op, decltype(operand)>(operand, m_op);
        }

        // The element is widened before the operator runs, so a byte of 200 squares to 40000.
        // Op::apply is static and needs no virtual call per element.
        VELTRANO_IMAGEMATH_INLINE double value(const Position& p) const { return Op::apply(static_cast<double>(m_operand.value(p))); }

    private:
        E m_operand;
        Op m_op;
    };
}
