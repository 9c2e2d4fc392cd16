// A constant leaf: the same value for every element and channel; one float uniform on the GPU.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/imagemath/ExprInterface.h"
#include "Stream/imagemath/ScalarGl.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

namespace Veltrano::ImageMath
{
    template <typename T>
    class Scalar : public ExprBaseTpl<Scalar<T>>, public ExprInterface, public internal::ScalarGl<Scalar<T>, T>
    {
        static_assert(std::is_same_v<T, double>, "constants hold doubles");

    public:
        explicit Scalar(T value) : m_value(value) {}
        Scalar(const Scalar&) = default;

        T scalarValue() const { return m_value; }
        // The address the shader generation names the leaf after.
        const T* valueStorage() const { return &m_value; }

        // One pixel of one channel of doubles.
        ImageDescriptor imgDesc() const override
        {
            ImageDescriptor d(Utils::imageTypeId<T>(), 1, 1, 1, 1);
            return d;
        }
        int32_t numImgs() const override { return 0; }
        int32_t deviceStrategy() const override { return 2; }

        template <typename U>
        Scalar convertToMemImgExpr() const
        {
            return *this;
        }

        T value(const internal::Position&) const { return m_value; }

    private:
        T m_value;
    };
}
