// UnaryOpGl: see the header.
#include "Stream/imagemath/UnaryOpGl.h"

#include "Host/imagemath/ExprBases.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // Goes from the GLSL side of a node to its operator side, where op() and operand() live.
        // The cast is to a reference, so a mirror whose expression is not a UnaryOpBase ends in
        // std::bad_cast, not in a null result.
        const UnaryOpBase& node(const GlExprInterface& mirror)
        {
            return dynamic_cast<const UnaryOpBase&>(mirror.exprInterface());
        }
    }

    std::string UnaryOpGl::evalString(bool root) const
    {
        // Names are assigned before any text is built, and only at the root; the operand is asked
        // with false so that it does not start a naming pass of its own.
        if (root)
            tagAndAssignNamesHelper(this, "");
        const UnaryOpBase& n = node(*this);
        return n.op().evalString(n.operand().evalString(false));
    }

    void UnaryOpGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        // The operator has no uniform or variable of its own, so this and the following methods
        // hand the work to the operand with the prefix unchanged.
        node(*this).operand().tagAndAssignNames(names, counters, prefix);
    }

    void UnaryOpGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints, const std::string& prefix) const
    {
        node(*this).operand().getUniformDefinitionList(out, ints, prefix);
    }

    void UnaryOpGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                              const std::string& prefix) const
    {
        node(*this).operand().getVariableDefinitionList(out, ints, prefix);
    }

    bool UnaryOpGl::setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const
    {
        return node(*this).operand().setArguments(program, ints, prefix);
    }

    std::vector<GlExprInterface*> UnaryOpGl::children()
    {
        // node() yields a const reference even for a mutable mirror, so the constness is cast away
        // here. The pointer refers to the operand inside the node and does not own it.
        return {&const_cast<GlExprInterface&>(node(*this).operand())};
    }

    std::vector<const GlExprInterface*> UnaryOpGl::children() const
    {
        return {&node(*this).operand()};
    }
}
