// A constant leaf with one value per channel (3 or 4 entries, entry i for channel i); one vec3 or vec4
// uniform on the GPU. ChannelWiseScalar<double, -1> is only a name: the counter that constants of 3 and of 4
// entries share when they are named.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/imagemath/ExprInterface.h"
#include "Stream/imagemath/ChannelWiseScalarGl.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <Eigen/Core>

#include <array>

namespace Veltrano::ImageMath
{
    template <typename T, int N>
    class ChannelWiseScalar;

    // The name of the counter shared by channel-wise constants of any entry count; never built.
    template <typename T>
    class ChannelWiseScalar<T, -1>
    {
    };

    template <typename T, int N>
    class ChannelWiseScalar : public ExprBaseTpl<ChannelWiseScalar<T, N>>,
                              public ExprInterface,
                              public internal::ChannelWiseScalarGl<ChannelWiseScalar<T, N>, T, N,
                                                                   ChannelWiseScalar<T, -1>>
    {
        static_assert(std::is_same_v<T, double> && (N == 3 || N == 4), "3 or 4 doubles");

    public:
        static constexpr int fixedChannels = N;

        explicit ChannelWiseScalar(const std::array<T, N>& values) : m_values(values) {}
        ChannelWiseScalar(const ChannelWiseScalar&) = default;

        const std::array<T, N>& values() const { return m_values; }

        // One pixel of N channels of doubles.
        ImageDescriptor imgDesc() const override { return ImageDescriptor(Utils::pixelTypeId<T>(), 1, 1, 1, N); }
        int32_t numImgs() const override { return 0; }
        int32_t deviceStrategy() const override { return 2; }

        template <typename U>
        ChannelWiseScalar convertToMemImgExpr() const
        {
            return *this;
        }

        // Entry c; no tree asks for a channel beyond the last entry (0 would be given).
        VELTRANO_IMAGEMATH_INLINE T value(const internal::Position& p) const
        {
            return p.c < N ? m_values[static_cast<size_t>(p.c)] : T(0);
        }

    private:
        std::array<T, N> m_values;
    };

}
