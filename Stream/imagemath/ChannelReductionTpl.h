// A channel reduction: the operator folded over the operand's channels 0, 1, ..., K-1 in this order, K being
// the operand's channel count when the node is built. The sum runs in the operand's value type: single
// precision under a cast to float, double otherwise. The result has one channel. When the operand's type fixes
// K (it is combined with a constant of K entries), the fold is written out for that K.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/imagemath/ChannelReductionGl.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"
#include "Stream/imagemath/ImgOps.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace Veltrano::ImageMath::internal
{
    template <typename Op, typename E>
    class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, E>>,
                                public ChannelReductionBase,
                                public ChannelReductionGl
    {
        using OperandValue = decltype(std::declval<const E&>().value(std::declval<const Position&>()));
        using Sum = std::conditional_t<std::is_same_v<OperandValue, float>, float, double>;
        // K when the operand's type fixes it, else 0.
        static constexpr int FixedK = FixedChannels<E>::value;

    public:
        ChannelReductionTpl(const E& operand, const Op& op)
            : m_operand(operand), m_channels(m_operand.imgDesc().channels), m_op(op)
        {
            // The combining rules make this hold for every operand that could be built; the per-element rule
            // relies on it, so a change to those rules must not turn into reads of the wrong channels.
            if (FixedK > 0 && m_channels != FixedK)
                throw std::logic_error("ChannelReduction: an operand of " + std::to_string(m_channels) +
                                       " channel(s) where its type fixes " + std::to_string(FixedK));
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

        VELTRANO_IMAGEMATH_INLINE Sum value(const Position& p) const
        {
            const int64_t base = p.i - p.c;
            // No test of K per element: the channel indices are constants, and the operand's rules fold on them.
            if constexpr (FixedK > 0)
                return fold(p, base, std::make_integer_sequence<int, FixedK>());
            else
            {
                // Three channels (the coordinates' axes) are written out, so that the channel index is a constant
                // in the operand's rules and their branches on it fold away.
                if (m_channels == 3)
                    return combine(combine(channel(p, base, 0), channel(p, base, 1)), channel(p, base, 2));
                Sum sum = channel(p, base, 0);
                for (int k = 1; k < m_channels; ++k)
                    sum = combine(sum, channel(p, base, k));
                return sum;
            }
        }

    private:
        template <int... K>
        VELTRANO_IMAGEMATH_INLINE Sum fold(const Position& p, int64_t base, std::integer_sequence<int, 0, K...>) const
        {
            Sum sum = channel(p, base, 0);
            // The comma operator keeps the channel order.
            ((sum = combine(sum, channel(p, base, K))), ...);
            return sum;
        }

        VELTRANO_IMAGEMATH_INLINE Sum channel(const Position& p, int64_t base, int k) const
        {
            return static_cast<Sum>(m_operand.value(Position{p.x, p.y, p.z, k, base + k, p.pixelIndexCoordinates, p.thread}));
        }

        VELTRANO_IMAGEMATH_INLINE static Sum combine(Sum a, Sum b)
        {
            if constexpr (std::is_same_v<Op, ImgOps::add>)
                return a + b;
            else
                return static_cast<Sum>(Op::apply(a, b));
        }

        E m_operand;
        int32_t m_channels;
        Op m_op;
    };
}
