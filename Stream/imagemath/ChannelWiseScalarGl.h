// The mirror of a constant leaf with one value per channel: a "uniform vec3" or "uniform vec4" named after the
// leaf's value storage (kind word "channelWiseScalar"; constants of 3 and of 4 entries share one counter,
// keyed by the type CounterKey).
#pragma once

#include "Host/gl/Program.h"
#include "Stream/imagemath/ConstantGl.h"

#include <Eigen/Core>

#include <typeindex>

namespace Veltrano::ImageMath::internal
{
    // Node: the ChannelWiseScalar that derives from this mirror; it gives values() (N entries).
    template <typename Node, typename T, int N, typename CounterKey>
    class ChannelWiseScalarGl : public ConstantGl
    {
        static_assert(N == 3 || N == 4, "uploaded as vec3 or vec4");

    public:
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override
        {
            tag(names, counters, prefix, node().values().data(), std::type_index(typeid(CounterKey)),
                "channelWiseScalar", typeWord(typeid(T)));
        }

        bool setArguments(GL::Program& program, std::vector<int>&, const std::string& prefix) const override
        {
            if (!isDeclaring())
                return false;
            const std::string name = uniformName(prefix);
            const auto& v = node().values();
            if constexpr (N == 3)
                program.setArgument(name.c_str(), Eigen::Vector3d(v[0], v[1], v[2]));
            else
                program.setArgument(name.c_str(), Eigen::Vector4d(v[0], v[1], v[2], v[3]));
            return true;
        }

    protected:
        std::string uniformType() const override { return "vec" + std::to_string(N); }

    private:
        const Node& node() const { return static_cast<const Node&>(*this); }
    };
}
