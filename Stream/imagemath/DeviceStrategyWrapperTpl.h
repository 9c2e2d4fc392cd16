// The root of an expression: carries the device strategy the caller requests (1 in this system); the root
// reports the smaller of that and its operand's.
#pragma once

#include "Host/imagemath/ExprBases.h"
#include "Stream/imagemath/DeviceStrategyWrapperGl.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <algorithm>

namespace Veltrano::ImageMath::internal
{
    // Joins three roles in one object: the typed node the CPU loop evaluates, the unary wrapper
    // through which the operand is reached, and the GL mirror. The mirror base finds the operand
    // through the virtual operand(), while value() calls the concrete type directly. The operand
    // is held by value, so E must itself be a GlExprInterface.
    template <typename E>
    class DeviceStrategyWrapperTpl : public ExprBaseTpl<DeviceStrategyWrapperTpl<E>>,
                                     public UnaryWrapperBase,
                                     public DeviceStrategyWrapperGl
    {
    public:
        DeviceStrategyWrapperTpl(const E& operand, int32_t requested) : m_operand(operand), m_requested(requested) {}
        DeviceStrategyWrapperTpl(const DeviceStrategyWrapperTpl&) = default;

        const GlExprInterface& operand() const override { return m_operand; }
        GlExprInterface& operand() override { return m_operand; }
        const E& operandExpr() const { return m_operand; }
        int32_t requestedStrategy() const { return m_requested; }

        ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
        // A negative count from the operand is reported as 0.
        int32_t numImgs() const override { return std::max(m_operand.numImgs(), 0); }
        // With 1 requested, an operand reporting 2 gives 1 and one reporting 0 gives 0.
        int32_t deviceStrategy() const override { return std::min(m_requested, m_operand.deviceStrategy()); }

        template <typename T>
        auto convertToMemImgExpr() const
        {
            // Conversion may change the operand's type, so a new wrapper type is built around the
            // result, with the requested strategy carried over.
            auto operand = m_operand.template convertToMemImgExpr<T>();
            return DeviceStrategyWrapperTpl<decltype(operand)>(operand, m_requested);
        }

        VELTRANO_IMAGEMATH_INLINE auto value(const Position& p) const { return m_operand.value(p); }

    private:
        E m_operand;
        int32_t m_requested;
    };
}
