// The mirror of a constant leaf with one value: a "uniform float" named after the leaf's value storage
// (kind word "scalar", counted per pass by the type Scalar<double>).
#pragma once

#include "Host/gl/Program.h"
#include "Stream/imagemath/ConstantGl.h"

#include <typeindex>

namespace Veltrano::ImageMath::internal
{
    // Node: the Scalar that derives from this mirror; it gives valueStorage() and scalarValue().
    template <typename Node, typename T>
    class ScalarGl : public ConstantGl
    {
    public:
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override
        {
            tag(names, counters, prefix, node().valueStorage(), std::type_index(typeid(Node)), "scalar",
                typeWord(typeid(T)));
        }

        bool setArguments(GL::Program& program, std::vector<int>&, const std::string& prefix) const override
        {
            if (!isDeclaring())
                return false;
            program.setArgument(uniformName(prefix).c_str(), static_cast<double>(node().scalarValue()));
            return true;
        }

    protected:
        std::string uniformType() const override { return "float"; }

    private:
        const Node& node() const { return static_cast<const Node&>(*this); }
    };
}
