// The mirror of a binary node: the operator tag's text over the operands' texts. GLSL's greaterThan and
// lessThan take only vectors and GLSL has no one-component vector, so a comparison gets its operands widened
// to a common vector type (vec4 for two one-channel operands) and its boolean vector taken back to the node's
// channel count as floats 1.0 and 0.0. Arithmetic widens a one-channel operand when the other has several.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

namespace Veltrano::ImageMath::internal
{
    class BinaryOpGl : public GlExprInterface
    {
    public:
        std::string evalString(bool root) const override;
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const override;
        std::vector<GlExprInterface*> children() override;
        std::vector<const GlExprInterface*> children() const override;
    };
}
