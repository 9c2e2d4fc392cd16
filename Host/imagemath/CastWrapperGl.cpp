// CastWrapperGl: see the header.
#include "Host/imagemath/CastWrapperGl.h"

#include "Host/imagemath/ExprBases.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // Goes from the mirror back to the node that contains it, so a cast mirror stores no
        // pointer to its operand. The reference cast throws std::bad_cast when the node is not a
        // UnaryWrapperBase, so callers need no null check.
        const UnaryWrapperBase& node(const GlExprInterface& mirror)
        {
            return dynamic_cast<const UnaryWrapperBase&>(mirror.exprInterface());
        }
    }

    // With root set, the naming pass runs first, because the operand's text may contain names
    // which that pass assigns. The operand is then evaluated with root false, which keeps those
    // names from being assigned again halfway through the text.
    std::string CastWrapperGl::evalString(bool root) const
    {
        if (root)
            tagAndAssignNamesHelper(this, "");
        const GlExprInterface& operand = node(*this).operand();
        const int channels = operand.exprInterface().imgDesc().channels;
        // The type follows the operand's channel count: an Int cast over 3 channels gives
        // ivec3(...), over one channel int(...), and a Float cast over 3 channels gives vec3(...).
        const std::string type = m_castType == CastType::Int
                                     ? (channels <= 1 ? std::string("int") : "ivec" + std::to_string(channels))
                                     : glslFloatType(channels);
        return type + "(" + operand.evalString(false) + ")";
    }

    // A cast declares nothing of its own, so this pass and the ones below go straight to the
    // operand, once each.
    void CastWrapperGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        node(*this).operand().tagAndAssignNames(names, counters, prefix);
    }

    void CastWrapperGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                                 const std::string& prefix) const
    {
        node(*this).operand().getUniformDefinitionList(out, ints, prefix);
    }

    void CastWrapperGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                                  const std::string& prefix) const
    {
        node(*this).operand().getVariableDefinitionList(out, ints, prefix);
    }

    bool CastWrapperGl::setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const
    {
        return node(*this).operand().setArguments(program, ints, prefix);
    }

    std::vector<GlExprInterface*> CastWrapperGl::children()
    {
        // node() yields a const reference, which selects the const operand(); the cast restores
        // the mutable access that this non-const overload hands out.
        return {&const_cast<GlExprInterface&>(node(*this).operand())};
    }

    std::vector<const GlExprInterface*> CastWrapperGl::children() const
    {
        return {&node(*this).operand()};
    }
}
