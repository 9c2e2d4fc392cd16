// ChannelReductionGl: see the header.
#include "Host/imagemath/ChannelReductionGl.h"

#include "Host/imagemath/ExprBases.h"
#include "Host/imagemath/GlslText.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // Reaches the enclosing node for its operand and its operator tag; a node of another kind
        // ends in std::bad_cast.
        const ChannelReductionBase& node(const GlExprInterface& mirror)
        {
            return dynamic_cast<const ChannelReductionBase&>(mirror.exprInterface());
        }
    }

    // The text refers to the operand only through the local variable, so it is valid only in a
    // shader that also contains the output of getVariableDefinitionList, and only after the naming
    // pass has set m_name.
    std::string ChannelReductionGl::evalString(bool root) const
    {
        if (root)
            tagAndAssignNamesHelper(this, "");
        const ChannelReductionBase& n = node(*this);
        const int channels = n.operand().exprInterface().imgDesc().channels;
        // One channel leaves nothing to fold, and the variable is then a plain float, so it is
        // used without a component suffix.
        if (channels <= 1)
            return "(" + m_name + ")";
        static const char* const components[] = {".x", ".y", ".z", ".w"};
        std::string text = m_name + components[0];
        // Each round feeds the text so far in as the left operand, so three channels give op(op(x,
        // y), z). The order matters for operators that are not associative. The bound of 4 keeps k
        // inside the components table.
        for (int k = 1; k < channels && k < 4; ++k)
            text = n.op().evalString(text, m_name + components[k]);
        return "(" + text + ")";
    }

    void ChannelReductionGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        // The operand is named before this node, so the variables of nested reductions are
        // numbered from the inside out.
        node(*this).operand().tagAndAssignNames(names, counters, prefix);
        // The variable is this node's own: no other node shares it.
        const TaggingIndex key{this, std::type_index(typeid(ChannelReductionGl))};
        // The counter belongs to the mirror type and lives for one naming pass, so two reductions
        // in the same tree get different suffixes.
        int& counter = counters[std::type_index(typeid(ChannelReductionGl))];
        m_name = prefix + "channelReduction" + std::to_string(counter++);
        m_declaring = true;
        names.emplace(key, &m_name);
    }

    void ChannelReductionGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                                      const std::string& prefix) const
    {
        node(*this).operand().getUniformDefinitionList(out, ints, prefix);
    }

    void ChannelReductionGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                                       const std::string& prefix) const
    {
        const GlExprInterface& operand = node(*this).operand();
        // The operand's own declarations must come first, since the initializer written below may
        // use them and GLSL requires a declaration before use.
        operand.getVariableDefinitionList(out, ints, prefix);
        if (!m_declaring)
            return;
        const int channels = operand.exprInterface().imgDesc().channels;
        // The constructor around the operand also turns integer text into floats: a 3-channel
        // operand cast to int is ivec3(...) and becomes vec3(ivec3(...)).
        out += "    " + glslFloatType(channels) + " " + m_name + " = " + glslFloatType(channels) + "(" +
               operand.evalString(false) + ");\n";
    }

    bool ChannelReductionGl::setArguments(GL::Program& program, std::vector<int>& ints,
                                          const std::string& prefix) const
    {
        return node(*this).operand().setArguments(program, ints, prefix);
    }

    std::vector<GlExprInterface*> ChannelReductionGl::children()
    {
        return {&const_cast<GlExprInterface&>(node(*this).operand())};
    }

    std::vector<const GlExprInterface*> ChannelReductionGl::children() const
    {
        return {&node(*this).operand()};
    }
}
