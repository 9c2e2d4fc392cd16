// A channel reduction: the operator folded over the operand's channels 0, 1, ..., K-1 in this order, K being
// the operand's channel count when the node is built. The sum runs in the operand's value type: single
// precision under a cast to float, double otherwise. The result has one channel.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/imagemath/ChannelReductionGl.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"
#include "Stream/imagemath/ImgOps.h"

#include <algorithm>
#include <type_traits>

namespace Veltrano::ImageMath::internal
{
    template <typename Op, typename E>
    class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, E>>,
                                public ChannelReductionBase,
                                public ChannelReductionGl
    {
        using OperandValue = decltype(std::declval<const E&>().value(std::declval<const Position&>()));
        using Sum = std::conditional_t<std::is_same_v<OperandValue, float>, float, double>;

    public:
        ChannelReductionTpl(const E& operand, const Op& op)
            : m_operand(operand), m_channels(m_operand.imgDesc().channels), m_op(op)
        {
        }
        ChannelReductionTpl(const ChannelReductionTpl&) = default;

        const GlExprInterface& operand() const override { return m_operand; }
        GlExprInterface& operand() override { return m_operand; }
        const ImgOps::BinaryImgOpGl& op() const override { return m_op; }
        const E& operandExpr() const { return m_operand; }
        // K: the channels summed.
        int32_t reducedChannels() const { return m_channels; }

        ImageDescriptor imgDesc() const override
        {
            ImageDescriptor d = m_operand.imgDesc();
            d.pixelType = Utils::pixelTypeId<Sum>();
            d.channels = 1;
            return d;
        }
        int32_t numImgs() const override { return std::max(m_operand.numImgs(), 0); }
        int32_t deviceStrategy() const override { return m_operand.deviceStrategy(); }

        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto operand = m_operand.template convertToMemImgExpr<T>();
            return ChannelReductionTpl<Op, decltype(operand)>(operand, m_op);
        }

        Sum value(const Position& p) const
        {
            Position q{p.x, p.y, p.z, 0, p.i - p.c};
            Sum sum = static_cast<Sum>(m_operand.value(q));
            for (int k = 1; k < m_channels; ++k)
            {
                q.c = k;
                ++q.i;
                const Sum v = static_cast<Sum>(m_operand.value(q));
                if constexpr (std::is_same_v<Op, ImgOps::add>)
                    sum = sum + v;
                else
                    sum = static_cast<Sum>(Op::apply(sum, v));
            }
            return sum;
        }

    private:
        E m_operand;
        int32_t m_channels;
        Op m_op;
    };
}
