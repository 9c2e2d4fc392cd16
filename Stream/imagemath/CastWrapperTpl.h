// A cast node: the operand's value truncated toward zero to a 32-bit int (saturating, NaN 0), or rounded to
// the nearest float (a comparison's 1 or 0 becomes 1.0f or 0.0f). The descriptor is the operand's.
#pragma once

#include "Host/imagemath/CastWrapperGl.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>

namespace Veltrano::ImageMath::internal
{
    template <typename E, typename U>
    class CastWrapperTpl : public ExprBaseTpl<CastWrapperTpl<E, U>>, public UnaryWrapperBase, public CastWrapperGl
    {
    public:
        static constexpr int fixedChannels = FixedChannels<E>::value;

        explicit CastWrapperTpl(const E& operand) : CastWrapperGl(CastWrapperGl::castType<U>()), m_operand(operand) {}
        CastWrapperTpl(const CastWrapperTpl&) = default;

        const GlExprInterface& operand() const override { return m_operand; }
        GlExprInterface& operand() override { return m_operand; }
        const E& operandExpr() const { return m_operand; }

        ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
        int32_t numImgs() const override { return std::max(m_operand.numImgs(), 0); }
        int32_t deviceStrategy() const override { return m_operand.deviceStrategy(); }

        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto operand = m_operand.template convertToMemImgExpr<T>();
            return CastWrapperTpl<decltype(operand), U>(operand);
        }

        VELTRANO_IMAGEMATH_INLINE U value(const Position& p) const
        {
            if constexpr (std::is_same_v<U, int>)
                return castToInt(m_operand.value(p));
            else
                return castToFloat(m_operand.value(p));
        }

    private:
        E m_operand;
    };
}
