// The mirror of the root wrapper: the operand's text; everything else is passed on to the operand's mirror.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

namespace Veltrano::ImageMath::internal
{
    // Keeps no state: each override looks up the wrapper's operand at the time of the call, so
    // copying a wrapper leaves no mirror pointing at the old operand.
    class DeviceStrategyWrapperGl : public GlExprInterface
    {
    public:
        std::string evalString(bool root) const override;
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const override;
        // Exactly one entry, never null: a pointer to the operand held by the node, not owned by
        // the caller and valid only while that node lives.
        std::vector<GlExprInterface*> children() override;
        std::vector<const GlExprInterface*> children() const override;
    };
}
