// A broadcast: the operand's channel-0 value given to each of N channels, computed at most once per pixel and
// thread. The cache has one slot per thread a CpuTeam can have (CpuTeam::capacity()); a thread reads and writes
// only the slot of its own number.
#pragma once

#include "Host/imagemath/ChannelSwizzleViewGl.h"
#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/BroadcastCacheSlot.h"
#include "Stream/imagemath/CpuTeam.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>
#include <vector>

namespace Veltrano::ImageMath::internal
{
    template <typename E>
    class BroadcastChannelsTpl : public ExprBaseTpl<BroadcastChannelsTpl<E>>,
                                 public ChannelSwizzleViewBase,
                                 public ChannelSwizzleViewGl
    {
    public:
        // A negative channel count raises std::length_error (from the index list).
        BroadcastChannelsTpl(const E& operand, int channels)
            : ChannelSwizzleViewBase(std::vector<uint64_t>(static_cast<size_t>(static_cast<long long>(channels)), 0))
            , m_operand(operand)
            , m_operandDescriptor(m_operand.imgDesc())
            , m_cache(static_cast<size_t>(CpuTeam::capacity()))
        {
        }
        // Copies the cache slots with their contents.
        BroadcastChannelsTpl(const BroadcastChannelsTpl&) = default;

        const GlExprInterface& operand() const override { return m_operand; }
        GlExprInterface& operand() override { return m_operand; }
        const E& operandExpr() const { return m_operand; }
        const ImageDescriptor& operandDescriptor() const { return m_operandDescriptor; }
        const std::vector<BroadcastCacheSlot>& cacheSlots() const { return m_cache; }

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

        // A fresh cache, sized on the converting thread.
        template <typename T>
        auto convertToMemImgExpr() const
        {
            auto operand = m_operand.template convertToMemImgExpr<T>();
            return BroadcastChannelsTpl<decltype(operand)>(operand, static_cast<int>(indices().size()));
        }

        VELTRANO_IMAGEMATH_INLINE double value(const Position& p) const
        {
            const int64_t base = p.i - p.c;
            BroadcastCacheSlot& slot = m_cache[static_cast<size_t>(p.thread)];
            // The hit is the common case for images of several channels; keep it on the straight path.
            if (__builtin_expect(slot.key == base, 1))
                return slot.value;
            const Position first{p.x, p.y, p.z, 0, base, p.pixelIndexCoordinates, p.thread};
            const double v = static_cast<double>(m_operand.value(first));
            slot.key = base;
            slot.value = v;
            return v;
        }

    private:
        E m_operand;
        ImageDescriptor m_operandDescriptor;
        mutable std::vector<BroadcastCacheSlot> m_cache;
    };
}
