// ChannelSwizzleViewGl: see the header.
#include "Host/imagemath/ChannelSwizzleViewGl.h"

#include "Host/imagemath/ExprBases.h"
#include "Host/imagemath/GlslText.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // Gives access to the operand and the index list held by the enclosing node; throws
        // std::bad_cast for any other kind of node.
        const ChannelSwizzleViewBase& node(const GlExprInterface& mirror)
        {
            return dynamic_cast<const ChannelSwizzleViewBase&>(mirror.exprInterface());
        }
    }

    std::string ChannelSwizzleViewGl::evalString(bool root) const
    {
        if (root)
            tagAndAssignNamesHelper(this, "");
        const ChannelSwizzleViewBase& n = node(*this);
        const std::vector<uint64_t>& indices = n.indices();
        // The result has one channel per index, whatever the operand's channel count: three
        // indices over a 4-channel operand give a 3-channel text.
        const int channels = static_cast<int>(indices.size());
        const std::string operand = n.operand().evalString(false);
        const int available = n.operand().exprInterface().imgDesc().channels;
        // One-channel text is a scalar, so it is repeated to the wanted width instead of swizzled.
        // Only the number of indices counts here, not their values.
        if (available <= 1)
            return glsl::widen(operand, 1, channels);
        static const char letters[] = "xyzw";
        std::string swizzle;
        // Indices 2, 1, 0 give "zyx". The comparison with 4 keeps the lookup inside the four
        // letters; a larger index selects x.
        for (uint64_t index : indices)
            swizzle += index < 4 ? letters[index] : 'x';
        // The parentheses make the swizzle apply to the whole operand; without them, in a text
        // such as a + b it would bind to b alone.
        return "(" + operand + ")." + swizzle;
    }

    // The view has no variable or uniform of its own, so the naming, definition and argument
    // passes all forward to the operand. Forwarding exactly once matters, because a second visit
    // would clear a leaf's declaring flag.
    void ChannelSwizzleViewGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        node(*this).operand().tagAndAssignNames(names, counters, prefix);
    }

    void ChannelSwizzleViewGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                                        const std::string& prefix) const
    {
        node(*this).operand().getUniformDefinitionList(out, ints, prefix);
    }

    void ChannelSwizzleViewGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                                         const std::string& prefix) const
    {
        node(*this).operand().getVariableDefinitionList(out, ints, prefix);
    }

    bool ChannelSwizzleViewGl::setArguments(GL::Program& program, std::vector<int>& ints,
                                            const std::string& prefix) const
    {
        return node(*this).operand().setArguments(program, ints, prefix);
    }

    std::vector<GlExprInterface*> ChannelSwizzleViewGl::children()
    {
        // The const node reference selects the const accessor, and the cast gives back the mutable
        // pointer this overload promises.
        return {&const_cast<GlExprInterface&>(node(*this).operand())};
    }

    std::vector<const GlExprInterface*> ChannelSwizzleViewGl::children() const
    {
        return {&node(*this).operand()};
    }
}
