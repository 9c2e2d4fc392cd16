// The mirror of a swizzle view or a broadcast: output channel c is channel indices()[c] of the operand, as a
// GLSL swizzle, or the one-channel operand repeated.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

namespace Veltrano::ImageMath::internal
{
    class ChannelSwizzleViewGl : public GlExprInterface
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
