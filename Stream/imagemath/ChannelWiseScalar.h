// A constant leaf with one value per channel (3 or 4 entries, entry i for channel i); one vec3 or vec4
// uniform on the GPU. ChannelWiseScalar<double, -1> is only a name: the counter that constants of 3 and of 4
// entries share when they are named.
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/gl/Program.h"
#include "Host/imagemath/ExprInterface.h"
#include "Stream/imagemath/ConstantGl.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <Eigen/Core>

#include <array>

namespace Veltrano::ImageMath
{
    template <typename T, int N>
    class ChannelWiseScalar : public ExprBaseTpl<ChannelWiseScalar<T, N>>,
                              public ExprInterface,
                              public internal::ConstantGl
    {
        static_assert(std::is_same_v<T, double> && (N == 3 || N == 4), "3 or 4 doubles");

    public:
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
        VELTRANO_IMAGEMATH_INLINE T value(const internal::Position& p) const { return p.c < N ? m_values[static_cast<size_t>(p.c)] : T(0); }

        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override
        {
            tag(names, counters, prefix, m_values.data(), std::type_index(typeid(ChannelWiseScalar<T, -1>)),
                "channelWiseScalar", typeWord(typeid(T)));
        }
        bool setArguments(GL::Program& program, std::vector<int>&, const std::string& prefix) const override
        {
            if (!isDeclaring())
                return false;
            const std::string name = uniformName(prefix);
            if constexpr (N == 3)
                program.setArgument(name.c_str(), Eigen::Vector3d(m_values[0], m_values[1], m_values[2]));
            else
                program.setArgument(name.c_str(), Eigen::Vector4d(m_values[0], m_values[1], m_values[2], m_values[3]));
            return true;
        }

    protected:
        std::string uniformType() const override { return "vec" + std::to_string(N); }

    private:
        std::array<T, N> m_values;
    };

    // The name of the counter shared by channel-wise constants of any entry count; never built.
    template <typename T>
    class ChannelWiseScalar<T, -1>
    {
    };
}
