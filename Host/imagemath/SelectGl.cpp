// SelectGl: see the header.
#include "Host/imagemath/SelectGl.h"

#include "Host/imagemath/ExprBases.h"
#include "Host/imagemath/GlslText.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // The mirror is a base of its own node, so this cast only moves within one object. A
        // reference cast throws std::bad_cast if the node is not a SelectBase.
        const SelectBase& node(const GlExprInterface& mirror)
        {
            return dynamic_cast<const SelectBase&>(mirror.exprInterface());
        }

        SelectBase& node(GlExprInterface& mirror)
        {
            // Dropping const is allowed here because the caller passed a mutable mirror of the
            // same object.
            return const_cast<SelectBase&>(node(static_cast<const GlExprInterface&>(mirror)));
        }

        int channelsOf(const GlExprInterface& mirror)
        {
            return mirror.exprInterface().imgDesc().channels;
        }
    }

    std::string SelectGl::evalString(bool root) const
    {
        // Only the root names the leaves. The operands below are asked with false, since tagging
        // again from one of them would restart the numbering at 0.
        if (root)
            tagAndAssignNamesHelper(this, "");
        const SelectBase& n = node(*this);
        const int channels = n.imgDesc().channels;
        // A one-channel operand of a three-channel node becomes "vec3(x)".
        const std::string a = glsl::widen(n.lhs().evalString(false), channelsOf(n.lhs()), channels);
        const std::string b = glsl::widen(n.rhs().evalString(false), channelsOf(n.rhs()), channels);
        const int conditionChannels = channelsOf(n.condition());
        const std::string c = n.condition().evalString(false);
        if (conditionChannels <= 1)
            return "(((" + c + ") != 0.0) ? (" + a + ") : (" + b + "))";
        const std::string type = glslFloatType(channels);
        // mix with a boolean vector takes its second argument where true, hence b before a:
        // condition (1, 0, 2) yields (a.x, b.y, a.z).
        return "mix(" + b + ", " + a + ", notEqual(" + glsl::widen(c, conditionChannels, channels) + ", " + type +
               "(0.0)))";
    }

    void SelectGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        const SelectBase& n = node(*this);
        // All three share the maps, so numbering runs on from one operand to the next.
        n.condition().tagAndAssignNames(names, counters, prefix);
        n.lhs().tagAndAssignNames(names, counters, prefix);
        n.rhs().tagAndAssignNames(names, counters, prefix);
    }

    void SelectGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints, const std::string& prefix) const
    {
        const SelectBase& n = node(*this);
        n.condition().getUniformDefinitionList(out, ints, prefix);
        n.lhs().getUniformDefinitionList(out, ints, prefix);
        n.rhs().getUniformDefinitionList(out, ints, prefix);
    }

    void SelectGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                             const std::string& prefix) const
    {
        const SelectBase& n = node(*this);
        // These definitions run at the start of main(), even those of an alternative that ?: then
        // passes over.
        n.condition().getVariableDefinitionList(out, ints, prefix);
        n.lhs().getVariableDefinitionList(out, ints, prefix);
        n.rhs().getVariableDefinitionList(out, ints, prefix);
    }

    bool SelectGl::setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const
    {
        const SelectBase& n = node(*this);
        // Each result is stored before the || so that no upload is short-circuited: programs are
        // cached, and a skipped uniform would keep its value from an earlier evaluation.
        const bool c = n.condition().setArguments(program, ints, prefix);
        const bool a = n.lhs().setArguments(program, ints, prefix);
        const bool b = n.rhs().setArguments(program, ints, prefix);
        return c || a || b;
    }

    std::vector<GlExprInterface*> SelectGl::children()
    {
        SelectBase& n = node(*this);
        return {&n.condition(), &n.lhs(), &n.rhs()};
    }

    std::vector<const GlExprInterface*> SelectGl::children() const
    {
        const SelectBase& n = node(*this);
        // The evaluator finds image operands by walking this list, so the condition belongs in it
        // too.
        return {&n.condition(), &n.lhs(), &n.rhs()};
    }
}
