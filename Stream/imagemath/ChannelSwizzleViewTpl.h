// A swizzle view: output channel c is channel indices[c] of the viewed operand (in this system a four-entry
// constant). Every index must be below the operand's channel count: the constructor rejects any other with
// std::invalid_argument, since the element rule would read past the constant's entries.
#pragma once

#include "Host/imagemath/ChannelSwizzleViewGl.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace Veltrano::ImageMath::internal
{
    template <typename E>
    class ChannelSwizzleViewTpl : public ExprBaseTpl<ChannelSwizzleViewTpl<E>>,
                                  public ChannelSwizzleViewBase,
                                  public ChannelSwizzleViewGl
    {
    public:
        ChannelSwizzleViewTpl(const E& operand, const std::vector<unsigned long>& indices)
            : ChannelSwizzleViewBase(std::vector<uint64_t>(indices.begin(), indices.end()))
            , m_operand(operand)
            , m_operandDescriptor(m_operand.imgDesc())
        {
            for (uint64_t index : this->indices())
                if (index >= static_cast<uint64_t>(std::max(m_operandDescriptor.channels, 0)))
                    throw std::invalid_argument("ChannelSwizzleView: channel index " + std::to_string(index) +
                                                " of an operand with " +
                                                std::to_string(m_operandDescriptor.channels) + " channel(s)");
        }
        ChannelSwizzleViewTpl(const ChannelSwizzleViewTpl&) = default;

        const GlExprInterface& operand() const override { return m_operand; }
        GlExprInterface& operand() override { return m_operand; }
        const E& operandExpr() const { return m_operand; }

        ImageDescriptor imgDesc() const override
        {
            ImageDescriptor d = m_operand.imgDesc();
            d.channels = static_cast<int>(indices().size());
            return d;
        }
        int32_t numImgs() const override { return std::max(m_operand.numImgs(), 0); }
        int32_t deviceStrategy() const override
        {
            return std::min(m_operand.deviceStrategy(), indices().size() <= 4 ? 2 : 0);
        }

        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto operand = m_operand.template convertToMemImgExpr<T>();
            const std::vector<unsigned long> list(indices().begin(), indices().end());
            return ChannelSwizzleViewTpl<decltype(operand)>(operand, list);
        }

        // A target with more channels than the list has entries reads the last entry's channel there.
        VELTRANO_IMAGEMATH_INLINE double value(const Position& p) const
        {
            const std::vector<uint64_t>& list = indices();
            const size_t at = std::min(static_cast<size_t>(p.c), list.size() - 1);
            const int k = static_cast<int>(list[at]);
            const Position viewed{p.x, p.y, p.z, k, p.i - p.c + k, p.pixelIndexCoordinates, p.thread};
            return static_cast<double>(m_operand.value(viewed));
        }

    private:
        E m_operand;
        ImageDescriptor m_operandDescriptor;
    };
}
