// BinaryOpGl: see the header.
#include "Host/imagemath/BinaryOpGl.h"

#include "Host/imagemath/ExprBases.h"
#include "Host/imagemath/GlslText.h"

#include <algorithm>

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        const BinaryOpBase& node(const GlExprInterface& mirror)
        {
            // The mirror holds no operands itself; they are fetched from the expression node
            // behind it. The reference cast throws std::bad_cast if that node is not a binary one.
            return dynamic_cast<const BinaryOpBase&>(mirror.exprInterface());
        }

        BinaryOpBase& node(GlExprInterface& mirror)
        {
            // The cast to const selects the overload above; without it this function would call
            // itself forever. Dropping const again is fine as the caller passed a mutable mirror.
            return const_cast<BinaryOpBase&>(node(static_cast<const GlExprInterface&>(mirror)));
        }
    }

    std::string BinaryOpGl::evalString(bool root) const
    {
        if (root)
            tagAndAssignNamesHelper(this, "");
        const BinaryOpBase& n = node(*this);
        // The channel counts say how many components each operand's text has, which widen() needs
        // to bring both to one width.
        const int left = n.lhs().exprInterface().imgDesc().channels;
        const int right = n.rhs().exprInterface().imgDesc().channels;
        const std::string a = n.lhs().evalString(false);
        const std::string b = n.rhs().evalString(false);
        // Comparisons are the nodes whose values are unsigned bytes (1 or 0).
        if (n.valueType() == PixelType::UByte)
        {
            // GLSL's component-wise comparison functions take vectors only, so two single-channel
            // operands are widened to 4. One and three channels give 3.
            const int width = std::max(left, right) < 2 ? 4 : std::max(left, right);
            const std::string compared = n.op().evalString(glsl::widen(a, left, width), glsl::widen(b, right, width));
            const int channels = n.imgDesc().channels;
            // The comparison is cut back to the node's own channels and converted to float, so an
            // enclosing node can calculate with it like any other operand.
            return glslFloatType(channels) + "(" + glsl::firstComponents(compared, width, channels) + ")";
        }
        // Arithmetic works on scalars too, so 1 and 1 stay 1, while a one-channel operand beside a
        // three-channel one is widened to 3.
        const int width = std::max(left, right);
        return n.op().evalString(glsl::widen(a, left, width), glsl::widen(b, right, width));
    }

    void BinaryOpGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        const BinaryOpBase& n = node(*this);
        // Left goes first and both share the maps: two different images become image0 and image1,
        // while one image on both sides gets a single name that the left operand declares.
        n.lhs().tagAndAssignNames(names, counters, prefix);
        n.rhs().tagAndAssignNames(names, counters, prefix);
    }

    void BinaryOpGl::getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                              const std::string& prefix) const
    {
        const BinaryOpBase& n = node(*this);
        // The operator adds no uniform of its own; both sides append to the same text.
        n.lhs().getUniformDefinitionList(out, ints, prefix);
        n.rhs().getUniformDefinitionList(out, ints, prefix);
    }

    void BinaryOpGl::getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                               const std::string& prefix) const
    {
        const BinaryOpBase& n = node(*this);
        n.lhs().getVariableDefinitionList(out, ints, prefix);
        n.rhs().getVariableDefinitionList(out, ints, prefix);
    }

    bool BinaryOpGl::setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const
    {
        const BinaryOpBase& n = node(*this);
        // Both calls are made before the results are combined. Writing them directly around ||
        // would skip the right operand's uniforms whenever the left one had set some.
        const bool left = n.lhs().setArguments(program, ints, prefix);
        const bool right = n.rhs().setArguments(program, ints, prefix);
        return left || right;
    }

    std::vector<GlExprInterface*> BinaryOpGl::children()
    {
        BinaryOpBase& n = node(*this);
        // Left before right, the order used by the traversals above. The pointers refer to the
        // node's operands and pass no ownership.
        return {&n.lhs(), &n.rhs()};
    }

    std::vector<const GlExprInterface*> BinaryOpGl::children() const
    {
        const BinaryOpBase& n = node(*this);
        return {&n.lhs(), &n.rhs()};
    }
}
