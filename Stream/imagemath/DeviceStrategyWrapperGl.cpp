// DeviceStrategyWrapperGl: see the header.
#include "Stream/imagemath/DeviceStrategyWrapperGl.h"

#include "Host/imagemath/ExprBases.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // Forwards the GL side of a wrapper node to its single operand. Every method goes from the
        // mirror to its expression node through node(), then calls the same method on the operand,
        // with prefix and lists unchanged, so the wrapper adds no level of its own. Only
        // evalString does more, since it may start the naming.
        const UnaryWrapperBase& node(const GlExprInterface& mirror)
        {
            // A reference cast: a mirror whose expression is not a UnaryWrapperBase throws
            // std::bad_cast.
            return dynamic_cast<const UnaryWrapperBase&>(mirror.exprInterface());
        }
    }

    std::string DeviceStrategyWrapperGl::evalString(bool root) const
    {
        // Names are assigned before the operand's text is formed; the operand then gets false, as
        // it is not the root.
        if (root)
            tagAndAssignNamesHelper(this, "");
        const UnaryWrapperBase& n = node(*this);
        return n.operand().evalString(false);
    }

    void DeviceStrategyWrapperGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        node(*this).operand().tagAndAssignNames(names, counters, prefix);
    }

    void DeviceStrategyWrapperGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints, const std::string& prefix) const
    {
        node(*this).operand().getUniformDefinitionList(out, ints, prefix);
    }

    void DeviceStrategyWrapperGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                              const std::string& prefix) const
    {
        node(*this).operand().getVariableDefinitionList(out, ints, prefix);
    }

    bool DeviceStrategyWrapperGl::setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const
    {
        return node(*this).operand().setArguments(program, ints, prefix);
    }

    std::vector<GlExprInterface*> DeviceStrategyWrapperGl::children()
    {
        // node() gives a const view even here, so the const is cast away for the mutable overload.
        return {&const_cast<GlExprInterface&>(node(*this).operand())};
    }

    std::vector<const GlExprInterface*> DeviceStrategyWrapperGl::children() const
    {
        return {&node(*this).operand()};
    }
}
