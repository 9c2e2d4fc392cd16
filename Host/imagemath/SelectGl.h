// The mirror of a selection: per pixel the first alternative where the condition is not zero, else the
// second, both widened to the node's channel count. A one-channel condition selects with ?: (only the chosen
// alternative runs); a condition of several channels selects per component with mix over a boolean vector.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

namespace Veltrano::ImageMath::internal
{
    class SelectGl : public GlExprInterface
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
